// Builders of firmware volumes and FFS files for the host tests, written
// here rather than taken from the code under test: volume headers with
// their block map and checksum, file headers with their header checksum.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "tests/support/test_bytes.h"

namespace testvolume {

using testbytes::Bytes;
using Name = std::array<uint8_t, 16>;

// The blank-volume file name {171F3C16-F178-4B6B-11D6-7E2F17C09A10} in its
// on-disk byte order.
inline constexpr Name kBlankName = {0x16, 0x3C, 0x1F, 0x17, 0x78, 0xF1, 0x6B, 0x4B,
                                    0x11, 0xD6, 0x7E, 0x2F, 0x17, 0xC0, 0x9A, 0x10};
// File-system GUIDs: the NV-data volume's {FFF12B8D-7696-4C8B-A985-2747075B4F50}
// and an ordinary one {8C8CE578-8A3D-4F1C-9935-896185C32DD3}.
inline constexpr Name kNvDataFs = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                   0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
inline constexpr Name kOrdinaryFs = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                     0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};

// Makes the 16-bit sum of the volume header at `at` (headerLength bytes)
// zero through its Checksum field (offset 50).
inline void FixVolumeChecksum(Bytes& b, size_t at, size_t headerLength = 72) {
  testbytes::Put16(b, at + 50, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2)
    sum = static_cast<uint16_t>(sum + testbytes::Get16(b, at + i));
  testbytes::Put16(b, at + 50, static_cast<uint16_t>(0x10000 - sum));
}

// Makes the 8-bit sum of the file header at `at` (24 bytes without the file
// checksum at 17 and the state at 23) zero through its header checksum (16).
inline void FixFileChecksum(Bytes& b, size_t at) {
  b[at + 16] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i) {
    if (i != 17 && i != 23) sum = static_cast<uint8_t>(sum + b[at + i]);
  }
  b[at + 16] = static_cast<uint8_t>(0x100 - sum);
}

// One FFS file: a 24-byte header (32 with the large-file attribute, whose
// size then lies in the UINT32 at 24) and bodySize bytes of body.
struct FfsFile {
  FfsFile(Name n, uint8_t t = 0x07, uint32_t body = 40, bool isLarge = false,
          bool brokenChecksum = false, std::optional<uint32_t> declared24 = std::nullopt)
      : name(n),
        type(t),
        bodySize(body),
        large(isLarge),
        badChecksum(brokenChecksum),
        size24(declared24) {}
  Name name;
  uint8_t type;  // 0x07: driver
  uint32_t bodySize;
  bool large;
  bool badChecksum;
  std::optional<uint32_t> size24;  // overrides the 24-bit size field
};

inline Bytes MakeFile(const FfsFile& f) {
  const uint32_t headerSize = f.large ? 32 : 24;
  const uint32_t size = headerSize + f.bodySize;
  Bytes b(size, 0x5A);
  std::copy(f.name.begin(), f.name.end(), b.begin());
  b[17] = 0xAA;  // file checksum: not part of the header sum
  b[18] = f.type;
  b[19] = f.large ? 0x01 : 0x00;
  const uint32_t size24 = f.size24 ? *f.size24 : (f.large ? 0 : size);
  b[20] = static_cast<uint8_t>(size24);
  b[21] = static_cast<uint8_t>(size24 >> 8);
  b[22] = static_cast<uint8_t>(size24 >> 16);
  b[23] = 0xF8;  // state: not part of the header sum
  if (f.large) {
    testbytes::Put32(b, 24, size);
    testbytes::Put32(b, 28, 0);
  }
  FixFileChecksum(b, 0);
  if (f.badChecksum) b[16] = static_cast<uint8_t>(b[16] + 1);
  return b;
}

// A firmware volume of `length` bytes: the header with one block-map entry
// (two with header80), its content from offset HeaderLength, the rest 0xFF.
class VolumeBuilder {
 public:
  explicit VolumeBuilder(uint64_t length, Name fs = kOrdinaryFs) : length_(length), fs_(fs) {}

  VolumeBuilder& File(const FfsFile& f) { return Raw(MakeFile(f)); }
  // Bytes placed at the next 8-byte aligned position.
  VolumeBuilder& Raw(const Bytes& bytes) {
    content_.resize((content_.size() + 7) & ~size_t{7}, 0xFF);
    content_.insert(content_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  VolumeBuilder& Header80() {
    header80_ = true;
    return *this;
  }

  // The volume's bytes; `buildLength` bytes are produced (default: the
  // declared length), so a declared length can differ from the real one.
  Bytes Build(std::optional<size_t> buildLength = std::nullopt) const {
    const size_t headerLength = header80_ ? 80 : 72;
    const size_t total = buildLength ? *buildLength : static_cast<size_t>(length_);
    Bytes b(std::max(total, headerLength + content_.size()), 0xFF);
    std::fill(b.begin(), b.begin() + headerLength, 0);
    std::copy(fs_.begin(), fs_.end(), b.begin() + 16);
    testbytes::Put64(b, 32, length_);
    std::memcpy(&b[40], "_FVH", 4);
    testbytes::Put32(b, 44, 0x0004FEFF);  // attributes
    testbytes::Put16(b, 48, static_cast<uint16_t>(headerLength));
    b[55] = 2;                   // revision
    testbytes::Put32(b, 56, 1);  // one block of the whole length
    testbytes::Put32(b, 60, static_cast<uint32_t>(length_));
    if (header80_) {
      testbytes::Put32(b, 64, 1);  // a second block-map entry before the terminator
      testbytes::Put32(b, 68, 0x1000);
    }
    FixVolumeChecksum(b, 0, headerLength);
    std::copy(content_.begin(), content_.end(), b.begin() + headerLength);
    b.resize(total);
    return b;
  }

 private:
  uint64_t length_;
  Name fs_;
  bool header80_ = false;
  Bytes content_;
};

}  // namespace testvolume
