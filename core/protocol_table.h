// The core's protocol: the static 35-slot table whose address is the
// interface installed under FLASH_CORE_PROTOCOL_GUID.
#pragma once

#include "flash_core_protocol.h"
#include "uefi.h"

extern EFI_GUID gFlashCoreProtocolGuid;
extern FLASH_CORE_PROTOCOL g_sFlashCoreProtocol;
