// FlashShell's entry point, called from the image's efi_main (and directly
// by host tests): the command-line flash tool of the UEFI Shell, usage
// "FlashShell.efi FILE [options]". It loads the core it carries, checks
// its options with the core, loads FILE and flashes it (or saves the
// current BIOS to FILE with -g), and returns the flash's status, so that
// %lasterror% tells success from failure.
#pragma once

#include "include/functional_switch_record.h"
#include "uefi.h"

// The tool's copy of the settings record, handed to the core with slot 13.
extern FUNCTIONAL_SWITCH m_sShellSwitch;

EFI_STATUS FlashShellMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
