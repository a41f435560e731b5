// RBU image verification; see the header.
#include "image/rbu_image.h"

#include "base/byte_order.h"
#include "console/log.h"
#include "console/print.h"

BOOLEAN m_bRbuImage = FALSE;
BOOLEAN m_bRbuImageTrimmed = FALSE;

namespace {

// The signatures as 32-bit values, so no string holds them.
constexpr UINT32 kRbuSignature = 0x55425224;  // "$RBU"
constexpr UINT32 kBisSignature = 0x53494224;  // "$BIS"
constexpr UINT32 kSignatureBytes = 4;
constexpr UINT32 kHeaderLengthOffset = 4;  // H, one byte
constexpr UINT32 kBisLengthOffset = 4;     // B, a UINT16 behind "$BIS"
constexpr UINT32 kChecksumBytes = 8;       // BiosCrc and ImageCrc

struct CRC_TABLE {
  UINT32 Entry[256];
};

// Entry i: the CRC register after i has been shifted through it, for the
// reflected polynomial 0xEDB88320 (the bit-reversed 0x04C11DB7).
constexpr CRC_TABLE MakeCrcTable() {
  CRC_TABLE table{};
  for (UINT32 i = 0; i < 256; ++i) {
    UINT32 r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) != 0 ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table.Entry[i] = r;
  }
  return table;
}
constexpr CRC_TABLE kCrcTable = MakeCrcTable();

enum class RbuLayout { kNotRbu, kValid, kRefused };

struct RBU_LAYOUT {
  UINT32 DataOffset;
  UINT32 DataSize;
  BOOLEAN Trimmed;
};

BOOLEAN StartsWithRbuSignature(const UINT8* Buffer, UINT32 Size) {
  return Buffer != nullptr && Size >= kSignatureBytes && ReadLe32(Buffer) == kRbuSignature ? TRUE
                                                                                           : FALSE;
}

// The layout of the Size bytes at Buffer; every field it reads, and the
// checksums behind the data, lie inside the buffer for kValid.
RbuLayout ReadLayout(const UINT8* Buffer, UINT32 Size, RBU_LAYOUT* Layout) {
  if (!StartsWithRbuSignature(Buffer, Size)) return RbuLayout::kNotRbu;
  if (Size <= kHeaderLengthOffset) return RbuLayout::kRefused;
  const UINT32 header = Buffer[kHeaderLengthOffset];
  UINT64 dataOffset = header;
  if (static_cast<UINT64>(header) + kSignatureBytes <= Size &&
      ReadLe32(Buffer + header) == kBisSignature) {
    if (static_cast<UINT64>(header) + kBisLengthOffset + sizeof(UINT16) > Size)
      return RbuLayout::kRefused;
    dataOffset += ReadLe16(Buffer + header + kBisLengthOffset);
  }
  if (dataOffset + kChecksumBytes > Size) return RbuLayout::kRefused;
  const UINT32 length = Size - static_cast<UINT32>(dataOffset) - kChecksumBytes;
  const UINT32 rounded = length - length % kRbuDataBlockBytes;
  if (rounded == 0) return RbuLayout::kRefused;
  Layout->DataOffset = static_cast<UINT32>(dataOffset);
  Layout->DataSize = rounded;
  Layout->Trimmed = rounded != length ? TRUE : FALSE;
  return RbuLayout::kValid;
}

}  // namespace

BOOLEAN GetRbuImageInfo(const UINT8* Buffer, UINT32 Size, UINT32* DataOffset, UINT32* DataSize) {
  RBU_LAYOUT layout = {0, Size, FALSE};
  const RbuLayout kind = ReadLayout(Buffer, Size, &layout);
  if (kind == RbuLayout::kRefused) {
    LogMessage(4, WSTR("RBU header, BIS header or size 0x%x leaves no data and checksums\r\n"),
               Size);
    layout = {0, 0, FALSE};
  }
  m_bRbuImage = kind == RbuLayout::kValid ? TRUE : FALSE;
  m_bRbuImageTrimmed = layout.Trimmed;
  if (DataOffset != nullptr) *DataOffset = layout.DataOffset;
  if (DataSize != nullptr) *DataSize = layout.DataSize;
  return m_bRbuImage;
}

BOOLEAN VerifyRbuImage(const UINT8* Buffer, UINT32 Size) {
  TraceEnter(WSTR("VerifyRbuImage"));
  if (!StartsWithRbuSignature(Buffer, Size)) {
    TraceLeave(WSTR("VerifyRbuImage (Not HDR BIOS)"));
    return TRUE;
  }
  UINT32 dataOffset = 0;
  UINT32 dataSize = 0;
  if (!GetRbuImageInfo(Buffer, Size, &dataOffset, &dataSize)) {
    Print(WSTR("RBU image header fail!\r\n"));
    TraceLeave(WSTR("VerifyRbuImage (Bad header)"));
    return FALSE;
  }
  // The layout check keeps End + 8 inside the buffer and the header
  // length below End.
  const UINT32 end = dataOffset + dataSize;
  UINT32 crc = 0;
  RbuCrc32(Buffer, end + 4, &crc);
  if (crc != ReadLe32(Buffer + end + 4)) {
    Print(WSTR("RBU image checksum fail!\r\n"));
    TraceLeave(WSTR("VerifyRbuImage (Checksum fail)"));
    return FALSE;
  }
  const UINT32 header = Buffer[kHeaderLengthOffset];
  RbuCrc32(Buffer + header, end - header, &crc);
  if (crc != ReadLe32(Buffer + end)) {
    Print(WSTR("RBU BIOS checksum fail!\r\n"));
    TraceLeave(WSTR("VerifyRbuImage (Checksum fail)"));
    return FALSE;
  }
  TraceLeave(WSTR("VerifyRbuImage (Verify OK)"));
  return TRUE;
}

BOOLEAN RbuCrc32(const UINT8* Data, UINT32 Length, UINT32* Crc) {
  if (Data == nullptr || Crc == nullptr || Length == 0) return FALSE;
  UINT32 r = 0xFFFFFFFF;
  for (UINT32 i = 0; i < Length; ++i) r = kCrcTable.Entry[(r ^ Data[i]) & 0xFF] ^ (r >> 8);
  *Crc = r;
  return TRUE;
}

BOOLEAN IsRbuImage() {
  return m_bRbuImage;
}

BOOLEAN IsRbuImageTrimmed() {
  return m_bRbuImageTrimmed;
}

void ResetRbuImageState() {
  m_bRbuImage = FALSE;
  m_bRbuImageTrimmed = FALSE;
}
