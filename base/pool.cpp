/*
 * Wraps pool allocation and release so that callers get either a zero-filled buffer or NULL.
 */
#include "base/pool.h"

#include "base/bytes.h"

VOID* AllocateZeroedPool(EFI_BOOT_SERVICES* BootServices, EFI_MEMORY_TYPE Type, UINTN Bytes,
                         EFI_STATUS* Status) {
  EFI_STATUS status = EFI_NOT_READY;
  VOID* buffer = nullptr;
  if (BootServices != nullptr) {
    status = BootServices->AllocatePool(Type, Bytes, &buffer);
    // Success with a NULL buffer becomes an error here, so ZeroBytes and the caller see only a
    // real buffer.
    if (!EFI_ERROR(status) && buffer == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  if (Status != nullptr) *Status = status;
  if (EFI_ERROR(status)) return nullptr;
  ZeroBytes(buffer, Bytes);
  return buffer;
}

void FreePoolIfSet(EFI_BOOT_SERVICES* BootServices, VOID* Buffer) {
  if (Buffer != nullptr && BootServices != nullptr) BootServices->FreePool(Buffer);
}
