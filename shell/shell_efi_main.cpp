// Image entry of FlashShell.efi. gnu-efi's crt0 calls efi_main with the
// System V ABI after relocating the image.
#include "shell/flash_shell_main.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return FlashShellMain(ImageHandle, SystemTable);
}
