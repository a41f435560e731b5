// Initialisation: the image buffers (smi/image_buffers.h) and the
// firmware identification of "DriverInit", the preparation of the
// firmware interface for one update, the checks that classify image and
// platform as secure or normal, and the read of the current ROM.
#pragma once

#include "smi/image_buffers.h"
#include "uefi.h"

// Named entry "DriverInit": allocates the missing image buffers and runs
// the identification sequence.
EFI_STATUS Initialize();
BOOLEAN InitialSmi(BOOLEAN CommonFlashCheck);
BOOLEAN IsSecureImageCheck(UINT8* Image, UINT32 ImageSize);
BOOLEAN IsSecurePlatformCheck();
BOOLEAN IsSecureImageOnSecurePlatform();
// Buffer NULL: *Size receives the ROM size; otherwise the ROM is read into
// Buffer.
EFI_STATUS GetOnboardBiosImage(UINT8* Buffer, UINT32* Size);

// Frees m_pbyNewBiosImage and m_pbyEcImage when set and sets both to NULL.
void FreeResource();
