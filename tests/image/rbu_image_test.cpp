// RBU images: the checksum against zlib's CRC-32, where the BIOS data lies
// for each header layout, the two kinds and their flag, the two checksums
// and what a change to each part of an image does, and the refusal of
// headers and sizes that would put the checksums outside the buffer. The
// test images are built with zlib's checksum, so they do not rely on the
// code under test, and sit in heap buffers of exactly their size, so
// AddressSanitizer stops any read past them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/log.h"
#include "image/rbu_image.h"
#include "sim/uefi/console_out.h"
#include "tests/support/driver_state_fixture.h"
#include "tests/support/test_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testbytes::Get32;
using testbytes::Put16;
using testbytes::Put32;

// The usual CRC-32 (zlib's), whose complement the RBU checksum is.
uint32_t ZlibCrc(const uint8_t* data, size_t length) {
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(length)));
}

Bytes Pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// An RBU image: header of length H (signature, H, filler), an optional BIS
// header of length B, Data bytes, the two checksums directly behind the
// data and Trailing bytes after them.
struct RbuShape {
  uint8_t header = 16;
  std::optional<uint16_t> bis;
  size_t data = kRbuDataBlockBytes;
  size_t trailing = 0;
};
struct RbuImage {
  Bytes bytes;
  size_t dataOffset;
  size_t end;  // where the checksums are
};
RbuImage MakeRbu(const RbuShape& s) {
  const size_t bis = s.bis ? *s.bis : 0;
  const size_t offset = s.header + bis;
  const size_t end = offset + s.data;
  Bytes b = Pattern(end + 8 + s.trailing, static_cast<uint32_t>(s.data + bis));
  std::memcpy(b.data(), "$RBU", 4);
  b[4] = s.header;
  if (s.bis) {
    std::memcpy(b.data() + s.header, "$BIS", 4);
    Put16(b, s.header + 4, *s.bis);
  }
  Put32(b, end, ~ZlibCrc(b.data() + s.header, end - s.header));
  Put32(b, end + 4, ~ZlibCrc(b.data(), end + 4));
  return {b, offset, end};
}

class RbuImageTest : public DriverStateTest {
 protected:
  void SetUp() override {
    DriverStateTest::SetUp();
    SetEnableDbgLog(4);
  }
  std::string Log() { return Exists("TarvexFlash.Log") ? Read("TarvexFlash.Log") : ""; }
  std::string Console() { return Bed().conOut().TranscriptText(); }

  struct Info {
    BOOLEAN result;
    UINT32 offset;
    UINT32 size;
  };
  static Info InfoOf(const Bytes& b) {
    Info i{FALSE, 0xDEAD, 0xBEEF};
    i.result = GetRbuImageInfo(b.data(), static_cast<UINT32>(b.size()), &i.offset, &i.size);
    return i;
  }
  static BOOLEAN Verify(const Bytes& b) {
    return VerifyRbuImage(b.data(), static_cast<UINT32>(b.size()));
  }
};

TEST_F(RbuImageTest, ChecksumIsTheComplementOfTheUsualCrc32) {
  struct Case {
    std::string text;
    UINT32 crc;
  };
  const Case cases[] = {
      {"abc", 0xCADBBE3D},
      {"123456789", 0x340BC6D9},  // the usual check value 0xCBF43926, complemented
      {std::string(1, '\0'), 0x2DFD1072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UINT32 crc = 0;
    ASSERT_TRUE(RbuCrc32(reinterpret_cast<const UINT8*>(c.text.data()),
                         static_cast<UINT32>(c.text.size()), &crc));
    EXPECT_EQ(crc, c.crc);
  }
  // Random data of many lengths, and one large block.
  const Bytes data = Pattern(0x100000, 7);
  for (size_t length : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{255},
                        size_t{256}, size_t{1000}, size_t{4097}, data.size()}) {
    SCOPED_TRACE(length);
    UINT32 crc = 0;
    ASSERT_TRUE(RbuCrc32(data.data(), static_cast<UINT32>(length), &crc));
    EXPECT_EQ(crc, ~ZlibCrc(data.data(), length));
  }
}

TEST_F(RbuImageTest, ChecksumRefusesMissingArguments) {
  const UINT8 byte = 'a';
  UINT32 crc = 0x12345678;
  EXPECT_FALSE(RbuCrc32(nullptr, 1, &crc));
  EXPECT_FALSE(RbuCrc32(&byte, 0, &crc));
  EXPECT_EQ(crc, 0x12345678u) << "untouched";
  EXPECT_FALSE(RbuCrc32(&byte, 1, nullptr));
}

TEST_F(RbuImageTest, DataLiesBehindTheHeadersAndIsWholeBlocks) {
  struct Case {
    const char* name;
    RbuShape shape;
    UINT32 offset;
    UINT32 size;
    bool trimmed;
  };
  const Case cases[] = {
      {"header 16, 8 MiB of data", {16, std::nullopt, 0x800000, 0}, 16, 0x800000, false},
      {"0x100 bytes more: second kind", {16, std::nullopt, 0x800000, 0x100}, 16, 0x800000, true},
      {"BIS header of 0x20", {16, 0x20, 0x80000, 0}, 0x30, 0x80000, false},
      {"BIS header and the second kind", {16, 0x20, 0x100000, 0x7FFFF}, 0x30, 0x100000, true},
      {"longest RBU and BIS headers", {255, 0xFFFF, 0x80000, 0}, 255 + 0xFFFF, 0x80000, false},
      {"one block", {5, std::nullopt, 0x80000, 0}, 5, 0x80000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RbuImage image = MakeRbu(c.shape);
    const Info info = InfoOf(image.bytes);
    EXPECT_TRUE(info.result);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.size, c.size);
    EXPECT_TRUE(IsRbuImage());
    EXPECT_EQ(IsRbuImageTrimmed(), c.trimmed ? TRUE : FALSE);
    EXPECT_EQ(m_bRbuImageTrimmed, IsRbuImageTrimmed());
    // The checksums are read directly behind the (rounded) data.
    EXPECT_TRUE(Verify(image.bytes));
    EXPECT_NE(Log().find("<=== VerifyRbuImage (Verify OK)\n"), std::string::npos) << Log();
  }
}

// The checksums of the second kind are behind the rounded data, not at the
// end of the file: an image with them at the end fails.
TEST_F(RbuImageTest, SecondKindWithChecksumsAtTheFileEndFails) {
  RbuImage image = MakeRbu({16, std::nullopt, 0x80000, 0});
  Bytes moved(image.bytes.begin(), image.bytes.begin() + image.end);
  const Bytes filler = Pattern(0x100, 99);
  moved.insert(moved.end(), filler.begin(), filler.end());
  moved.insert(moved.end(), image.bytes.begin() + image.end, image.bytes.end());
  EXPECT_FALSE(Verify(moved));
  EXPECT_TRUE(IsRbuImageTrimmed());
  EXPECT_EQ(Console(), "RBU image checksum fail!\r\n");
}

TEST_F(RbuImageTest, FlagsFollowTheLastInput) {
  const Bytes trimmed = MakeRbu({16, std::nullopt, 0x80000, 0x10}).bytes;
  const Bytes whole = MakeRbu({16, std::nullopt, 0x80000, 0}).bytes;
  const Bytes plain = Pattern(0x1000, 3);
  struct Step {
    const Bytes* input;
    BOOLEAN rbu;
    BOOLEAN trimmed;
  };
  const Step steps[] = {
      {&trimmed, TRUE, TRUE},
      {&whole, TRUE, FALSE},  // a trimmed image before does not leave its flag
      {&trimmed, TRUE, TRUE},
      {&plain, FALSE, FALSE},
  };
  for (const Step& s : steps) {
    InfoOf(*s.input);
    EXPECT_EQ(IsRbuImage(), s.rbu);
    EXPECT_EQ(IsRbuImageTrimmed(), s.trimmed);
  }
}

TEST_F(RbuImageTest, InputThatIsNoRbuImagePasses) {
  const Bytes plain = Pattern(0x2000, 5);
  const Bytes nearMiss = {'$', 'R', 'B', 'V', 16, 0, 0, 0, 0, 0, 0, 0};
  const Bytes shortSignature = {'$', 'R', 'B'};
  for (const Bytes* b : {&plain, &nearMiss, &shortSignature}) {
    const Info info = InfoOf(*b);
    EXPECT_FALSE(info.result);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_EQ(info.size, b->size());
    EXPECT_FALSE(IsRbuImage());
    EXPECT_TRUE(Verify(*b));
  }
  EXPECT_TRUE(VerifyRbuImage(nullptr, 0));
  EXPECT_EQ(Console(), "");
  const std::string log = Log();
  size_t n = 0;
  for (size_t at = log.find("<=== VerifyRbuImage (Not HDR BIOS)\n"); at != std::string::npos;
       at = log.find("<=== VerifyRbuImage (Not HDR BIOS)\n", at + 1))
    ++n;
  EXPECT_EQ(n, 4u) << log;
}

// Which checksum a change to one part of a BIS-headed image breaks. The
// image checksum is tested first and covers everything but itself; the
// BIOS checksum covers the BIS header and the data, not the RBU header.
TEST_F(RbuImageTest, ChangesFailTheChecksumThatCoversThem) {
  struct Case {
    const char* name;
    size_t at;            // the byte changed
    bool fixImageCrc;     // recompute the image checksum after the change
    const char* console;  // "" when the image still verifies
  };
  const RbuImage base = MakeRbu({16, 0x20, 0x80000, 0});
  const size_t data = base.dataOffset, end = base.end;
  const Case cases[] = {
      {"a data byte", data + 0x1234, false, "RBU image checksum fail!\r\n"},
      {"a data byte, image checksum fixed", data + 0x1234, true, "RBU BIOS checksum fail!\r\n"},
      {"the last data byte, image checksum fixed", end - 1, true, "RBU BIOS checksum fail!\r\n"},
      {"a BIS header byte, image checksum fixed", 16 + 0x10, true, "RBU BIOS checksum fail!\r\n"},
      {"only the BIOS checksum", end, false, "RBU image checksum fail!\r\n"},
      {"only the image checksum", end + 4, false, "RBU image checksum fail!\r\n"},
      {"an RBU header byte, image checksum fixed", 10, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = base.bytes;
    b[c.at] ^= 0x5A;
    if (c.fixImageCrc) Put32(b, end + 4, ~ZlibCrc(b.data(), end + 4));
    Bed().conOut().ClearTranscript();
    const bool ok = std::string(c.console).empty();
    EXPECT_EQ(Verify(b), ok ? TRUE : FALSE);
    EXPECT_EQ(Console(), c.console);
    if (!ok) {
      EXPECT_NE(Log().find("<=== VerifyRbuImage (Checksum fail)\n"), std::string::npos);
    }
  }
}

// Headers and sizes that would put the checksums (or a header field)
// outside the buffer, or leave no whole block of data: refused, nothing of
// the buffer used.
TEST_F(RbuImageTest, HeadersThatPointPastTheBufferAreRefused) {
  auto rbu = [](size_t size, uint8_t header) {
    Bytes b = Pattern(size, static_cast<uint32_t>(size));
    std::memcpy(b.data(), "$RBU", std::min<size_t>(size, 4));
    if (size > 4) b[4] = header;
    return b;
  };
  auto withBis = [&](size_t size, uint8_t header, size_t bisBytes, uint16_t length) {
    Bytes b = rbu(size, header);
    const uint8_t bis[6] = {'$', 'B', 'I', 'S', uint8_t(length), uint8_t(length >> 8)};
    std::memcpy(b.data() + header, bis, bisBytes);
    return b;
  };
  struct Case {
    const char* name;
    Bytes image;
  };
  const Case cases[] = {
      {"signature only", rbu(4, 0)},
      {"header longer than the buffer", rbu(200, 255)},
      {"no room for the checksums behind the header", rbu(16 + 7, 16)},
      {"no data at all", rbu(16 + 8, 16)},
      {"less than one block of data", rbu(16 + 0x7FFFF + 8, 16)},
      {"BIS signature in the last bytes, no length", withBis(16 + 4, 16, 4, 0)},
      {"BIS length cut", withBis(16 + 5, 16, 5, 0x20)},
      {"BIS length past the buffer", withBis(0x1000, 16, 6, 0xFFFF)},
      {"BIS length leaving no room for the checksums", withBis(16 + 0x20 + 7, 16, 6, 0x20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid image first, so the flags show that the refusal clears them.
    InfoOf(MakeRbu({16, std::nullopt, 0x80000, 1}).bytes);
    const Info info = InfoOf(c.image);
    EXPECT_FALSE(info.result);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_EQ(info.size, 0u) << "nothing of it is data";
    EXPECT_FALSE(IsRbuImage());
    EXPECT_FALSE(IsRbuImageTrimmed());
    Bed().conOut().ClearTranscript();
    EXPECT_FALSE(Verify(c.image));
    EXPECT_EQ(Console(), "RBU image header fail!\r\n");
    EXPECT_NE(Log().find("<=== VerifyRbuImage (Bad header)\n"), std::string::npos);
  }
}

TEST_F(RbuImageTest, OutputsAreOptional) {
  const Bytes image = MakeRbu({16, std::nullopt, 0x80000, 0}).bytes;
  EXPECT_TRUE(GetRbuImageInfo(image.data(), static_cast<UINT32>(image.size()), nullptr, nullptr));
  EXPECT_TRUE(IsRbuImage());
}

}  // namespace
