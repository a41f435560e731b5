// Tests of the bounded formatter: every directive in wide and narrow form,
// the C rules for integers (checked against the host's snprintf), the
// output bound, and the inputs that must not crash or over-read.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/format.h"

namespace {

std::u16string Widen(const std::string& Text) {
  std::u16string Wide;
  for (unsigned char Ch : Text) Wide.push_back(Ch);
  return Wide;
}

// Test output is ASCII; anything else is shown as '?' so a mismatch reads.
std::string ToAscii(const std::u16string& Text) {
  std::string Out;
  for (char16_t Ch : Text) Out.push_back(Ch < 0x80 ? static_cast<char>(Ch) : '?');
  return Out;
}

constexpr UINTN kBufferSize = 256;

// The result of one format in both forms: FormatW with the format widened,
// FormatA with it as it is; the same arguments for both.
struct Formatted {
  std::string Format;
  std::string Wide;
  std::string Narrow;
  UINTN WideCount;
  UINTN NarrowCount;
};

template <typename... Args>
Formatted Both(const std::string& Format, Args... Arguments) {
  std::u16string WideFormat = Widen(Format);
  CHAR16 WideBuffer[kBufferSize];
  CHAR8 NarrowBuffer[kBufferSize];
  Formatted Result;
  Result.Format = Format;
  Result.WideCount = FormatW(WideBuffer, kBufferSize,
                             reinterpret_cast<const CHAR16*>(WideFormat.c_str()), Arguments...);
  Result.NarrowCount = FormatA(NarrowBuffer, kBufferSize,
                               reinterpret_cast<const CHAR8*>(Format.c_str()), Arguments...);
  Result.Wide = ToAscii(std::u16string(reinterpret_cast<const char16_t*>(WideBuffer)));
  Result.Narrow = reinterpret_cast<const char*>(NarrowBuffer);
  return Result;
}

struct Row {
  Formatted Result;
  std::string Expected;
};

void ExpectRows(const std::vector<Row>& Rows) {
  for (const Row& R : Rows) {
    SCOPED_TRACE("format \"" + R.Result.Format + "\"");
    EXPECT_EQ(R.Result.Wide, R.Expected);
    EXPECT_EQ(R.Result.Narrow, R.Expected);
    EXPECT_EQ(R.Result.WideCount, R.Expected.size());
    EXPECT_EQ(R.Result.NarrowCount, R.Expected.size());
  }
}

const CHAR16* W(const char16_t* Text) {
  return reinterpret_cast<const CHAR16*>(Text);
}
const CHAR8* A(const char* Text) {
  return reinterpret_cast<const CHAR8*>(Text);
}

// The status macros are plain int or unsigned long constants; %r reads an
// EFI_STATUS, so callers pass one.
constexpr EFI_STATUS kSuccess = EFI_SUCCESS;
constexpr EFI_STATUS kNotFound = EFI_NOT_FOUND;
constexpr EFI_STATUS kInvalidParameter = EFI_INVALID_PARAMETER;

// Integers follow C exactly, so the host's snprintf is the reference. Each
// format is tried with every value of its width class.
TEST(FormatIntegers, MatchTheCLibrary) {
  const char* IntFormats[] = {"%d",   "%i",     "%u",    "%x",     "%X",      "%5d",     "%-5d|",
                              "%05d", "%-05d|", "%+d",   "% d",    "%+5d",    "%+05d",   "% 05d",
                              "%.3d", "%.0d",   "%8.3d", "%08.3d", "%-8.3x|", "%02d",    "%04d",
                              "%3d",  "%6d",    "%08x",  "%8x",    "%2x",     "%02x",    "%04x",
                              "%02X", "%1d",    "%.10u", "%hd",    "%hu",     "%hx",     "%hhd",
                              "%hhu", "%hhx",   "%+u",   "% x",    "%0x",     "%-0+ 7d|"};
  const int IntValues[] = {0,    1,     -1,    7,          42,      -42,    255,
                           4096, 65535, 65536, 0x1234abcd, INT_MAX, INT_MIN};
  for (const char* Format : IntFormats) {
    for (int Value : IntValues) {
      char Expected[kBufferSize];
      snprintf(Expected, sizeof(Expected), Format, Value);
      Formatted Result = Both(Format, Value);
      SCOPED_TRACE(std::string("format \"") + Format + "\" value " + std::to_string(Value));
      EXPECT_EQ(Result.Wide, Expected);
      EXPECT_EQ(Result.Narrow, Expected);
      EXPECT_EQ(Result.NarrowCount, strlen(Expected));
    }
  }

  // 'l' and 'll' are 64 bits, as long is on the host.
  const char* LongFormats[] = {"%ld",   "%lld",    "%lu",     "%llu",    "%lx",
                               "%llx",  "%lX",     "%llX",    "%016llX", "%-20lld|",
                               "%+lld", "%.20llu", "%020lld", "%lli",    "%8lx"};
  const long long LongValues[] = {0,         1,         -1,           0x123456789abLL,
                                  INT64_MAX, INT64_MIN, 0x80000000LL, -0x80000001LL};
  for (const char* Format : LongFormats) {
    for (long long Value : LongValues) {
      char Expected[kBufferSize];
      snprintf(Expected, sizeof(Expected), Format, Value);
      Formatted Result = Both(Format, Value);
      SCOPED_TRACE(std::string("format \"") + Format + "\" value " + std::to_string(Value));
      EXPECT_EQ(Result.Wide, Expected);
      EXPECT_EQ(Result.Narrow, Expected);
    }
  }
}

// The formats the system's texts use, and the directives C does not have.
TEST(FormatDirectives, TextsOfTheSystem) {
  ExpectRows({
      {Both("%04x:  %-48a    %a\r\n", 0x10, "41 42 43", "ABC"),
       "0010:  41 42 43" + std::string(40, ' ') + "    ABC\r\n"},
      {Both("0x%04x", 0xBEEF), "0xbeef"},
      {Both("0x%04x", 0x12345), "0x12345"},  // width smaller than the text
      {Both("%lX", 0x1234567890ABCDEFULL), "1234567890ABCDEF"},
      {Both("Error code : 0x%016llX", 0xABCULL), "Error code : 0x0000000000000ABC"},
      {Both("%3d%%\r", 7), "  7%\r"},
      {Both("%3d%%\r", 100), "100%\r"},
      {Both("%04d/%02d/%02d %02d:%02d:%02d", 2024, 3, 9, 7, 5, 0), "2024/03/09 07:05:00"},
      {Both("[ %6d ] %08x:  %a", 16, 0xFF0000, "( 4K )"), "[     16 ] 00ff0000:  ( 4K )"},
      {Both("  %2xh |  %08x |", 6, 0x1000), "   6h |  00001000 |"},
      {Both("%s\\%s", W(u"\\EFI\\TOOLS"), W(u"a.bin")), "\\EFI\\TOOLS\\a.bin"},
      {Both("%s -f %a %a", W(u"FwUpdLcl.efi"), "me.bin", "-generic"),
       "FwUpdLcl.efi -f me.bin -generic"},
      {Both("Open file [%s] fail - %r\n", W(u"x.rom"), kNotFound),
       "Open file [x.rom] fail - Not Found\n"},
  });
}

TEST(FormatDirectives, StringsCharactersAndPercent) {
  const CHAR16* NullWide = nullptr;
  const CHAR8* NullNarrow = nullptr;
  ExpectRows({
      {Both("<%s>", W(u"wide")), "<wide>"},
      {Both("<%a>", "narrow"), "<narrow>"},
      {Both("<%8s>", W(u"abc")), "<     abc>"},
      {Both("<%-8a>", "abc"), "<abc     >"},
      {Both("<%08a>", "abc"), "<     abc>"},  // zeros pad numbers only
      {Both("<%2a>", "abcdef"), "<abcdef>"},
      {Both("<%.3a>", "abcdef"), "<abc>"},
      {Both("<%.3s>", W(u"abcdef")), "<abc>"},
      {Both("<%5.2a>", "abcdef"), "<   ab>"},
      {Both("<%.0a>", "abc"), "<>"},
      {Both("<%.10a>", "abc"), "<abc>"},
      {Both("<%s>", NullWide), "<(null)>"},
      {Both("<%a>", NullNarrow), "<(null)>"},
      {Both("<%8a>", NullNarrow), "<  (null)>"},
      {Both("<%c>", 'A'), "<A>"},
      {Both("<%c%c>", u'o', u'k'), "<ok>"},
      {Both("<%3c>", 'x'), "<  x>"},
      {Both("<%-3c>", 'x'), "<x  >"},
      {Both("100%%"), "100%"},
      {Both("%%d", 5), "%d"},
      {Both("%a%%%a", "a", "b"), "a%b"},
  });
}

TEST(FormatDirectives, StarWidthAndPrecision) {
  ExpectRows({
      {Both("<%*d>", 5, 42), "<   42>"},
      {Both("<%*d>", -5, 42), "<42   >"},  // a negative width aligns left
      {Both("<%0*d>", 5, 42), "<00042>"},
      {Both("<%.*a>", 2, "abcdef"), "<ab>"},
      {Both("<%.*a>", -1, "abcdef"), "<abcdef>"},  // a negative precision is none
      {Both("<%*.*a>", 6, 3, "abcdef"), "<   abc>"},
      {Both("<%-*a|%d>", 4, "ab", 9), "<ab  |9>"},
  });
}

TEST(FormatDirectives, PointerAndStatus) {
  int Object = 0;
  char Expected[64];
  snprintf(Expected, sizeof(Expected), "0x%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&Object)));
  const void* NullPointer = nullptr;
  ExpectRows({
      {Both("%p", static_cast<const void*>(&Object)), Expected},
      {Both("%p", NullPointer), "0x0"},
      {Both("<%6p>", NullPointer), "<   0x0>"},
      {Both("%r", kSuccess), "Success"},
      {Both("%r", kNotFound), "Not Found"},
      {Both("%r", kInvalidParameter), "Invalid Parameter"},
      {Both("<%-12r>", kSuccess), "<Success     >"},
      {Both("<%.3r>", kNotFound), "<Not>"},
      // Codes outside the firmware library's table come out as their full
      // value; the error bit must not be lost.
      {Both("%r", static_cast<EFI_STATUS>(0x8000000000000123ULL)), "8000000000000123"},
      {Both("%r", static_cast<EFI_STATUS>(0xFFFFFFFFFFFFFFFFULL)), "FFFFFFFFFFFFFFFF"},
      {Both("%r", static_cast<EFI_STATUS>(0x1234)), "00001234"},
      {Both("%r|%d", static_cast<EFI_STATUS>(0x8000000000000099ULL), 5), "8000000000000099|5"},
  });
}

// Unknown or unfinished directives are copied as written and take no
// argument, so the directives after them still get theirs.
TEST(FormatDirectives, UnknownDirectivesAreCopied) {
  ExpectRows({
      {Both("%q", 1), "%q"},
      {Both("%q %d", 7), "%q 7"},
      {Both("%5q %a", "x"), "%5q x"},
      {Both("%*q %d", 7), "%*q 7"},
      {Both("%-08.3lq|%d", 3), "%-08.3lq|3"},
      {Both("%hlq"), "%hlq"},
      {Both("end %"), "end %"},
      {Both("end %-05"), "end %-05"},
      {Both("end %l"), "end %l"},
      {Both("%"), "%"},
  });
}

// Narrow output keeps the low byte of a wide character; wide output widens
// a narrow byte without sign extension.
TEST(FormatCharacters, WideAndNarrowConversion) {
  CHAR8 Narrow[16];
  EXPECT_EQ(FormatA(Narrow, sizeof(Narrow), A("%s|%c"), W(u"\u4142z"), 0x1243), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Narrow)), "Bz|C");

  CHAR16 Wide[16];
  const char HighBytes[] = {'\xe9', '\xff', 0};
  EXPECT_EQ(FormatW(Wide, 16, W(u"%a%c"), HighBytes, 0x20AC), 3u);
  EXPECT_EQ(Wide[0], 0x00E9);
  EXPECT_EQ(Wide[1], 0x00FF);
  EXPECT_EQ(Wide[2], 0x20AC);
  EXPECT_EQ(Wide[3], 0);

  // Bytes above 0x7F in a narrow format are copied unchanged.
  EXPECT_EQ(FormatA(Narrow, sizeof(Narrow), A("\xe9%d\xff"), 1), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Narrow)),
            "\xe9"
            "1\xff");
}

// A buffer with guard characters after Capacity, to show that nothing is
// written beyond it.
template <typename Char>
struct GuardedBuffer {
  static constexpr Char kGuard = static_cast<Char>(0x5A);
  explicit GuardedBuffer(size_t Capacity) : Capacity(Capacity), Storage(Capacity + 8, kGuard) {}
  bool GuardsIntact() const {
    for (size_t i = Capacity; i < Storage.size(); ++i) {
      if (Storage[i] != kGuard) return false;
    }
    return true;
  }
  size_t Capacity;
  std::vector<Char> Storage;
};

// For every capacity from 0 past the full length: the result is the longest
// prefix that fits with its terminator, and the count says how long it is.
TEST(FormatBounds, EveryCapacityCutsAndTerminates) {
  const std::string Full = "ab  -42|0x00ff|wide|  xyz|Success";
  const char* Format = "ab%5d|0x%04x|%s|%5a|%r";
  std::u16string WideFormat = Widen(Format);
  for (size_t Capacity = 0; Capacity <= Full.size() + 3; ++Capacity) {
    SCOPED_TRACE("capacity " + std::to_string(Capacity));
    size_t Kept = Capacity == 0 ? 0 : std::min(Capacity - 1, Full.size());

    GuardedBuffer<CHAR8> Narrow(Capacity);
    UINTN NarrowCount =
        FormatA(Narrow.Storage.data(), Capacity, A(Format), -42, 0xFF, W(u"wide"), "xyz", kSuccess);
    EXPECT_EQ(NarrowCount, Kept);
    EXPECT_TRUE(Narrow.GuardsIntact());
    if (Capacity > 0) {
      EXPECT_EQ(Narrow.Storage[Kept], 0);
      EXPECT_EQ(std::string(Narrow.Storage.begin(), Narrow.Storage.begin() + Kept),
                Full.substr(0, Kept));
    } else {
      EXPECT_EQ(Narrow.Storage[0], GuardedBuffer<CHAR8>::kGuard);  // nothing written
    }

    GuardedBuffer<CHAR16> Wide(Capacity);
    UINTN WideCount = FormatW(Wide.Storage.data(), Capacity, W(WideFormat.c_str()), -42, 0xFF,
                              W(u"wide"), "xyz", kSuccess);
    EXPECT_EQ(WideCount, Kept);
    EXPECT_TRUE(Wide.GuardsIntact());
    if (Capacity > 0) {
      EXPECT_EQ(Wide.Storage[Kept], 0);
      EXPECT_EQ(ToAscii(std::u16string(Wide.Storage.begin(), Wide.Storage.begin() + Kept)),
                Full.substr(0, Kept));
    } else {
      EXPECT_EQ(Wide.Storage[0], GuardedBuffer<CHAR16>::kGuard);
    }
  }
}

// Fields far wider than the buffer, width digits that would overflow and
// the most negative '*' width: the output stays bounded and is padding.
TEST(FormatBounds, HugeWidthsStayInTheBuffer) {
  struct HugeCase {
    const char* Format;
    int Star;
    std::string Expected;
  };
  const HugeCase Cases[] = {
      {"%2000000000d", 0, std::string(15, ' ')},
      {"%99999999999999999999999d", 0, std::string(15, ' ')},
      {"%-99999999999999999999999d", 0, "0" + std::string(14, ' ')},
      {"%0999999999d", 0, std::string(15, '0')},
      {"%.999999999d", 0, std::string(15, '0')},
      {"%*d", INT_MIN, "0" + std::string(14, ' ')},
      {"%*d", INT_MAX, std::string(15, ' ')},
  };
  for (const HugeCase& Case : Cases) {
    SCOPED_TRACE(Case.Format);
    GuardedBuffer<CHAR8> Buffer(16);
    UINTN Count = std::string(Case.Format).find('*') != std::string::npos
                      ? FormatA(Buffer.Storage.data(), 16, A(Case.Format), Case.Star, 0)
                      : FormatA(Buffer.Storage.data(), 16, A(Case.Format), 0);
    EXPECT_EQ(Count, 15u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer.Storage.data())), Case.Expected);
    EXPECT_TRUE(Buffer.GuardsIntact());
  }
}

TEST(FormatBounds, NullBufferAndNullFormat) {
  CHAR16 Wide[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(FormatW(Wide, 4, nullptr), 0u);
  EXPECT_EQ(Wide[0], 0);
  CHAR8 Narrow[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(FormatA(Narrow, 4, nullptr), 0u);
  EXPECT_EQ(Narrow[0], 0);

  EXPECT_EQ(FormatW(nullptr, 16, W(u"text %d"), 1), 0u);
  EXPECT_EQ(FormatA(nullptr, 16, A("text %d"), 1), 0u);
}

// A precision bounds the read: a text in a fixed window without a
// terminator is read no further than the precision (the sanitizer reports
// a read past the heap block).
TEST(FormatBounds, PrecisionLimitsTheRead) {
  std::unique_ptr<char[]> Window(new char[3]{'a', 'b', 'c'});
  std::unique_ptr<char16_t[]> WideWindow(new char16_t[3]{u'x', u'y', u'z'});
  CHAR8 Narrow[16];
  EXPECT_EQ(FormatA(Narrow, sizeof(Narrow), A("%.3a|%.3s"), Window.get(),
                    reinterpret_cast<const CHAR16*>(WideWindow.get())),
            7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Narrow)), "abc|xyz");
}

// The v-forms take an argument list that the caller started.
UINTN CallVFormatW(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = VFormatW(Buffer, Capacity, Format, Args);
  va_end(Args);
  return Count;
}

UINTN CallVFormatA(CHAR8* Buffer, UINTN Capacity, const CHAR8* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = VFormatA(Buffer, Capacity, Format, Args);
  va_end(Args);
  return Count;
}

TEST(FormatVariants, VFormsReadTheCallersArguments) {
  CHAR16 Wide[32];
  EXPECT_EQ(CallVFormatW(Wide, 32, W(u"%d-%a-%llx"), 12, "ab", 0x1FFFFFFFFULL), 15u);
  EXPECT_EQ(ToAscii(std::u16string(reinterpret_cast<char16_t*>(Wide))), "12-ab-1ffffffff");
  CHAR8 Narrow8[32];
  EXPECT_EQ(CallVFormatA(Narrow8, 32, A("%s=%u"), W(u"k"), 4000000000u), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Narrow8)), "k=4000000000");
}

}  // namespace
