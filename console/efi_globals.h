// The image's view of the firmware: set once at entry (or by the host test
// bed) and read by every service wrapper of the image.
#pragma once

#include "uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;

// Records the image handle and system table; NULL clears them.
void InitEfiGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
