#include "launcher/volume_walk.h"

#include "base/byte_order.h"
#include "base/bytes.h"

const EFI_GUID gBlankVolumeFileGuid = {
    0x171F3C16, 0xF178, 0x4B6B, {0x11, 0xD6, 0x7E, 0x2F, 0x17, 0xC0, 0x9A, 0x10}};
const EFI_GUID gNvDataVolumeGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

namespace {

// The walk steps over data that is not a volume in units of 16 bytes.
constexpr UINT32 kWalkStep = 16;

BOOLEAN AllBytesAre(const UINT8* p, UINTN n, UINT8 value) {
  for (UINTN i = 0; i < n; ++i) {
    if (p[i] != value) return FALSE;
  }
  return TRUE;
}

// The 4-byte signatures, compared byte by byte.
BOOLEAN IsVolumeSignature(const UINT8* p) {
  return p[0] == '_' && p[1] == 'F' && p[2] == 'V' && p[3] == 'H';
}
BOOLEAN IsVariableStoreSignature(const UINT8* p) {
  return p[0] == '$' && p[1] == 'V' && p[2] == 'S' && p[3] == 'S';
}

BOOLEAN IsAllFfPad(const UINT8* File) {
  return File[kFfsTypeOffset] == kFfsTypePad && AllBytesAre(File + kFfsNameOffset, 16, 0xFF);
}

// The offset of the file header that follows the one at Position, or 0 when
// there is none inside the volume: the walk ends there. A declared size
// smaller than a header would not move forward and also ends the walk.
UINT32 NextFilePosition(const UINT8* Volume, UINT32 VolumeLength, UINT32 Position) {
  const UINT8* File = Volume + Position;
  UINT64 FileSize;
  if ((File[kFfsAttributesOffset] & kFfsAttributeLargeFile) != 0) {
    if ((UINT64)Position + kFfsLargeSizeOffset + 4 > VolumeLength) return 0;
    FileSize = ReadLe32(File + kFfsLargeSizeOffset);
  } else {
    FileSize = ReadLe24(File + kFfsSizeOffset);
  }
  if (FileSize < kFfsHeaderSize) return 0;
  const UINT64 Next = (UINT64)Position + ((FileSize + 7) & ~(UINT64)7);
  if (Next + kFfsHeaderSize > VolumeLength) return 0;
  return (UINT32)Next;
}

}  // namespace

BOOLEAN IsValidVolumeHeader(const UINT8* Volume, UINT64 Available) {
  if (Available < kFvHeaderLength) return FALSE;
  if (!IsVolumeSignature(Volume + kFvSignatureOffset)) return FALSE;
  // Exactly one block-map entry and its terminator; longer headers are not
  // recognised.
  if (ReadLe16(Volume + kFvHeaderLengthOffset) != kFvHeaderLength) return FALSE;
  UINT16 Sum = 0;
  for (UINT32 i = 0; i < kFvHeaderLength; i += 2) Sum = (UINT16)(Sum + ReadLe16(Volume + i));
  return Sum == 0;
}

BOOLEAN IsValidFileHeader(const UINT8* File) {
  UINT8 Sum = 0;
  for (UINT32 i = 0; i < kFfsHeaderSize; ++i) {
    if (i == kFfsStateOffset || i == kFfsFileChecksumOffset) continue;
    Sum = (UINT8)(Sum + File[i]);
  }
  if (Sum != 0) return FALSE;
  return !AllBytesAre(File + kFfsNameOffset, 16, 0xFF) &&
         !AllBytesAre(File + kFfsNameOffset, 16, 0x00);
}

BOOLEAN VolumeHoldsFile(const UINT8* Volume, UINT32 VolumeLength, const EFI_GUID* Name) {
  if (Volume == nullptr || Name == nullptr) return FALSE;
  if (BytesEqual(Volume + kFvFileSystemGuidOffset, (const UINT8*)&gNvDataVolumeGuid, 16))
    return FALSE;
  // The first file follows the header directly (an extended header is not
  // looked for); a variable store there means the volume has no files.
  UINT32 Position = kFvHeaderLength;
  if ((UINT64)Position + 4 <= VolumeLength && IsVariableStoreSignature(Volume + Position))
    return FALSE;
  if ((UINT64)Position + kFfsHeaderSize > VolumeLength) return FALSE;

  for (BOOLEAN First = TRUE;; First = FALSE) {
    const UINT8* File = Volume + Position;
    BOOLEAN Skip;
    if (First) {
      // The first file must be valid, an all-0xFF name included (what the
      // pad file holding an extended header carries); a valid pad file
      // there is stepped over.
      if (!IsValidFileHeader(File)) return FALSE;
      Skip = File[kFfsTypeOffset] == kFfsTypePad ? TRUE : FALSE;
    } else {
      // A later pad file named all 0xFF is stepped over; any other file
      // must be valid.
      Skip = IsAllFfPad(File);
      if (!Skip && !IsValidFileHeader(File)) return FALSE;
    }
    if (!Skip && BytesEqual(File + kFfsNameOffset, (const UINT8*)Name, 16)) return TRUE;
    Position = NextFilePosition(Volume, VolumeLength, Position);
    if (Position == 0) return FALSE;
  }
}

BOOLEAN FindVolumeWithFile(const UINT8* Data, UINT32 Size, const EFI_GUID* Name, UINT32* Offset,
                           UINT32* Length) {
  if (Data == nullptr || Name == nullptr) return FALSE;
  UINT32 Position = 0;
  while (Position < Size) {
    const UINT32 Available = Size - Position;
    const UINT8* Volume = Data + Position;
    if (IsValidVolumeHeader(Volume, Available)) {
      const UINT64 VolumeLength = ReadLe64(Volume + kFvLengthOffset);
      // A volume must hold its own header and lie inside the data; anything
      // else is treated as data that is no volume, which also keeps the
      // walk moving forward on a length of 0.
      if (VolumeLength >= kFvHeaderLength && VolumeLength <= Available) {
        if (VolumeHoldsFile(Volume, (UINT32)VolumeLength, Name)) {
          if (Offset != nullptr) *Offset = Position;
          if (Length != nullptr) *Length = (UINT32)VolumeLength;
          return TRUE;
        }
        Position += (UINT32)VolumeLength;
        continue;
      }
    }
    if (Available <= kWalkStep) break;
    Position += kWalkStep;
  }
  return FALSE;
}
