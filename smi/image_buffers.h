// The core's image buffers: the new ROM image that the flash writes and
// the EC image that goes with it. The initialisation (flash/initialize.h)
// allocates them from pool and FreeResource releases them; the image
// checks fill them, function 17h sends the first 4 KiB of the new image,
// and the flows flash from them.
#pragma once

#include "uefi.h"

// Capacities of the two buffers.
constexpr UINT32 kNewBiosImageBufferSize = 0x1000000;  // 16 MiB
constexpr UINT32 kEcImageBufferSize = 0x200000;        // 2 MiB: the largest EC image

extern UINT8* m_pbyNewBiosImage;  // kNewBiosImageBufferSize bytes; NULL until allocated
extern UINT8* m_pbyEcImage;       // kEcImageBufferSize bytes; NULL until allocated
extern UINT32 m_dwEcImageSize;    // bytes of the EC image in m_pbyEcImage
extern BOOLEAN m_bEcImageFound;   // the input file carried an EC image

// The inputs the image checks read, owned by the flows that set them: the
// shell flow's file (the front-end's buffer, m_dwRunInputDataSize bytes),
// whether that file was found to be a secure (signed) image, and the
// secure flow's own copy of the image it was handed.
extern UINT8* m_pbyRunInputData;
extern UINT32 m_dwRunInputDataSize;
extern BOOLEAN m_bSecureImage;
extern UINT8* m_pbyLoadImage;

// Frees each buffer that is set (boot-services FreePool) and sets both
// pointers to NULL.
void ReleaseImageBuffers();

// Back to the state of a freshly loaded driver: buffers released, no EC
// image, no input. The inputs are not freed here: their owners free them.
void ResetImageBuffersState();
