#include "core/driver_entry.h"

#include "efi_globals.h"

EFI_STATUS FlashCoreEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  InitEfiGlobals(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}
