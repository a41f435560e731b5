#include "launcher/launcher_main.h"

#include "console/print.h"
#include "efi_globals.h"

EFI_STATUS FlashLauncherMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  InitEfiGlobals(ImageHandle, SystemTable);
  Print(WSTR("FlashLauncher\r\n"));
  return EFI_SUCCESS;
}
