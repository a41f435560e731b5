// The first-occurrence byte search: where it finds a pattern, where it does
// not, and that it never reads outside the data it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/find_signature.h"

namespace {

// Data and pattern live in buffers of exactly their size, so that a read
// past either end is caught by AddressSanitizer.
struct Buffer {
  explicit Buffer(const std::string& s) : bytes(s.begin(), s.end()) {}
  const VOID* Data() const { return bytes.empty() ? nullptr : bytes.data(); }
  UINT32 Size() const { return static_cast<UINT32>(bytes.size()); }
  std::vector<UINT8> bytes;
};

constexpr UINT32 kNoOffset = 0xFFFFFFFF;

TEST(FindSignatureTest, FindsTheFirstMatchOrReportsNone) {
  struct Case {
    const char* name;
    std::string data;
    std::string pattern;
    bool found;
    UINT32 offset;
  };
  const Case cases[] = {
      {"at the start", "$BVDT....", "$BVDT", true, 0},
      {"in the middle", "..$BVDT..", "$BVDT", true, 2},
      {"in the last bytes", "......$BVDT", "$BVDT", true, 6},
      {"data is the pattern", "$BVDT", "$BVDT", true, 0},
      {"first of two", "x$BVDTyy$BVDT", "$BVDT", true, 1},
      {"after a partial match", "aaab", "aab", true, 1},
      {"partial match at the end only", "xxxx$BV", "$BVDT", false, kNoOffset},
      {"absent", "abcdefgh", "xyz", false, kNoOffset},
      {"data shorter than the pattern", "$BVD", "$BVDT", false, kNoOffset},
      {"empty data", "", "$", false, kNoOffset},
      {"empty pattern", "abc", "", true, 0},
      {"empty pattern in empty data", "", "", true, 0},
      {"bytes with the high bit and zeros", std::string("\x00\xff\x00\xfe\x80", 5),
       std::string("\x00\xfe", 2), true, 2},
      {"sixth byte of a longer signature is not needed", "..$BVDT", "$BVDT$", false, kNoOffset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer data(c.data);
    Buffer pattern(c.pattern);
    UINT32 offset = 12345;
    EXPECT_EQ(FindSignature(data.Data(), data.Size(), pattern.Data(), pattern.Size(), &offset),
              c.found ? TRUE : FALSE);
    EXPECT_EQ(offset, c.offset);
    // Without an offset to report the answer is the same.
    EXPECT_EQ(FindSignature(data.Data(), data.Size(), pattern.Data(), pattern.Size(), nullptr),
              c.found ? TRUE : FALSE);
  }
}

TEST(FindSignatureTest, LengthIsBoundedByDataLength) {
  // The match lies behind the length the caller gives: not found.
  const std::string text = "0123456789$SIG";
  UINT32 offset = 0;
  EXPECT_FALSE(FindSignature(text.data(), 12, "$SIG", 4, &offset));
  EXPECT_EQ(offset, kNoOffset);
  EXPECT_TRUE(FindSignature(text.data(), 14, "$SIG", 4, &offset));
  EXPECT_EQ(offset, 10u);
}

TEST(FindSignatureTest, NullBuffersFindNothing) {
  UINT32 offset = 0;
  EXPECT_FALSE(FindSignature(nullptr, 16, "ab", 2, &offset));
  EXPECT_EQ(offset, kNoOffset);
  EXPECT_FALSE(FindSignature("abcd", 4, nullptr, 2, &offset));
  EXPECT_EQ(offset, kNoOffset);
}

TEST(FindSignatureTest, VariantReportsThePatternLength) {
  const std::string data = "....$_PEMBRO_DRV_IMG....";
  const std::string tag = "$_PEMBRO_DRV_IMG";
  UINT32 offset = 0;
  UINT32 length = 99;
  EXPECT_TRUE(FindSignatureEx(data.data(), static_cast<UINT32>(data.size()), tag.data(),
                              static_cast<UINT32>(tag.size()), &offset, &length));
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(length, 16u);

  EXPECT_FALSE(FindSignatureEx(data.data(), 10, tag.data(), static_cast<UINT32>(tag.size()),
                               &offset, &length));
  EXPECT_EQ(offset, kNoOffset);
  EXPECT_EQ(length, 0u);
  // Both out-parameters are optional.
  EXPECT_TRUE(FindSignatureEx(data.data(), static_cast<UINT32>(data.size()), tag.data(),
                              static_cast<UINT32>(tag.size()), nullptr, nullptr));
}

}  // namespace
