// The table of module resets; see the header. A constant array: the core
// is freestanding and has no global constructors through which modules
// could register themselves.
#include "core/module_state.h"

#include "console/file_access.h"
#include "console/log.h"
#include "console/print.h"
#include "console/progress.h"
#include "core/core_services.h"
#include "flash/initialize.h"
#include "flash/secure_update.h"
#include "image/bvdt.h"
#include "image/edt.h"
#include "image/multi_image.h"
#include "image/oem_prompts.h"
#include "image/package.h"
#include "image/rbu_image.h"
#include "image/rom_file_check.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/platform_policy.h"
#include "settings/settings_loader.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/interface_status.h"
#include "smi/oem_calls.h"
#include "smi/rom_io.h"
#include "smi/rom_maps.h"
#include "smi/smi_transport.h"

const MODULE_STATE_RESET kModuleStateResets[] = {
    // core
    ResetCoreServicesState,
    // flash (the secure flow's before the image buffers, which forget its
    // copy)
    ResetSecureUpdateState,
    ResetInitializeState,
    // image
    ResetPackageState,
    ResetBvdtState,
    ResetEdtState,
    ResetMultiImageState,
    ResetRbuImageState,
    ResetRomFileCheckState,
    ResetOemPromptsState,
    // smi
    ResetImageBuffersState,
    ResetOemCallsState,
    ResetRomIoState,
    ResetRomMapsState,
    ResetFlashPartState,
    ResetInterfaceStatusState,
    ResetSmiTransportState,
    // settings
    ResetFunctionalSwitchState,
    ResetPlatformPolicyState,
    ResetIniReaderState,
    ResetIniSettingsState,
    ResetFilterBlockState,
    // console
    ResetProgressState,
    ResetPrintState,
    ResetFileAccessState,
    ResetLogState,
};

const UINTN kModuleStateResetCount = sizeof(kModuleStateResets) / sizeof(kModuleStateResets[0]);

void ResetModuleStates() {
  for (UINTN i = 0; i < kModuleStateResetCount; ++i) kModuleStateResets[i]();
}
