// The first-occurrence byte search: where it finds a pattern, where it does
// not, that its word-at-a-time scan gives the answer of the plain scan, and
// that it never reads outside the data it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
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

// The search the fast scan must agree with: every start in turn.
std::optional<UINT32> PlainScan(const std::vector<UINT8>& data, const std::vector<UINT8>& pattern) {
  if (pattern.size() > data.size()) return std::nullopt;
  for (size_t start = 0; start + pattern.size() <= data.size(); ++start) {
    if (std::equal(pattern.begin(), pattern.end(), data.begin() + start)) {
      return static_cast<UINT32>(start);
    }
  }
  return std::nullopt;
}

// Bytes copied to the end of an allocation that starts Misalign bytes
// earlier: the data starts at every alignment, and a read past its last
// byte is caught by AddressSanitizer.
class PlacedBytes {
 public:
  PlacedBytes(const std::vector<UINT8>& bytes, size_t misalign)
      : storage_(new UINT8[misalign + bytes.size()]), size_(bytes.size()) {
    data_ = storage_.get() + misalign;
    std::memset(storage_.get(), 0xA5, misalign);
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  const UINT8* Data() const { return data_; }
  UINT32 Size() const { return static_cast<UINT32>(size_); }

 private:
  std::unique_ptr<UINT8[]> storage_;
  UINT8* data_;
  size_t size_;
};

std::optional<UINT32> Fast(const std::vector<UINT8>& data, const std::vector<UINT8>& pattern,
                           size_t misalign, SIGNATURE_STARTS starts = SignatureAllStarts) {
  PlacedBytes d(data, misalign);
  PlacedBytes p(pattern, (misalign * 3) % 8);
  UINT32 offset = 12345;
  const BOOLEAN found = FindSignatureIn(d.Data(), d.Size(), p.Data(), p.Size(), starts, &offset);
  if (!found) {
    EXPECT_EQ(offset, kNoOffset);
    return std::nullopt;
  }
  return offset;
}

std::vector<UINT8> Bytes(const std::string& s) {
  return std::vector<UINT8>(s.begin(), s.end());
}

// Shapes that exercise the word scan's edges, each tried at every data
// alignment and with the data cut to every length from the full one down:
// matches at the first and last possible positions, partial matches at
// the end, patterns of 1 to 40 bytes, lengths around the 8- and 32-byte
// steps.
TEST(FindSignatureTest, WordScanAgreesWithThePlainScan) {
  struct Shape {
    const char* name;
    std::vector<UINT8> data;
    std::vector<UINT8> pattern;
  };
  std::vector<Shape> shapes;
  for (size_t length = 1; length <= 40; ++length) {
    std::vector<UINT8> pattern(length);
    for (size_t i = 0; i < length; ++i) pattern[i] = static_cast<UINT8>('a' + i % 26);
    // The pattern at the last position of a buffer of 'x', and its prefix
    // alone at the very end (a partial match that the end cuts).
    std::vector<UINT8> atEnd(70, 'x');
    atEnd.insert(atEnd.end(), pattern.begin(), pattern.end());
    shapes.push_back({"pattern at the end", atEnd, pattern});
    std::vector<UINT8> cut(70, 'x');
    cut.insert(cut.end(), pattern.begin(), pattern.end() - 1);
    shapes.push_back({"cut by the end", cut, pattern});
    std::vector<UINT8> atStart = pattern;
    atStart.insert(atStart.end(), 45, 'x');
    shapes.push_back({"pattern at the start", atStart, pattern});
    // First and last bytes match everywhere, the middle nowhere.
    std::vector<UINT8> hollow(length, 'b');
    hollow.front() = hollow.back() = 'a';
    std::vector<UINT8> many;
    for (int i = 0; i < 12; ++i) many.insert(many.end(), {'a', 'a', 'c'});
    many.insert(many.end(), hollow.begin(), hollow.end());
    shapes.push_back({"first and last bytes everywhere", std::vector<UINT8>(80, 'a'), hollow});
    shapes.push_back({"after near misses", many, hollow});
  }
  // Bytes whose XOR with the pattern's is 0x01: an inexact zero-byte mask
  // would take them for a match.
  shapes.push_back({"neighbouring byte values", Bytes("@A@AA@AA@@A@A@AAA@@AA@AA@A@AA@AAB@AAAAA"),
                    Bytes("@AAB")});
  shapes.push_back({"zeros and ones", std::vector<UINT8>(50, 0x01), {0x00, 0x01}});
  shapes.push_back({"0xFF data", std::vector<UINT8>(77, 0xFF), {0xFF, 0xFF, 0xFE}});

  for (const Shape& shape : shapes) {
    for (size_t cut = 0; cut <= shape.data.size(); cut += (cut < 20 ? 1 : 7)) {
      const std::vector<UINT8> data(shape.data.begin(), shape.data.end() - cut);
      const std::optional<UINT32> expected = PlainScan(data, shape.pattern);
      for (size_t misalign = 0; misalign < 8; ++misalign) {
        SCOPED_TRACE(::testing::Message()
                     << shape.name << ", pattern " << shape.pattern.size() << " bytes, data "
                     << data.size() << " bytes, misalign " << misalign);
        ASSERT_EQ(Fast(data, shape.pattern, misalign), expected);
      }
    }
  }
}

// Random data over small alphabets, where partial matches are everywhere,
// with patterns taken from the data (so most of them occur) or made up.
TEST(FindSignatureTest, RandomCasesAgreeWithThePlainScan) {
  std::mt19937 random(8);
  const std::vector<std::vector<UINT8>> alphabets = {
      {'a', 'b'}, {0x40, 0x41, 0x42}, {0x00, 0x01, 0xFF}, {'a', 'b', 'c', 'd', 'e'}};
  for (int round = 0; round < 3000; ++round) {
    const std::vector<UINT8>& alphabet = alphabets[round % alphabets.size()];
    std::vector<UINT8> data(random() % 300);
    for (UINT8& b : data) b = alphabet[random() % alphabet.size()];
    std::vector<UINT8> pattern(1 + random() % 20);
    if (round % 2 == 0 && data.size() >= pattern.size()) {
      const size_t from = random() % (data.size() - pattern.size() + 1);
      std::copy(data.begin() + from, data.begin() + from + pattern.size(), pattern.begin());
    } else {
      for (UINT8& b : pattern) b = alphabet[random() % alphabet.size()];
    }
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_EQ(Fast(data, pattern, round % 8), PlainScan(data, pattern));
  }
}

// Data full of candidates that fail (the first and last bytes of the
// pattern everywhere) makes the scan continue position by position; the
// match behind them is still found, whether it lies in the block where
// that happens or far after it.
TEST(FindSignatureTest, MatchBehindManyFailedCandidatesIsFound) {
  const std::vector<UINT8> pattern = Bytes("aba");
  for (size_t at : {0u, 31u, 300u, 301u, 4093u}) {
    std::vector<UINT8> data(4096, 'a');
    std::copy(pattern.begin(), pattern.end(), data.begin() + at);
    SCOPED_TRACE(at);
    EXPECT_EQ(Fast(data, pattern, at % 8), std::optional<UINT32>(static_cast<UINT32>(at)));
  }
  // A repeated-byte pattern over the same byte matches at once; one whose
  // middle differs is not found, and the scan ends.
  const std::vector<UINT8> same(8192, 0xFF);
  EXPECT_EQ(Fast(same, std::vector<UINT8>(17, 0xFF), 3), std::optional<UINT32>(0));
  std::vector<UINT8> hollow(17, 0xFF);
  hollow[8] = 0x00;
  EXPECT_EQ(Fast(same, hollow, 5), std::nullopt);
}

// The launcher's rule: the last start position is not tried.
TEST(FindSignatureTest, LastStartCanBeLeftOut) {
  const std::vector<UINT8> pattern = Bytes("aba");
  struct Case {
    const char* what;
    std::string data;
    std::optional<UINT32> all;
    std::optional<UINT32> skipLast;
  } cases[] = {
      {"at the start", "abaxx", 0, 0},
      {"at an odd offset", "xabaxx", 1, 1},
      {"the first of two", "xxabaaba", 2, 2},
      {"overlapping candidates", "ababa", 0, 0},
      {"at the very end", "xxxxaba", 4, std::nullopt},
      {"one before the very end", "xxxabax", 3, 3},
      {"long data, at the very end", std::string(61, 'x') + "aba", 61, std::nullopt},
      {"long data, one before", std::string(60, 'x') + "abax", 60, 60},
      {"cut by the end", "xxxxab", std::nullopt, std::nullopt},
      {"data is the pattern", "aba", 0, std::nullopt},
      {"buffer shorter than the pattern", "ab", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Fast(Bytes(c.data), pattern, 0), c.all);
    EXPECT_EQ(Fast(Bytes(c.data), pattern, 0, SignatureSkipLastStart), c.skipLast);
  }
  // An empty pattern has start 0 only while that is not the last start.
  UINT32 offset = 0;
  EXPECT_TRUE(FindSignatureIn("ab", 2, "", 0, SignatureSkipLastStart, &offset));
  EXPECT_EQ(offset, 0u);
  EXPECT_FALSE(FindSignatureIn("", 0, "", 0, SignatureSkipLastStart, &offset));
  EXPECT_EQ(offset, kNoOffset);
}

}  // namespace
