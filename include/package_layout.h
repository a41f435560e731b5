// The blocks of a package (a launcher or shell tool that carries several
// BIOS images, the settings and resources), as the core and the shell tool
// read them and flashpack writes them. Offsets count from the first byte
// of the block's signature; numbers are little-endian.
//
//   "$ROM_PACK" UINT32 data offset, UINT32 data size         the first image
//   "$EXT_PACK" UINT32 (unused), count byte, file name NUL   the image count
//   "$ROM_Pnn_" UINT32 data offset, UINT32 data size, name   image nn (01..99)
//   "$INI_PACK" UINT32 data offset, UINT32 data size         the settings
//   "$EXT_RESRC" UINT16 0x55AA, UINT32 size, 48-byte name    a resource, data behind
//
// Data offsets count from the block's signature too. The images hold the
// signatures as templates with '#' for '$', so that no image holds a
// signature of its own to be found by a search.
#pragma once

#include "uefi.h"

constexpr UINT32 kPackSignatureBytes = 9;  // "$ROM_PACK", "$EXT_PACK", "$INI_PACK", "$ROM_Pnn_"
constexpr UINT32 kPackResourceSignatureBytes = 10;  // "$EXT_RESRC"

// The image and settings blocks.
constexpr UINT32 kPackDataOffsetField = 9;
constexpr UINT32 kPackDataSizeField = 13;
constexpr UINT32 kPackImageHeaderBytes = 17;  // signature, data offset, data size
constexpr UINT32 kPackFurtherImageNameField = 17;
// "$EXT_PACK".
constexpr UINT32 kPackBiosCountField = 13;
constexpr UINT32 kPackFirstImageNameField = 14;
constexpr UINT32 kPackMaxFurtherImage = 99;  // two decimal digits
constexpr UINT32 kPackImageNameChars = 64;   // 63 characters the core compares, and the NUL
// "$EXT_RESRC".
constexpr UINT32 kPackResourceCodeField = 10;
constexpr UINT32 kPackResourceSizeField = 12;
constexpr UINT32 kPackResourceNameField = 16;
constexpr UINT32 kPackResourceNameBytes = 48;
constexpr UINT32 kPackResourceHeaderBytes = 64;
constexpr UINT16 kPackResourceVerifyCode = 0x55AA;

// The signature templates.
constexpr char kRomPackTemplate[] = "#ROM_PACK";
constexpr char kExtPackTemplate[] = "#EXT_PACK";
constexpr char kIniPackTemplate[] = "#INI_PACK";
constexpr char kFurtherImageTemplate[] = "#ROM_P00_";  // digits 6 and 7: the image's number
constexpr char kResourceTemplate[] = "#EXT_RESRC";
static_assert(sizeof(kRomPackTemplate) == kPackSignatureBytes + 1 &&
              sizeof(kExtPackTemplate) == kPackSignatureBytes + 1 &&
              sizeof(kIniPackTemplate) == kPackSignatureBytes + 1 &&
              sizeof(kFurtherImageTemplate) == kPackSignatureBytes + 1 &&
              sizeof(kResourceTemplate) == kPackResourceSignatureBytes + 1);
