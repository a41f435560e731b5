// The driver's Unload function, registered in its loaded-image protocol.
#pragma once

#include "uefi.h"

// Frees the core's buffers, removes the component name and the core
// protocol from ImageHandle (results ignored) and returns every module to
// the state of a freshly loaded driver. Always EFI_SUCCESS.
EFI_STATUS EFIAPI FlashCoreUnload(EFI_HANDLE ImageHandle);
