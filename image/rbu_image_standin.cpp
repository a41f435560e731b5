// Stand-in for the RBU image module until it lands: only where the BIOS
// data of an RBU image lies, which the ROM file checks need. It keeps no
// flags (IsRbuImage and the rest come with the module), and the merge
// replaces this file with the module's own source.
#include "base/byte_order.h"
#include "image/rbu_image.h"

namespace {

constexpr UINT32 kRbuSignature = 0x55425224;  // "$RBU"
constexpr UINT32 kBisSignature = 0x53494224;  // "$BIS"
constexpr UINT32 kChecksumBytes = 8;

}  // namespace

BOOLEAN GetRbuImageInfo(const UINT8* Buffer, UINT32 Size, UINT32* DataOffset, UINT32* DataSize) {
  UINT32 offset = 0;
  UINT32 size = Size;
  BOOLEAN rbu = FALSE;
  if (Buffer != nullptr && Size >= 4 && ReadLe32(Buffer) == kRbuSignature) {
    size = 0;  // refused unless the layout fits
    if (Size > 4) {
      const UINT32 header = Buffer[4];
      UINT64 data = header;
      BOOLEAN fits = TRUE;
      if (static_cast<UINT64>(header) + 4 <= Size && ReadLe32(Buffer + header) == kBisSignature) {
        if (static_cast<UINT64>(header) + 6 > Size) {
          fits = FALSE;
        } else {
          data += ReadLe16(Buffer + header + 4);
        }
      }
      if (fits && data + kChecksumBytes <= Size) {
        const UINT32 length = Size - static_cast<UINT32>(data) - kChecksumBytes;
        const UINT32 rounded = length - length % kRbuDataBlockBytes;
        if (rounded != 0) {
          offset = static_cast<UINT32>(data);
          size = rounded;
          rbu = TRUE;
        }
      }
    }
  }
  if (DataOffset != nullptr) *DataOffset = offset;
  if (DataSize != nullptr) *DataSize = size;
  return rbu;
}
