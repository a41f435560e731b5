// Identification of a BIOS image by its BVDT record: the model name and
// BIOS version it carries, and the strings shown for an FD file.
#pragma once

#include "uefi.h"

// Model name and version of Image into ModelName and Version (buffers of
// the given lengths in characters). EFI_SUCCESS or EFI_UNSUPPORTED.
EFI_STATUS GetPlatformInfoFromImageBuffer(CHAR8* Image, UINT32 ImageSize, CHAR16* ModelName,
                                          UINTN ModelNameLength, CHAR16* Version,
                                          UINTN VersionLength);
// Named entries.
BOOLEAN SetBvdtInfo_FD(UINT8* Image, UINT32 ImageSize);
// Each given output receives the address of the display string.
void GetBvdtInfo_FD(CHAR16** Platform, CHAR16** Version);
CHAR16* GetDispPlatformNew();
CHAR16* GetDispVersionNew();
