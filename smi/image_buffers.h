// The core's image buffers: the new ROM image that the flash writes and
// the EC image that goes with it, and the shell front-end's input file.
// The initialisation (flash/initialize.h) allocates the two buffers from
// pool and FreeResource releases them; the image checks fill them,
// function 17h sends the first 4 KiB of the new image, and the flows flash
// from them.
#pragma once

#include "uefi.h"

// Capacities of the two buffers.
constexpr UINT32 kNewBiosImageBufferSize = 0x1000000;  // 16 MiB
constexpr UINT32 kEcImageBufferSize = 0x200000;        // 2 MiB: the largest EC image

extern UINT8* m_pbyNewBiosImage;  // kNewBiosImageBufferSize bytes; NULL until allocated
extern UINT8* m_pbyEcImage;       // kEcImageBufferSize bytes; NULL until allocated
extern UINT32 m_dwEcImageSize;    // bytes of the EC image in m_pbyEcImage
extern BOOLEAN m_bEcImageFound;   // the input file carried an EC image

// The file that the shell front-end handed to the core (the caller's
// buffer, never freed by the core); NULL and 0 until a shell update runs.
extern UINT8* m_pbyRunInputData;
extern UINT32 m_dwRunInputDataSize;

// Frees each buffer that is set (boot-services FreePool) and sets both
// pointers to NULL.
void ReleaseImageBuffers();

// Back to the state of a freshly loaded driver: buffers released, no EC
// image, no input file.
void ResetImageBuffersState();
