// FlashCore's entry point: it only publishes the protocols. The payload,
// the settings and the firmware are left alone until "DriverInit".
#include "core/driver_entry.h"

#include "core/component_name.h"
#include "core/containers.h"
#include "core/driver_unload.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "flash/secure_update.h"
#include "image/rom_file_check.h"

EFI_STATUS FlashCoreEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  InitEfiGlobals(ImageHandle, SystemTable);
  if (gBS == nullptr) return EFI_INVALID_PARAMETER;
  // The shell file checks find a secure file's payload with the core's
  // container search.
  SetSecureImageLocator(GetSecureImage);
  // The secure flow flashes the EC only when the core carries an EC image.
  SetCarriedEcImageQuery(HasEcImage);

  // One instance of the core protocol serves everyone: a second loaded copy
  // installs none of its own.
  VOID* existing = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&gFlashCoreProtocolGuid, nullptr, &existing);
  BOOLEAN installed = FALSE;
  if (EFI_ERROR(status) || existing == nullptr) {
    EFI_HANDLE handle = ImageHandle;
    status = gBS->InstallProtocolInterface(&handle, &gFlashCoreProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &g_sFlashCoreProtocol);
    if (EFI_ERROR(status)) return status;
    installed = TRUE;
  }

  EFI_GUID loadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  status =
      gBS->HandleProtocol(ImageHandle, &loadedImageGuid, reinterpret_cast<VOID**>(&loadedImage));
  if (!EFI_ERROR(status) && loadedImage == nullptr) status = EFI_NOT_FOUND;
  if (!EFI_ERROR(status)) {
    loadedImage->Unload = FlashCoreUnload;
    EFI_GUID componentNameGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;
    EFI_HANDLE handle = ImageHandle;
    status = gBS->InstallProtocolInterface(&handle, &componentNameGuid, EFI_NATIVE_INTERFACE,
                                           &g_sComponentName);
  }
  // A failed entry point gets the image unloaded by its loader: the core
  // protocol installed above must not stay behind pointing into it.
  if (EFI_ERROR(status) && installed) {
    gBS->UninstallProtocolInterface(ImageHandle, &gFlashCoreProtocolGuid, &g_sFlashCoreProtocol);
  }
  return status;
}
