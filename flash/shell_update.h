// The shell (normal) update flow that a command-line front-end runs
// through protocol slot 1: load and check the file, confirm, flash by the
// method the settings and the image ask for, then the EC steps.
#pragma once

#include "uefi.h"

BOOLEAN RunShellUpdate(UINT8* Buffer, UINT32 Size);
// Puts the image to be flashed into m_pbyNewBiosImage.
BOOLEAN LoadFileEx(UINT8* Buffer, UINT32 Size);
BOOLEAN FlashROM(UINT8* Buffer, UINT32 Size);
BOOLEAN RunNormalFlash(UINT8* Buffer);
BOOLEAN UpdateFSAMain(UINT8* Buffer, UINT32 Size);
BOOLEAN FunctionsAfterFlash();
// TRUE when m_pbyNewBiosImage (ROM size bytes) contains a BVDT.
BOOLEAN GetNewImageInfo();
