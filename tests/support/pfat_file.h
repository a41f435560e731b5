// A small generator of PFAT update files for the tests: the data blocks
// from offset 0, the header with its records, the certificate with its
// records and the file's checksum. Each certificate record starts with the
// byte sum of its header record and data block, which the virtual firmware
// takes for a good signature.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/test_bytes.h"

namespace pfatfile {

using testbytes::Bytes;
using testbytes::Put32;

inline uint32_t Sum32(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

struct PfatLayout {
  uint32_t blocks = 4;
  uint32_t blockSize = 0x10000;
  uint32_t headerSize = 0x40;
  uint32_t certificateSize = 0x100;
};

struct PfatFile {
  Bytes bytes;
  uint32_t headerOffset = 0;
  uint32_t certificateOffset = 0;
  PfatLayout layout;

  Bytes Block(uint32_t i) const {
    const auto* at = bytes.data() + static_cast<size_t>(i) * layout.blockSize;
    return Bytes(at, at + layout.blockSize);
  }
  size_t HeaderRecord(uint32_t i) const { return headerOffset + 32 + i * layout.headerSize; }
  size_t CertificateRecord(uint32_t i) const {
    return certificateOffset + 32 + i * layout.certificateSize;
  }
  void SetChecksum() {
    Put32(bytes, certificateOffset + 20, 0);
    Put32(bytes, certificateOffset + 20, Sum32(bytes.data(), bytes.size()));
  }
};

// The data blocks are `data` when given (blocks x blockSize bytes), else a
// pattern.
inline PfatFile MakePfatFile(const PfatLayout& l = {}, const Bytes* data = nullptr) {
  PfatFile f;
  f.layout = l;
  f.headerOffset = l.blocks * l.blockSize;
  f.certificateOffset = f.headerOffset + 32 + l.blocks * l.headerSize;
  f.bytes.assign(f.certificateOffset + 32 + size_t{l.blocks} * l.certificateSize, 0);
  Bytes& b = f.bytes;
  if (data != nullptr && data->size() == f.headerOffset) {
    std::memcpy(b.data(), data->data(), f.headerOffset);
  } else {
    for (size_t i = 0; i < f.headerOffset; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 16) * 29);
  }
  std::memcpy(b.data() + f.headerOffset, "$PFATHDR", 8);
  Put32(b, f.headerOffset + 12, l.blocks);
  Put32(b, f.headerOffset + 16, l.headerSize);
  Put32(b, f.headerOffset + 20, l.blockSize);
  std::memcpy(b.data() + f.certificateOffset, "$PFATCER", 8);
  Put32(b, f.certificateOffset + 16, l.certificateSize);
  for (uint32_t i = 0; i < l.blocks; ++i) {
    std::memset(b.data() + f.HeaderRecord(i), 0xA0 + i, l.headerSize);
    std::memset(b.data() + f.CertificateRecord(i), 0xC0 + i, l.certificateSize);
    if (l.certificateSize >= 4) {
      const uint32_t sum = Sum32(b.data() + f.HeaderRecord(i), l.headerSize) +
                           Sum32(b.data() + size_t{i} * l.blockSize, l.blockSize);
      Put32(b, f.CertificateRecord(i), sum);
    }
  }
  f.SetChecksum();
  return f;
}

}  // namespace pfatfile
