// Unload: the core's resources and protocols go, and the module state is
// reset so that a later load in the same address space starts fresh (on
// firmware every load has its own copy of the globals; the host tests load
// the same sources again).
#include "core/driver_unload.h"

#include "core/component_name.h"
#include "core/module_state.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "flash/initialize.h"

EFI_STATUS EFIAPI FlashCoreUnload(EFI_HANDLE ImageHandle) {
  FreeResource();
  if (gBS != nullptr) {
    EFI_GUID componentNameGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;
    gBS->UninstallProtocolInterface(ImageHandle, &componentNameGuid, &g_sComponentName);
    gBS->UninstallProtocolInterface(ImageHandle, &gFlashCoreProtocolGuid, &g_sFlashCoreProtocol);
  }
  ResetModuleStates();
  return EFI_SUCCESS;
}
