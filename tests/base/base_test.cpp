// The base layer's helpers: byte order, byte fill/copy/compare, strings,
// hex digits, GUIDs, run-time signatures and the pool helpers. Buffers are
// allocated to exactly their size, so a read or write past one is caught
// by AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/guid.h"
#include "base/hex.h"
#include "base/pool.h"
#include "base/signature.h"
#include "base/strings.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"

namespace {

std::unique_ptr<UINT8[]> Exact(const std::vector<UINT8>& bytes) {
  std::unique_ptr<UINT8[]> out(new UINT8[bytes.size()]);
  if (!bytes.empty()) std::memcpy(out.get(), bytes.data(), bytes.size());
  return out;
}

TEST(ByteOrderTest, ReadsAndWritesLittleEndianAtAnyPosition) {
  const std::vector<UINT8> bytes = {0xEE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF};
  // Reads from an odd position, each exactly as wide as it says.
  auto exact2 = Exact({bytes.begin() + 1, bytes.begin() + 3});
  auto exact3 = Exact({bytes.begin() + 1, bytes.begin() + 4});
  auto exact4 = Exact({bytes.begin() + 1, bytes.begin() + 5});
  auto exact8 = Exact({bytes.begin() + 1, bytes.begin() + 9});
  EXPECT_EQ(ReadLe16(exact2.get()), 0x2301u);
  EXPECT_EQ(ReadLe24(exact3.get()), 0x452301u);
  EXPECT_EQ(ReadLe32(exact4.get()), 0x67452301u);
  EXPECT_EQ(ReadLe64(exact8.get()), 0xEFCDAB8967452301ull);
  EXPECT_EQ(ReadLe32(bytes.data() + 6), 0xFFEFCDABu);  // high bit set: no sign extension

  std::vector<UINT8> out(11, 0x5A);
  WriteLe16(out.data() + 1, 0xBEEF);
  WriteLe32(out.data() + 3, 0x12345678);
  EXPECT_EQ(out,
            (std::vector<UINT8>{0x5A, 0xEF, 0xBE, 0x78, 0x56, 0x34, 0x12, 0x5A, 0x5A, 0x5A, 0x5A}));
  WriteLe64(out.data() + 3, 0x0102030405060708ull);
  EXPECT_EQ(out,
            (std::vector<UINT8>{0x5A, 0xEF, 0xBE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

// Every length around the word and block steps, at every alignment; a
// difference in any single byte, the first and the last among them.
TEST(BytesTest, EqualFindsADifferenceInAnyByte) {
  for (size_t length = 0; length <= 70; ++length) {
    for (size_t misalign = 0; misalign < 8; ++misalign) {
      std::vector<UINT8> pattern(misalign + length);
      for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<UINT8>(i * 7 + 1);
      auto a = Exact(pattern);
      auto b = Exact(pattern);
      const UINT8* pa = a.get() + misalign;
      UINT8* pb = b.get() + misalign;
      SCOPED_TRACE(::testing::Message() << "length " << length << ", misalign " << misalign);
      ASSERT_TRUE(BytesEqual(pa, pb, length));
      for (size_t at = 0; at < length; ++at) {
        pb[at] ^= 0x80;
        ASSERT_FALSE(BytesEqual(pa, pb, length)) << "difference at " << at;
        // Only the bytes asked for count.
        ASSERT_TRUE(BytesEqual(pa, pb, at));
        pb[at] ^= 0x80;
      }
    }
  }
  EXPECT_TRUE(BytesEqual(nullptr, nullptr, 0));
  EXPECT_TRUE(BytesEqual(nullptr, "a", 0));
  EXPECT_FALSE(BytesEqual(nullptr, "a", 1));
  EXPECT_FALSE(BytesEqual("a", nullptr, 1));
}

TEST(BytesTest, FillAndCopyTouchExactlyTheirBytes) {
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t misalign = 0; misalign < 8; ++misalign) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", misalign " << misalign);
      // A guard byte on each side shows a write outside the range.
      std::vector<UINT8> buffer(misalign + length + 1, 0x11);
      UINT8* target = buffer.data() + misalign;
      FillBytes(target, length, 0xC3);
      ZeroBytes(target, length / 2);
      std::vector<UINT8> expected(buffer.size(), 0x11);
      for (size_t i = 0; i < length; ++i) expected[misalign + i] = i < length / 2 ? 0x00 : 0xC3;
      ASSERT_EQ(buffer, expected);

      std::vector<UINT8> source(length);
      for (size_t i = 0; i < length; ++i) source[i] = static_cast<UINT8>(0xF0 - i);
      auto exactSource = Exact(source);
      CopyBytes(target, exactSource.get(), length);
      std::copy(source.begin(), source.end(), expected.begin() + misalign);
      ASSERT_EQ(buffer, expected);
    }
  }
  // NULL on either side does nothing.
  UINT8 byte = 7;
  ZeroBytes(nullptr, 4);
  CopyBytes(nullptr, &byte, 1);
  CopyBytes(&byte, nullptr, 1);
  EXPECT_EQ(byte, 7);
}

TEST(StringsTest, LengthsStopAtTheTerminatorOrTheBound) {
  const CHAR8 narrow[] = {'a', 'b', 'c', 0, 'd'};
  const CHAR16 wide[] = {'a', 0x100, 'c', 'd', 0};
  EXPECT_EQ(StringLength(narrow), 3u);
  EXPECT_EQ(StringLength(wide), 4u);
  EXPECT_EQ(StringLength(static_cast<const CHAR8*>(nullptr)), 0u);
  EXPECT_EQ(StringLength(static_cast<const CHAR16*>(nullptr)), 0u);
  // A window without a terminator, allocated to exactly its size.
  std::unique_ptr<CHAR16[]> window(new CHAR16[3]{'x', 'y', 'z'});
  EXPECT_EQ(StringLengthBounded(window.get(), 3), 3u);
  EXPECT_EQ(StringLengthBounded(window.get(), 2), 2u);
  EXPECT_EQ(StringLengthBounded(narrow, 10), 3u);
  EXPECT_EQ(StringLengthBounded(narrow, 0), 0u);
}

TEST(StringsTest, CompareOrdersByCharacterValue) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1},
      {"abc", "ab", 1},  {"", "", 0},        {"", "a", -1},     {"\xff", "a", 1},
  };
  auto Sign = [](INTN v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
    const auto* a = reinterpret_cast<const CHAR8*>(c.a);
    const auto* b = reinterpret_cast<const CHAR8*>(c.b);
    std::vector<CHAR16> wa(a, a + std::strlen(c.a) + 1);
    std::vector<CHAR16> wb(b, b + std::strlen(c.b) + 1);
    EXPECT_EQ(Sign(StringCompare(a, b)), c.sign);
    EXPECT_EQ(Sign(StringCompare(wa.data(), wb.data())), c.sign);
    EXPECT_EQ(StringEqual(a, b), c.sign == 0 ? TRUE : FALSE);
    EXPECT_EQ(StringEqual(wa.data(), wb.data()), c.sign == 0 ? TRUE : FALSE);
  }
  // The bound: only the first Limit characters count, and no more are read.
  std::unique_ptr<CHAR8[]> x(new CHAR8[2]{'a', 'b'});
  std::unique_ptr<CHAR8[]> y(new CHAR8[2]{'a', 'c'});
  EXPECT_EQ(StringCompareBounded(x.get(), y.get(), 1), 0);
  EXPECT_LT(StringCompareBounded(x.get(), y.get(), 2), 0);
  EXPECT_EQ(StringCompare(static_cast<const CHAR16*>(nullptr), WSTR("")), 0);
  EXPECT_LT(StringCompare(static_cast<const CHAR16*>(nullptr), WSTR("a")), 0);
}

TEST(StringsTest, CopyTerminatesAndSaysWhetherTheTextFit) {
  struct Case {
    const char* text;
    size_t capacity;
    bool fits;
    const char* result;
  } cases[] = {
      {"abc", 4, true, "abc"}, {"abc", 10, true, "abc"}, {"abcd", 4, false, "abc"},
      {"abc", 1, false, ""},   {"", 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" into " << c.capacity);
    std::unique_ptr<CHAR8[]> out(new CHAR8[c.capacity]);
    std::memset(out.get(), 'Z', c.capacity);
    EXPECT_EQ(StringCopy(out.get(), c.capacity, reinterpret_cast<const CHAR8*>(c.text)),
              c.fits ? TRUE : FALSE);
    EXPECT_STREQ(reinterpret_cast<const char*>(out.get()), c.result);

    std::unique_ptr<CHAR16[]> wide(new CHAR16[c.capacity]);
    std::vector<CHAR16> text(c.text, c.text + std::strlen(c.text) + 1);
    EXPECT_EQ(StringCopy(wide.get(), c.capacity, text.data()), c.fits ? TRUE : FALSE);
    EXPECT_EQ(StringLength(wide.get()), std::strlen(c.result));
  }
  CHAR8 untouched = 'Z';
  EXPECT_FALSE(StringCopy(&untouched, 0, reinterpret_cast<const CHAR8*>("a")));
  EXPECT_EQ(untouched, 'Z');
}

TEST(GuidTest, EqualOnlyWhenAllSixteenBytesAre) {
  const EFI_GUID a = {0x530D4469, 0x5683, 0x4EAD, {0xAF, 0x79, 0x54, 0xD1, 0x88, 0x2B, 0x8A, 0x35}};
  EXPECT_TRUE(GuidEqual(&a, &a));
  for (size_t at = 0; at < sizeof(EFI_GUID); ++at) {
    EFI_GUID b = a;
    reinterpret_cast<UINT8*>(&b)[at] ^= 1;
    EXPECT_FALSE(GuidEqual(&a, &b)) << "byte " << at;
  }
  EXPECT_FALSE(GuidEqual(&a, nullptr));
  EXPECT_FALSE(GuidEqual(nullptr, nullptr));
}

TEST(SignatureTest, EachHashBecomesADollarAndNothingElseChanges) {
  const UINT8 templateBytes[] = {'#', 'V', 'E', 'R', 0x04, 0x00, '#', 0xFF, '$', '#'};
  UINT8 out[sizeof(templateBytes) + 1];
  std::memset(out, 0x77, sizeof(out));
  BuildSignature(out, templateBytes, sizeof(templateBytes));
  const UINT8 expected[] = {'$', 'V', 'E', 'R', 0x04, 0x00, '$', 0xFF, '$', '$', 0x77};
  EXPECT_EQ(std::memcmp(out, expected, sizeof(expected)), 0);
}

class PoolTest : public TestBedTest {};

TEST_F(PoolTest, ZeroedPoolIsZeroAndOfTheTypeAsked) {
  const size_t before = Bed().memory().LivePoolBlocks();
  EFI_STATUS status = EFI_NOT_READY;
  auto* buffer = static_cast<UINT8*>(
      AllocateZeroedPool(Bed().BootServices(), EfiRuntimeServicesData, 300, &status));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(status, EFI_SUCCESS);
  // Fresh pool of the test bed is not zero: the helper cleared it.
  EXPECT_EQ(std::vector<UINT8>(buffer, buffer + 300), std::vector<UINT8>(300, 0));
  EXPECT_EQ(Bed().memory().PoolType(buffer), EfiRuntimeServicesData);
  FreePoolIfSet(Bed().BootServices(), buffer);
  FreePoolIfSet(Bed().BootServices(), nullptr);
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), before);
}

// A boot-services table whose AllocatePool answers as a firmware might.
EFI_STATUS gAnswer = EFI_SUCCESS;
EFI_STATUS EFIAPI AnswerWithoutBuffer(EFI_MEMORY_TYPE, UINTN, VOID** Buffer) {
  *Buffer = nullptr;
  return gAnswer;
}

TEST(PoolFailureTest, EveryFailureIsNullWithItsStatus) {
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(AllocateZeroedPool(nullptr, EfiBootServicesData, 8, &status), nullptr);
  EXPECT_EQ(status, EFI_NOT_READY);

  EFI_BOOT_SERVICES services{};
  services.AllocatePool = AnswerWithoutBuffer;
  gAnswer = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(AllocateZeroedPool(&services, EfiBootServicesData, 8, &status), nullptr);
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  // Success without a buffer is no success.
  gAnswer = EFI_SUCCESS;
  EXPECT_EQ(AllocateZeroedPool(&services, EfiBootServicesData, 8, &status), nullptr);
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocateZeroedPool(&services, EfiBootServicesData, 8), nullptr);
  // No services: nothing is freed, nothing crashes.
  UINT8 notPool = 0;
  FreePoolIfSet(nullptr, &notPool);
}

TEST(HexTest, ReadsOneToEightDigitsAndNothingElse) {
  struct Case {
    std::u16string text;
    bool ok;
    UINT32 value;
  };
  const Case cases[] = {
      {u"0", true, 0},
      {u"fF", true, 0xFF},
      {u"12345678", true, 0x12345678},
      {u"FFFFFFFF", true, 0xFFFFFFFF},
      {u"00000000A", false, 0},
      {u"", false, 0},
      {u"0x1", false, 0},
      {u"1 ", false, 0},
      {u"-1", false, 0},
      {u"g", false, 0},
      {u"@", false, 0},
      {u"`", false, 0},
      {u"/", false, 0},
      {u":", false, 0},
      {u"G", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    UINT32 value = 0xDEADBEEF;
    const bool ok =
        ReadHex32(reinterpret_cast<const CHAR16*>(c.text.data()), c.text.size(), &value) == TRUE;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 0xDEADBEEF) << "untouched on failure";
  }
  // The length bounds the read: digits beyond it are not looked at.
  const std::u16string text = u"12zz";
  UINT32 value = 0;
  EXPECT_TRUE(ReadHex32(reinterpret_cast<const CHAR16*>(text.data()), 2, &value));
  EXPECT_EQ(value, 0x12u);
}

}  // namespace
