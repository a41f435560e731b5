// The launcher's screen on the test bed's 80 x 25 console: the warning
// banner, the centred header (its rounding included) and the progress bar,
// checked cell by cell with attributes and cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "flash_core_protocol.h"
#include "launcher/update_screen.h"
#include "sim/uefi/console_out.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Wide;

// The callback type the core calls: the launcher's function must fit it.
[[maybe_unused]] const FLASH_PROGRESS_CALLBACK kCallback = ShowProgress;

std::u16string U(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// A row as RowText shows it: trailing blanks trimmed.
std::string Trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// A warning text as the core lays it out: each line centred in a row of 80
// characters whose last column is LF.
std::u16string BannerText(const std::vector<std::string>& lines) {
  std::u16string text;
  for (const std::string& line : lines) {
    std::u16string row(80, u' ');
    const size_t at = (80 - line.size()) / 2;
    for (size_t i = 0; i < line.size(); ++i) row[at + i] = static_cast<char16_t>(line[i]);
    row[79] = u'\n';
    text += row;
  }
  return text;
}

class ScreenTest : public TestBedTest {
 protected:
  sim::ConsoleOut& Screen() { return Bed().conOut(); }
  EFI_SIMPLE_TEXT_OUT_PROTOCOL* Out() { return Bed().conOut().Protocol(); }
  void Write(const std::u16string& text) {
    std::vector<CHAR16> wide = Wide(text);
    Out()->OutputString(Out(), wide.data());
  }
  void SetCursor(int col, int row) { Out()->SetCursorPosition(Out(), col, row); }

  // Every cell of a row range carries the attribute.
  void ExpectAttr(int row, int from, int to, uint8_t attr, const char* what) {
    for (int col = from; col <= to; ++col)
      ASSERT_EQ(Screen().AttrAt(col, row), attr) << what << ", cell (" << col << ", " << row << ")";
  }
  void ExpectChars(int row, int from, int to, char16_t ch, const char* what) {
    for (int col = from; col <= to; ++col)
      ASSERT_EQ(Screen().CharAt(col, row), ch) << what << ", cell (" << col << ", " << row << ")";
  }
};

// --- Warning banner ---------------------------------------------------------

TEST_F(ScreenTest, BannerShowsTheTextBetweenTwoRedBars) {
  SetCursor(10, 5);
  Write(u"old screen contents");
  const std::vector<std::string> lines = {"Please do not remove the AC power!",
                                          "100% of %s and %d stay as written"};
  const std::vector<CHAR16> text = Wide(BannerText(lines));
  ShowWarningBanner(text.data());

  // Row 0 and row 3: the bars (79 cells); rows 1 and 2: the text rows.
  for (int row : {0, 3}) {
    ExpectChars(row, 0, 78, u' ', "bar");
    ExpectAttr(row, 0, 78, 0x4F, "bar");
  }
  for (int i = 0; i < 2; ++i) {
    const int row = 1 + i;
    const std::string& line = lines[i];
    const int at = static_cast<int>((80 - line.size()) / 2);
    EXPECT_EQ(Screen().RowText(row), std::string(at, ' ') + line) << "row " << row;
    ExpectAttr(row, 0, 78, 0x4F, "text row");
  }
  EXPECT_EQ(Screen().RowText(4), "");
  EXPECT_EQ(Screen().RowText(5), "") << "the old contents were not cleared";
  EXPECT_NE(Screen().AttrAt(0, 4), 0x4F);
  EXPECT_EQ(Screen().CursorColumn(), 0);
  EXPECT_EQ(Screen().CursorRow(), 6);
  EXPECT_EQ(Screen().Attribute(), 0x0F);
}

TEST_F(ScreenTest, BannerWithoutTextShowsTheBarsAlone) {
  ShowWarningBanner(nullptr);
  for (int row : {0, 1}) {
    ExpectChars(row, 0, 78, u' ', "bar");
    ExpectAttr(row, 0, 78, 0x4F, "bar");
  }
  EXPECT_NE(Screen().AttrAt(0, 2), 0x4F);
  EXPECT_EQ(Screen().CursorRow(), 6);
  EXPECT_EQ(Screen().CursorColumn(), 0);
  EXPECT_EQ(Screen().Attribute(), 0x0F);
}

TEST_F(ScreenTest, LongBannerTextIsShownWhole) {
  // More than one Print call holds.
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back("line " + std::to_string(i));
  const std::u16string banner = BannerText(lines);
  const std::vector<CHAR16> text = Wide(banner);
  ShowWarningBanner(text.data());
  std::u16string shown = Screen().Transcript();
  std::u16string withoutCr;
  for (char16_t ch : shown) {
    if (ch != u'\r') withoutCr.push_back(ch);
  }
  EXPECT_NE(withoutCr.find(banner), std::u16string::npos);
}

struct LinesCase {
  const char* what;
  std::u16string text;
  std::u16string shown;
};

TEST_F(ScreenTest, LinesStartInTheFirstColumn) {
  const LinesCase cases[] = {
      {"plain", u"abc", u"abc"},
      {"line feed", u"ab\ncd\n", u"ab\r\ncd\r\n"},
      {"already CR LF", u"ab\r\ncd", u"ab\r\ncd"},
      {"empty lines", u"\n\n", u"\r\n\r\n"},
      {"directives stay text", u"%s %d %% %r\n", u"%s %d %% %r\r\n"},
      {"empty", u"", u""},
  };
  for (const LinesCase& c : cases) {
    Screen().ClearTranscript();
    const std::vector<CHAR16> text = Wide(c.text);
    PrintLines(text.data());
    EXPECT_EQ(Screen().Transcript(), c.shown) << c.what;
  }
  Screen().ClearTranscript();
  PrintLines(nullptr);
  EXPECT_EQ(Screen().Transcript(), u"");
}

// --- Centred header -----------------------------------------------------

struct HeaderCase {
  const char* what;
  std::string title, version, build;
  bool withBuild;
  int titleIndent, versionIndent;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.what;
}

class HeaderTest : public ScreenTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTest, CentresTitleOnTheScreenAndVersionInTheRightHalf) {
  const HeaderCase& c = GetParam();
  const std::vector<CHAR16> title = Wide(U(c.title));
  const std::vector<CHAR16> version = Wide(U(c.version));
  const std::vector<CHAR16> build = Wide(U(c.build));
  SetCursor(0, 6);
  Screen().ClearTranscript();
  PrintCenteredHeader(title.data(), version.data(), build.data(), c.withBuild);

  const std::string second = c.version + (c.withBuild ? c.build : "");
  const std::u16string expected = u"\r\n\r\n" + std::u16string(c.titleIndent, u' ') + U(c.title) +
                                  u"\r\n" + std::u16string(c.versionIndent, u' ') + U(second) +
                                  u"\r\n\r\n";
  EXPECT_EQ(Screen().Transcript(), expected);

  // On screen: the title on row 8; the second line on the next row, or one
  // further when the title filled its row and the cursor wrapped.
  const int titleEnd = c.titleIndent + static_cast<int>(c.title.size());
  const int versionRow = titleEnd >= 80 ? 10 : 9;
  if (titleEnd <= 80) {
    EXPECT_EQ(Screen().RowText(8), Trimmed(std::string(c.titleIndent, ' ') + c.title));
  }
  const int versionEnd = c.versionIndent + static_cast<int>(second.size());
  if (versionEnd <= 80) {
    EXPECT_EQ(Screen().RowText(versionRow), Trimmed(std::string(c.versionIndent, ' ') + second));
  }
  EXPECT_EQ(Screen().CursorColumn(), 0);
}

const std::string k80(80, 'T');
const std::string k79(79, 'T');

INSTANTIATE_TEST_SUITE_P(
    Rounding, HeaderTest,
    ::testing::Values(
        // The core's strings: 28 characters; 15 + 3.
        HeaderCase{"the tool's header", "TarvexK4N BIOS Flash Utility", "Version 1.00.22", ".00",
                   true, 25, 50},
        HeaderCase{"without the build", "TarvexK4N BIOS Flash Utility", "Version 1.00.22", ".00",
                   false, 25, 52},
        HeaderCase{"title of 77: one space", std::string(77, 'T'), "V", "", true, 1, 59},
        HeaderCase{"title of 78: half a space rounds to none", std::string(78, 'T'), "V", "", true,
                   0, 59},
        HeaderCase{"title of 79", k79, "V", "", true, 0, 59},
        HeaderCase{"title of 80: (79 - 80) / 2 rounds toward zero, no indent", k80, "V", "", true,
                   0, 59},
        HeaderCase{"title of 81: negative, no indent", k80 + "T", "V", "", true, 0, 59},
        HeaderCase{"empty title", "", "", "", true, 39, 59},
        HeaderCase{"second line of 39", "T", std::string(36, 'v'), "bld", true, 39, 40},
        HeaderCase{"second line of 40: (39 - 40) / 2 is 0", "T", std::string(37, 'v'), "bld", true,
                   39, 40},
        HeaderCase{"second line of 41: (39 - 41) / 2 is -1", "T", std::string(38, 'v'), "bld", true,
                   39, 39},
        HeaderCase{"second line of 42", "T", std::string(39, 'v'), "bld", true, 39, 39},
        HeaderCase{"a build left out does not count", "T", std::string(38, 'v'), "bld", false, 39,
                   40},
        HeaderCase{"second line of 80", "T", std::string(77, 'v'), "bld", true, 39, 20},
        HeaderCase{"second line of 121: no indent", "T", std::string(118, 'v'), "bld", true, 39,
                   0}));

TEST_F(ScreenTest, HeaderWithNullStringsShowsIndentsOnly) {
  Screen().ClearTranscript();
  PrintCenteredHeader(nullptr, nullptr, nullptr, TRUE);
  EXPECT_EQ(Screen().Transcript(), u"\r\n\r\n" + std::u16string(39, u' ') + u"\r\n" +
                                       std::u16string(59, u' ') + u"\r\n\r\n");
}

// A core whose header slot writes what a test sets.
std::u16string g_Title, g_Version, g_Build;
bool g_Unterminated = false;
int g_HeaderCalls = 0;

void Store(CHAR16* out, const std::u16string& s, size_t capacity) {
  if (out == nullptr) return;
  if (g_Unterminated) {
    for (size_t i = 0; i < capacity; ++i) out[i] = u'X';
    return;
  }
  for (size_t i = 0; i < s.size(); ++i) out[i] = s[i];
  out[s.size()] = 0;
}

VOID EFIAPI FakeGetEfiToolHeader(CHAR16* Title, CHAR16* Version, CHAR16* Build) {
  ++g_HeaderCalls;
  // The buffers arrive zero-filled.
  EXPECT_TRUE(Title != nullptr && Version != nullptr && Build != nullptr);
  if (Title == nullptr || Version == nullptr || Build == nullptr) return;
  for (int i = 0; i < 80; ++i) EXPECT_EQ(Title[i], 0);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Version[i], 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Build[i], 0);
  Store(Title, g_Title, 80);
  Store(Version, g_Version, 40);
  Store(Build, g_Build, 10);
}

TEST_F(ScreenTest, FlashHeaderShowsTheCoreStringsWithTheBuild) {
  FLASH_CORE_PROTOCOL core{};
  core.GetEfiToolHeader = FakeGetEfiToolHeader;
  g_Title = u"TarvexK4N BIOS Flash Utility";
  g_Version = u"Version 1.00.22";
  g_Build = u".00";
  g_Unterminated = false;
  g_HeaderCalls = 0;
  SetCursor(0, 6);
  ShowFlashHeader(&core);
  EXPECT_EQ(g_HeaderCalls, 1);
  EXPECT_EQ(Screen().RowText(8), std::string(25, ' ') + "TarvexK4N BIOS Flash Utility");
  EXPECT_EQ(Screen().RowText(9), std::string(50, ' ') + "Version 1.00.22.00");
  EXPECT_EQ(Screen().CursorRow(), 11);
}

TEST_F(ScreenTest, FlashHeaderKeepsUnterminatedStringsInsideTheirBuffers) {
  FLASH_CORE_PROTOCOL core{};
  core.GetEfiToolHeader = FakeGetEfiToolHeader;
  g_Unterminated = true;
  Screen().ClearTranscript();
  ShowFlashHeader(&core);
  g_Unterminated = false;
  // 79 + 39 + 9 characters at most: the last cell of each buffer ends it.
  size_t xs = 0;
  for (char16_t ch : Screen().Transcript()) xs += ch == u'X';
  EXPECT_EQ(xs, 79u + 39u + 9u);
}

// --- Progress bar -------------------------------------------------------

struct ProgressCase {
  UINTN percent;
  int filled;  // grey cells from column 0
  std::string text;
};

TEST_F(ScreenTest, ProgressBarCellsAttributesAndPercentage) {
  const ProgressCase cases[] = {
      {0, 1, "  0%"},   {1, 1, "  1%"},    {2, 2, "  2%"},    {50, 38, " 50%"},
      {99, 75, " 99%"}, {100, 76, "100%"}, {150, 76, "100%"}, {0xFFFFFFFFFFFFFFFFull, 76, "100%"},
  };
  for (const ProgressCase& c : cases) {
    const std::string what = "at " + std::to_string(c.percent) + " %";
    ShowProgress(0);
    Out()->EnableCursor(Out(), TRUE);
    ShowProgress(c.percent);
    ExpectAttr(21, 0, c.filled - 1, 0x7F, what.c_str());
    ExpectAttr(21, c.filled, 75, 0x1F, what.c_str());
    ExpectChars(21, 0, 75, u' ', what.c_str());
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Screen().CharAt(76 + i, 21), static_cast<char16_t>(c.text[i])) << what;
      EXPECT_EQ(Screen().AttrAt(76 + i, 21), 0x0F) << what;
    }
    EXPECT_FALSE(Screen().CursorVisible()) << what;
    EXPECT_EQ(Screen().CursorColumn(), 0) << what << ": the text ends in a carriage return";
    EXPECT_EQ(Screen().Attribute(), 0x0F) << what;
    // Nothing outside the bar's row.
    EXPECT_EQ(Screen().RowText(20), "") << what;
    EXPECT_EQ(Screen().RowText(22), "") << what;
    EXPECT_NE(Screen().AttrAt(0, 22), 0x7F) << what;
    EXPECT_NE(Screen().AttrAt(0, 20), 0x1F) << what;
  }
}

TEST_F(ScreenTest, ProgressTextIsThreeColumnsPercentAndCarriageReturn) {
  ShowProgress(0);
  Screen().ClearTranscript();
  ShowProgress(7);
  const std::u16string t = Screen().Transcript();
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t.substr(t.size() - 5), u"  7%\r");
}

TEST_F(ScreenTest, ProgressAtZeroRedrawsTheEmptyBar) {
  ShowProgress(0);
  ShowProgress(100);
  ShowProgress(0);
  ExpectAttr(21, 0, 0, 0x7F, "after 100 then 0");
  ExpectAttr(21, 1, 75, 0x1F, "after 100 then 0");
}

TEST_F(ScreenTest, ProgressAboveZeroKeepsTheBlueCellsDrawnBefore) {
  ShowProgress(0);
  ShowProgress(50);
  ShowProgress(20);  // 16 grey cells drawn over a bar of 38
  ExpectAttr(21, 0, 37, 0x7F, "grey cells stay");
  ExpectAttr(21, 38, 75, 0x1F, "blue cells stay");
}

}  // namespace
