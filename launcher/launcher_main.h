// FlashLauncher's entry point, called from the image's efi_main (and
// directly by host tests).
#pragma once

#include "uefi.h"

EFI_STATUS FlashLauncherMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
