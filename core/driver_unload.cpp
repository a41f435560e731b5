// Unload: the core's resources and protocols go, and the module state is
// reset so that a later load in the same address space starts fresh (on
// firmware every load has its own copy of the globals; the host tests load
// the same sources again).
#include "core/driver_unload.h"

#include "console/file_access.h"
#include "console/log.h"
#include "core/component_name.h"
#include "core/core_services.h"
#include "core/pending_operations.h"
#include "core/protocol_table.h"
#include "efi_globals.h"
#include "flash/platform_policy.h"
#include "image/package_resources.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/settings_loader.h"
#include "smi/firmware_interface.h"

EFI_STATUS EFIAPI FlashCoreUnload(EFI_HANDLE ImageHandle) {
  FreeResource();
  if (gBS != nullptr) {
    EFI_GUID componentNameGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;
    gBS->UninstallProtocolInterface(ImageHandle, &componentNameGuid, &g_sComponentName);
    gBS->UninstallProtocolInterface(ImageHandle, &gFlashCoreProtocolGuid, &g_sFlashCoreProtocol);
  }
  ResetCoreServicesState();
  ResetPendingOperationsState();
  ResetFunctionalSwitchState();
  ResetPlatformPolicyState();
  ResetIniReaderState();
  ResetIniSettingsState();
  ResetFilterBlockState();
  ResetFirmwareInterfaceState();
  ResetPackageResourcesState();
  ResetFileAccessState();
  ResetLogState();
  return EFI_SUCCESS;
}
