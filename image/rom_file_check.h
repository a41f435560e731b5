// ROM file checks and region fitting: whether an input file is one ROM
// image (or a region image, or a partial update) for this ROM, and its
// placement in m_pbyNewBiosImage. The shell functions read the shell
// flow's input file, the _S functions the secure flow's copy.
#pragma once

#include "uefi.h"

BOOLEAN NewFSACheck(UINT32 FileSize);
BOOLEAN NewROMFileCheck(UINT32 RomSize, UINT32 InputSize);
BOOLEAN NewROMFileCheck_S(UINT32 RomSize, UINT32 ImageSize);
// 1 a full image (go on with NewROMFileCheck), 0 the region image is in
// place and the flash table narrowed to it, -1 failure.
INT32 AloneFlashRegionMap(UINT32 RomSize, UINT32 InputSize);
INT32 AloneFlashRegionMap_S(UINT32 RomSize, UINT32 ImageSize);
