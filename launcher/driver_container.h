// The launcher's "$_PEMBRO_DRV_IMG" container: the complete FlashCore image
// that the launcher loads and starts. It is a global of the launcher's
// initialised data with a capacity fixed by the build; as built it is empty
// (DataSize 0) and a packaging step fills it after linking.
#pragma once

#include "image_container.h"
#include "uefi.h"

#ifndef FLASH_CORE_AREA_SIZE
#error "FLASH_CORE_AREA_SIZE (the core container's capacity) must be set by the build"
#endif

constexpr UINT32 kFlashCoreAreaSize = FLASH_CORE_AREA_SIZE;

extern IMAGE_CONTAINER_OF<kFlashCoreAreaSize> g_sFlashCoreContainer;
