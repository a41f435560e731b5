// One complete secure BIOS update through the core's protocol: settings,
// banner and header, the carried images, platform information, power check,
// the secure flash with its progress bar and the final action.
#pragma once

#include "flash_core_protocol.h"
#include "include/functional_switch_record.h"
#include "uefi.h"

// The launcher's copy of the settings record.
extern FUNCTIONAL_SWITCH m_sSwitchCopy;

// Loads the carried settings into the core, shows the warning banner and
// runs RunUpdateSequence. EFI_SUCCESS when the update ran to the end,
// EFI_UNSUPPORTED otherwise. Every buffer the core hands over is freed
// before it returns.
EFI_STATUS RunFlash(FLASH_CORE_PROTOCOL* Core);

// Header, images, platform information, power check, secure flash and
// final action. TRUE when the update ran to the end.
BOOLEAN RunUpdateSequence(FLASH_CORE_PROTOCOL* Core);
