// The secure update flow of the launcher (protocol slot 5): checks off,
// firmware interface prepared, the handed image checked and fitted, block
// writes with compare and verify, then the EC.
#pragma once

#include "uefi.h"

BOOLEAN RunSecureUpdate(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize);
void DisableAllCheck();
BOOLEAN LoadImage_S(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize);
BOOLEAN GetNewBiosImage_S(UINT32 ImageSize);
INT32 FlashROM_S();
BOOLEAN FunctionsAfterFlash_S();
