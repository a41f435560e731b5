// Selection among several images of a package by the [MULTI_FD] entries of
// the settings: each entry names a condition on the board (a PCI
// configuration register, an I/O port, a mix of both, or the model name)
// and the FD, ME and INI files to use when it holds. The first entry that
// holds names the files in the switch record; the core opens none of them.
//
// Entry syntax: fields separated by ',', each stripped of leading and
// trailing spaces; nothing between two commas is no field; at most
// kMultiFdMaxFields fields of the first 255 characters. Field 0 is the type:
//   PCI,Bus,Device,Function,Offset,Mask,Value,FD,ME,INI
//   IO,Port,Mask,Value,FD,ME,INI        (the Mask's digits / 2 give the width)
//   MPCIIO,N,Cond1,...,CondN,FD,ME,INI  (Cond: "PCI-B-D-F-O-M-V" or "IO-P-M-V")
//   ID,Model,FD,ME,INI
// Numbers are hexadecimal without a prefix; any other character makes 0.
#pragma once

#include "include/flash_core_protocol.h"
#include "include/functional_switch_record.h"
#include "uefi.h"

// Results of the matching functions.
constexpr EFI_STATUS kMultiFdMatch = 0;
constexpr EFI_STATUS kMultiFdNoProtocol = 0x8000000000000001ULL;   // no PCI or CPU I/O protocol
constexpr EFI_STATUS kMultiFdPciReadFail = 0x8000000000000002ULL;  // configuration read failed
constexpr EFI_STATUS kMultiFdIoReadFail = 0x8000000000000003ULL;   // port read failed
constexpr EFI_STATUS kMultiFdNotMatch = 0x8000000000000004ULL;     // condition false, unknown type
constexpr EFI_STATUS kMultiFdEmptyEntry = 0x8000000000000005ULL;   // no field at all
constexpr EFI_STATUS kMultiFdPciFields = 0x8000000000000006ULL;    // "PCI" with fewer than 7 fields
constexpr EFI_STATUS kMultiFdIoFields = 0x8000000000000007ULL;     // "IO" with fewer than 4 fields
constexpr EFI_STATUS kMultiFdMixFields = 0x8000000000000008ULL;    // "MPCIIO" N 0, short, empty
constexpr EFI_STATUS kMultiFdIdFields = 0x8000000000000009ULL;     // "ID" with fewer than 2 fields
constexpr EFI_STATUS kMultiFdBadWidth = 0x800000000000000AULL;     // port width not 1, 2 or 4
// A matching entry whose file name does not fit the 63 characters of its
// switch field: a cut name would name another file. The first matching
// entry decides, so such an entry makes the whole selection fail.
constexpr EFI_STATUS kMultiFdNameTooLong = kMultiFdSelectionFailed;

constexpr UINT32 kMultiFdEntryCount = 100;  // FD#00 to FD#99
constexpr UINTN kMultiFdEntryChars = 256;   // 255 characters of an entry are used
constexpr UINT32 kMultiFdMaxFields = 100;
constexpr UINT32 kMultiFdMaxParts = 20;  // of one "MPCIIO" condition
constexpr UINTN kMultiFdFileChars = 64;  // each switch file field, terminator included

// Evaluates the entries in order when EnableMultiFd is on and stores the
// files of the first one that holds in MFDFileBios, MFDFileMe and
// MFDFileIni. TRUE when an entry matched; otherwise the three fields keep
// their contents. When the first entry that holds names a file over 63
// characters the selection stops there and fails: MultiFdRefusedEntry
// then names it.
BOOLEAN ProcessMultiFd(FUNCTIONAL_SWITCH* Switch);

// The position (1 for FD#00) of the matching entry that made the last
// selection fail for a file name over 63 characters; 0 when it did not.
UINT32 MultiFdRefusedEntry();

void ResetMultiImageState();

// One entry against the board and CurrentModel: kMultiFdMatch and the
// three file names (kMultiFdFileChars each, empty for a missing field), or
// a failure status with the outputs untouched.
EFI_STATUS MultiFdCmp(CHAR16* Entry, CHAR16* CurrentModel, CHAR16* FdFile, CHAR16* MeFile,
                      CHAR16* IniFile);

// The conditions, on the fields of an entry (field 0 is the type). The
// number fields are lower-cased in place as they are read.
EFI_STATUS IsMatchPci(CHAR16** Fields, UINT32 FieldCount);
EFI_STATUS IsMatchIo(CHAR16** Fields, UINT32 FieldCount);
// At least one of the N conditions of fields 2 to N + 1 holds (each field
// is split at '-' in place). ConditionCount receives N.
EFI_STATUS IsMatchPciIo(CHAR16** Fields, UINT32 FieldCount, UINT32* ConditionCount);
EFI_STATUS IsMatchId(CHAR16** Fields, UINT32 FieldCount, CHAR16* CurrentModel);

// The configuration dword at Bus/Device/Function/Offset through the first
// PCI Root Bridge I/O protocol.
EFI_STATUS PciIoRead(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32* Data);
// Width (1, 2 or 4) consecutive byte ports from Port through the first CPU
// I/O protocol, assembled little-endian.
EFI_STATUS CpuIoRead(UINT8 Width, UINT16 Port, UINT32* Data);
