// Selection among several images of a package by the [MultiFD] entries of
// the settings: model name, PCI and I/O conditions.
#pragma once

#include "include/functional_switch.h"
#include "uefi.h"

// TRUE when an entry matched; the switch then names the chosen files.
BOOLEAN ProcessMultiFd(FUNCTIONAL_SWITCH* Switch);
// 0 on a match, a negative status otherwise. FdFile, MeFile and IniFile
// receive up to 64 characters each.
EFI_STATUS MultiFdCmp(CHAR16* Entry, CHAR16* CurrentModel, CHAR16* FdFile, CHAR16* MeFile,
                      CHAR16* IniFile);
EFI_STATUS PciIoRead(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32* Data);
// Width 1, 2 or 4 consecutive byte ports, assembled little-endian.
EFI_STATUS CpuIoRead(UINT8 Width, UINT16 Port, UINT32* Data);
