// Image entry of FlashLauncher.efi. gnu-efi's crt0 calls efi_main with the
// System V ABI after relocating the image.
#include "launcher/launcher_main.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return FlashLauncherMain(ImageHandle, SystemTable);
}
