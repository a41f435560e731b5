// EC update: the EC part's size for an image (function 21h), the block
// writes (function 20h) and the EC flashes of the update flows.
#pragma once

#include "uefi.h"

// The EC part's size for an EC image of EcSize bytes, or 0xFFFFFFFF.
UINT32 FuncOlmic_21h(UINT32 EcSize);
// Index: in, the index of the image size; out, that of the EC part size.
BOOLEAN Olmic_21h(UINT8* Index);
BOOLEAN FuncOlmic_20h(UINT8 Block, UINT32 Length, BOOLEAN Last);
BOOLEAN Olmic_20h(UINT8* Buffer, UINT32 Length, UINT8 Control, UINT8 Block);
BOOLEAN EcForceFlash();
BOOLEAN EcForceFlashWithPercentage();
BOOLEAN FlashEc();
BOOLEAN FlashEcWithoutProcess();
