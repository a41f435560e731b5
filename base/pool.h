// Pool helpers over a boot-services table (the caller passes its own, so
// that this lowest layer holds no globals).
#pragma once

#include "uefi.h"

// Bytes bytes of zero-filled pool of Type, or NULL: no services, no pool,
// or a NULL answer. *Status (when given) is the allocation's status, or
// EFI_NOT_READY without services and EFI_OUT_OF_RESOURCES for a NULL
// buffer reported as success.
VOID* AllocateZeroedPool(EFI_BOOT_SERVICES* BootServices, EFI_MEMORY_TYPE Type, UINTN Bytes,
                         EFI_STATUS* Status = nullptr);

// Frees Buffer when it and the services are set.
void FreePoolIfSet(EFI_BOOT_SERVICES* BootServices, VOID* Buffer);
