// Identification of a BIOS image by its BVDT record: the model name and
// BIOS version it carries, and the strings shown for an FD file.
#pragma once

#include "uefi.h"

constexpr UINT32 kDriverMarkerLength = 10;  // "Q#EFI#DRV_"

// Finds the driver-version marker "Q#EFI#DRV_" in the DataLength bytes at
// Data: TRUE and the offset of the first occurrence in *Offset, or FALSE
// and 0xFFFFFFFF; the pattern length in *Length on a match (0 otherwise).
// Both outputs are optional. The pattern is built at run time, so it is not
// stored whole in the image.
BOOLEAN FindDriverMarker(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length);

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
