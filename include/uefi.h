// The one way every source of the project includes the UEFI definitions.
// gnu-efi's headers are C; service pointers use the Microsoft x64 ABI.
//
// Only <efi.h> (types, protocols, GUID macros) is included, not <efilib.h>:
// the library's own Print and helpers would otherwise shadow the system's
// formatter. The few library routines the system calls are declared where
// they are used.
#pragma once

#ifndef GNU_EFI_USE_MS_ABI
#define GNU_EFI_USE_MS_ABI 1
#endif

extern "C" {
#include <efi.h>
}

// CHAR16 is UINT16 in gnu-efi, so a u"" literal needs a cast to be handed
// to the firmware's string interfaces.
#define WSTR(s) ((CHAR16*)(u"" s))
