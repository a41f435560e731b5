// Image entry of FlashCore.efi. gnu-efi's crt0 calls efi_main with the
// System V ABI after relocating the image.
#include "core/driver_entry.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return FlashCoreEntry(ImageHandle, SystemTable);
}
