// ROM file checks and region fitting: whether an input file is one ROM
// image (or a region image, or a partial update) for this ROM, and its
// placement in m_pbyNewBiosImage. The shell functions read the shell
// flow's input file (m_pbyRunInputData, m_dwRunInputDataSize bytes), the
// _S functions the secure flow's copy (m_pbyLoadImage, whose size is the
// ImageSize they are given); see smi/image_buffers.h.
//
// Where the shell file's BIOS data lies: a secure image (m_bSecureImage)
// through the secure image locator, an RBU image through GetRbuImageInfo,
// otherwise the first InputSize bytes. An EC-prefixed image carries its EC
// part in the first bytes of that data; the EC part is copied into
// m_pbyEcImage, and one larger than that buffer is refused, never copied.
// Every offset and size, whether from the file or from the firmware's
// region map, is checked against the buffer it addresses.
#pragma once

#include "uefi.h"

BOOLEAN NewFSACheck(UINT32 FileSize);
BOOLEAN NewROMFileCheck(UINT32 RomSize, UINT32 InputSize);
BOOLEAN NewROMFileCheck_S(UINT32 RomSize, UINT32 ImageSize);
// 1 a full image (go on with NewROMFileCheck), 0 the region image is in
// place and the flash table narrowed to it, -1 failure.
//
// The image goes to the offset of the region whose size test it passed
// (the first of BIOS, GbE, ME, DESC and platform data), and only that
// region stays writable: other regions selected by the switches are not
// in the buffer, so their blocks are reserved rather than written from
// whatever the buffer held before.
INT32 AloneFlashRegionMap(UINT32 RomSize, UINT32 InputSize);
INT32 AloneFlashRegionMap_S(UINT32 RomSize, UINT32 ImageSize);

// Finds the BIOS payload of a secure input file (and takes any EC payload
// it carries): the core's container search, GetSecureImage, which sits
// above this layer and is installed by the core's entry point. Without one
// a secure input is refused.
typedef BOOLEAN (*SECURE_IMAGE_LOCATOR)(UINT8* Buffer, UINT32 BufferSize, UINT32* DataOffset,
                                        UINT32* DataSize);
void SetSecureImageLocator(SECURE_IMAGE_LOCATOR Locator);

// Back to the state of a freshly loaded driver: no locator.
void ResetRomFileCheckState();
