// RBU images: a BIOS image wrapped in a small header and followed by two
// checksums. Layout (little-endian), from the first byte:
//
//   0        "$RBU"
//   4        H, the length of the RBU header (signature included)
//   H        optional BIS header: "$BIS", and at H + 4 a UINT16 B, its length
//   D        BIOS data, L bytes; D = H, or H + B with a BIS header
//   D + L    BiosCrc over bytes H to D + L - 1
//   D + L + 4  ImageCrc over bytes 0 to D + L + 3
//
// L is the file size less D and the 8 checksum bytes, rounded down to a
// multiple of 512 KiB; when the rounding removed bytes the image is of the
// second kind ("trimmed"), with its checksums directly behind the rounded
// data. A buffer that starts with "$RBU" but whose header length, BIS
// length or size would put the checksums outside it, or that holds no
// whole 512 KiB block of data, is refused and none of it is used.
#pragma once

#include "uefi.h"

constexpr UINT32 kRbuDataBlockBytes = 0x80000;  // data lengths are multiples of this

// Flags of the last input GetRbuImageInfo inspected: an RBU image, and one
// whose data length was rounded down. FALSE at load.
extern BOOLEAN m_bRbuImage;
extern BOOLEAN m_bRbuImageTrimmed;

// Where the BIOS data of the Size bytes at Buffer lies. An RBU image: TRUE,
// the data's offset and length. Not an RBU image: FALSE, offset 0 and
// length Size. A refused RBU image: FALSE, offset 0 and length 0. Sets both
// flags on every call. Either output may be NULL.
BOOLEAN GetRbuImageInfo(const UINT8* Buffer, UINT32 Size, UINT32* DataOffset, UINT32* DataSize);

// FALSE for an RBU image that is refused or whose image or BIOS checksum
// does not match (after a console message); TRUE otherwise, including for
// any input that is no RBU image.
BOOLEAN VerifyRbuImage(const UINT8* Buffer, UINT32 Size);

// The checksum of RBU images over the Length bytes at Data: the reflected
// CRC-32 of IEEE 802.3 (initial value 0xFFFFFFFF) without the final
// inversion, that is the complement of the usual CRC-32. FALSE, and *Crc
// untouched, when Data or Crc is NULL or Length is 0.
BOOLEAN RbuCrc32(const UINT8* Data, UINT32 Length, UINT32* Crc);

// The two flags.
BOOLEAN IsRbuImage();
BOOLEAN IsRbuImageTrimmed();

// Back to the state of a freshly loaded driver (both flags FALSE).
void ResetRbuImageState();
