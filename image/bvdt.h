// Identification of a BIOS image by its BVDT record: the model name and
// BIOS version it carries, the strings shown for an FD file, and the
// finders of the fixed signatures looked for in images.
//
// The BVDT record is found by the first "$BVDT" in the image; from the
// signature's first byte on, offset 13 holds the '$' that opens the
// version text (offset 14) and offset 38 the '$' that opens the model name
// (offset 39), each text ending at its first NUL. Bytes past the end of
// the image are never read: a marker that lies beyond it makes the record
// malformed, and a text ends at the image's end at the latest.
#pragma once

#include "uefi.h"

constexpr UINT32 kBvdtSignatureLength = 5;  // "$BVDT"
constexpr UINT32 kImageMarkerLength = 4;    // 'p' 'T' 'A' '$'
constexpr UINT32 kDriverMarkerLength = 10;  // "Q#EFI#DRV_"
constexpr UINT32 kBvdtWindowBytes = 64;     // the record as SetBvdtInfo_FD keeps it
constexpr UINT32 kBvdtVersionMarker = 13;   // '$' before the version text
constexpr UINT32 kBvdtModelMarker = 38;     // '$' before the model name
constexpr UINTN kDisplayStringChars = 64;   // 63 characters and a NUL

// Fixed-signature finders over the DataLength bytes at Data: TRUE and the
// offset of the first occurrence in *Offset, or FALSE and 0xFFFFFFFF; the
// pattern length in *Length on a match (0 otherwise). Both outputs are
// optional. The patterns are built at run time, so none of them is stored
// whole in the image.
BOOLEAN FindBvdt(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length);
BOOLEAN FindImageMarker(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length);
BOOLEAN FindDriverMarker(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length);

// Model name and version of Image into ModelName and Version: the field
// text (at most 254 characters) followed by zeros, ModelNameLength and
// VersionLength characters and a NUL each, so each buffer must hold one
// character more than its length. EFI_SUCCESS, or EFI_UNSUPPORTED when the
// image holds no BVDT or a marker is not '$' (then nothing is written). A
// NULL output is not written.
EFI_STATUS GetPlatformInfoFromImageBuffer(CHAR8* Image, UINT32 ImageSize, CHAR16* ModelName,
                                          UINTN ModelNameLength, CHAR16* Version,
                                          UINTN VersionLength);

// Display identity of the new image, zero at load. SetBvdtInfo_FD, the
// Platform.ini lists (GetBvdtInfo_FD) and the model and version checks
// write the two strings, each at most 63 characters.
extern UINT8 m_byBvdtInfo[kBvdtWindowBytes];
extern CHAR16 m_wcDispPlatformNew[kDisplayStringChars];
extern CHAR16 m_wcDispVersionNew[kDisplayStringChars];

// Named entries. SetBvdtInfo_FD keeps the 64-byte BVDT window of Image
// (bytes past the image's end read as zero) and sets the display strings
// from it; FALSE, with everything kept, when the image has no BVDT.
BOOLEAN SetBvdtInfo_FD(UINT8* Image, UINT32 ImageSize);
// Each given output receives the address of its display string. With
// MultiModelName on, the display strings then come from the [Platform_Check]
// list entry that equals the running platform's model name (the last
// non-empty entry when none does), the version from [PlatformVersion] only
// when its Flag is 1.
void GetBvdtInfo_FD(CHAR16** Platform, CHAR16** Version);
CHAR16* GetDispPlatformNew();
CHAR16* GetDispVersionNew();

// Back to the state of a freshly loaded driver (all zero).
void ResetBvdtState();
