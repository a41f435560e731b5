// The shell (normal) update flow that a command-line front-end runs
// through protocol slot 1: load and check the file, confirm, flash by the
// method the platform and the image ask for (secure capsule, OEM secure
// flash, PFAT, or block writes of the whole image or of one range), then
// the EC steps. The input file stays the caller's; the flow publishes it
// as m_pbyRunInputData for the image checks.
#pragma once

#include "uefi.h"

// One whole update of the Size bytes at Buffer. TRUE when it succeeded, or
// ended without flashing because the firmware declined before the prompt.
BOOLEAN RunShellUpdate(UINT8* Buffer, UINT32 Size);
// Puts the image to be flashed into m_pbyNewBiosImage (a region image at
// its region, or the whole image) and checks model, version and EC size.
BOOLEAN LoadFileEx(UINT8* Buffer, UINT32 Size);
// The confirmation and the flash by the platform's method, between the
// firmware's before- and after-flash notices.
BOOLEAN FlashROM(UINT8* Buffer, UINT32 Size);
// Block writes: the switch's range straight from Buffer (the input file)
// with UpdateFSA, else the whole of m_pbyNewBiosImage.
BOOLEAN RunNormalFlash(UINT8* Buffer);
// A fixed range (UpdateFSA): range check, flash, and the end of the update.
BOOLEAN UpdateFSAMain(UINT8* Buffer, UINT32 Size);
// The EC updates that follow the BIOS flash.
BOOLEAN FunctionsAfterFlash();
// TRUE when m_pbyNewBiosImage (ROM size bytes) contains a BVDT.
BOOLEAN GetNewImageInfo();
