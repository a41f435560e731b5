// The test bed's console: the 80 x 25 screen model behind Simple Text
// Output and the key script behind Simple Text Input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/uefi/clock.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/testbed.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Wide;

class ConsoleOutTest : public TestBedTest {
 protected:
  EFI_SIMPLE_TEXT_OUT_PROTOCOL* Out() { return Bed().conOut().Protocol(); }
  EFI_STATUS Write(const std::u16string& text) {
    std::vector<CHAR16> wide = Wide(text);
    return Out()->OutputString(Out(), wide.data());
  }
  sim::ConsoleOut& Screen() { return Bed().conOut(); }
};

struct OutputCase {
  const char* what;
  std::u16string text;
  std::vector<std::string> rows;  // rows 0.. as ScreenText shows them
  int column, row;                // cursor afterwards
};

class OutputStringTest : public ConsoleOutTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputStringTest, MovesTheCursorAndFillsCells) {
  const OutputCase& c = GetParam();
  ASSERT_EQ(Write(c.text), EFI_SUCCESS);
  for (size_t row = 0; row < c.rows.size(); ++row)
    EXPECT_EQ(Screen().RowText(static_cast<int>(row)), c.rows[row]) << c.what << ", row " << row;
  EXPECT_EQ(Screen().RowText(static_cast<int>(c.rows.size())), "") << c.what;
  EXPECT_EQ(Screen().CursorColumn(), c.column) << c.what;
  EXPECT_EQ(Screen().CursorRow(), c.row) << c.what;
  EXPECT_EQ(Out()->Mode->CursorColumn, c.column) << c.what;
  EXPECT_EQ(Out()->Mode->CursorRow, c.row) << c.what;
  EXPECT_EQ(Screen().Transcript(), c.text) << c.what;
}

const std::u16string k80(80, u'x');

INSTANTIATE_TEST_SUITE_P(
    Screen, OutputStringTest,
    ::testing::Values(
        OutputCase{"plain text", u"abc", {"abc"}, 3, 0},
        OutputCase{"CR returns to column 0 and overwrites", u"abc\rX", {"Xbc"}, 1, 0},
        OutputCase{"LF keeps the column", u"ab\ncd", {"ab", "  cd"}, 4, 1},
        OutputCase{"CR LF starts the next line", u"ab\r\ncd", {"ab", "cd"}, 2, 1},
        OutputCase{"BS steps back one", u"abc\b\bX", {"aXc"}, 2, 0},
        OutputCase{"BS stops at column 0", u"\b\bX", {"X"}, 1, 0},
        OutputCase{"80 characters wrap at once", k80, {std::string(80, 'x')}, 0, 1},
        OutputCase{"the 81st character goes to the next line",
                   k80 + u"y",
                   {std::string(80, 'x'), "y"},
                   1,
                   1},
        OutputCase{"80 characters and CR LF leave a blank line",
                   k80 + u"\r\nz",
                   {std::string(80, 'x'), "", "z"},
                   1,
                   2},
        OutputCase{
            "79 blanks and LF stay on one row", std::u16string(79, u' ') + u"\n", {""}, 79, 1}));

TEST_F(ConsoleOutTest, LineFeedOnTheBottomRowScrollsUp) {
  for (int row = 0; row < 25; ++row) {
    ASSERT_EQ(Write(u"line " + std::u16string(1, static_cast<char16_t>(u'A' + row)) +
                    (row < 24 ? u"\r\n" : u"")),
              EFI_SUCCESS);
  }
  ASSERT_EQ(Screen().RowText(24), "line Y");
  ASSERT_EQ(Out()->SetAttribute(Out(), 0x1F), EFI_SUCCESS);
  ASSERT_EQ(Write(u"\r\nnew"), EFI_SUCCESS);
  EXPECT_EQ(Screen().RowText(0), "line B");
  EXPECT_EQ(Screen().RowText(23), "line Y");
  EXPECT_EQ(Screen().RowText(24), "new");
  EXPECT_EQ(Screen().CursorRow(), 24);
  // The new bottom line is blank in the attribute of the moment.
  EXPECT_EQ(Screen().AttrAt(79, 24), 0x1F);
  EXPECT_EQ(Screen().AttrAt(79, 23), sim::ConsoleOut::kDefaultAttribute);
}

TEST_F(ConsoleOutTest, WritingTheLastCellScrolls) {
  ASSERT_EQ(Out()->SetCursorPosition(Out(), 0, 0), EFI_SUCCESS);
  ASSERT_EQ(Write(u"top"), EFI_SUCCESS);
  ASSERT_EQ(Out()->SetCursorPosition(Out(), 79, 24), EFI_SUCCESS);
  ASSERT_EQ(Write(u"#"), EFI_SUCCESS);
  EXPECT_EQ(Screen().CharAt(79, 23), u'#');
  EXPECT_EQ(Screen().RowText(0), "");  // "top" scrolled off
  EXPECT_EQ(Screen().CursorColumn(), 0);
  EXPECT_EQ(Screen().CursorRow(), 24);
}

TEST_F(ConsoleOutTest, EachCellKeepsTheAttributeItWasWrittenWith) {
  ASSERT_EQ(Out()->SetAttribute(Out(), 0x4F), EFI_SUCCESS);
  ASSERT_EQ(Write(u"AB"), EFI_SUCCESS);
  ASSERT_EQ(Out()->SetAttribute(Out(), 0x0F), EFI_SUCCESS);
  ASSERT_EQ(Write(u"C"), EFI_SUCCESS);
  EXPECT_EQ(Screen().AttrAt(0, 0), 0x4F);
  EXPECT_EQ(Screen().AttrAt(1, 0), 0x4F);
  EXPECT_EQ(Screen().AttrAt(2, 0), 0x0F);
  EXPECT_EQ(Screen().AttrAt(3, 0), sim::ConsoleOut::kDefaultAttribute);  // never written
  EXPECT_EQ(Out()->Mode->Attribute, 0x0F);
  // Not a colour: refused, the attribute stays.
  EXPECT_EQ(Out()->SetAttribute(Out(), 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(Screen().Attribute(), 0x0F);
}

TEST_F(ConsoleOutTest, ClearScreenFillsWithTheCurrentAttributeAndHomesTheCursor) {
  ASSERT_EQ(Write(u"some text\r\nmore"), EFI_SUCCESS);
  ASSERT_EQ(Out()->SetAttribute(Out(), 0x1F), EFI_SUCCESS);
  ASSERT_EQ(Out()->ClearScreen(Out()), EFI_SUCCESS);
  for (int row = 0; row < 25; ++row) {
    for (int col = 0; col < 80; ++col) {
      ASSERT_EQ(Screen().CharAt(col, row), u' ') << col << "," << row;
      ASSERT_EQ(Screen().AttrAt(col, row), 0x1F) << col << "," << row;
    }
  }
  EXPECT_EQ(Screen().CursorColumn(), 0);
  EXPECT_EQ(Screen().CursorRow(), 0);
  EXPECT_EQ(Screen().Transcript(), u"some text\r\nmore");  // the transcript is history
}

TEST_F(ConsoleOutTest, CursorPositionOutsideTheScreenIsRefused) {
  ASSERT_EQ(Out()->SetCursorPosition(Out(), 79, 24), EFI_SUCCESS);
  EXPECT_EQ(Screen().CursorColumn(), 79);
  EXPECT_EQ(Screen().CursorRow(), 24);
  ASSERT_EQ(Out()->SetCursorPosition(Out(), 5, 6), EFI_SUCCESS);
  const UINTN bad[][2] = {{80, 0}, {0, 25}, {80, 25}, {~UINTN(0), 0}};
  for (const auto& position : bad) {
    EXPECT_EQ(Out()->SetCursorPosition(Out(), position[0], position[1]), EFI_UNSUPPORTED)
        << position[0] << "," << position[1];
    EXPECT_EQ(Screen().CursorColumn(), 5);
    EXPECT_EQ(Screen().CursorRow(), 6);
  }
}

TEST_F(ConsoleOutTest, ModeZeroIsTheOnlyMode) {
  EXPECT_EQ(Out()->Mode->MaxMode, 1);
  EXPECT_EQ(Out()->Mode->Mode, 0);
  UINTN columns = 0, rows = 0;
  ASSERT_EQ(Out()->QueryMode(Out(), 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(Out()->QueryMode(Out(), 1, &columns, &rows), EFI_UNSUPPORTED);

  ASSERT_EQ(Write(u"before"), EFI_SUCCESS);
  EXPECT_EQ(Out()->SetMode(Out(), 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Screen().RowText(0), "before");  // a refused mode changes nothing
  ASSERT_EQ(Out()->SetMode(Out(), 0), EFI_SUCCESS);
  EXPECT_EQ(Screen().RowText(0), "");
  EXPECT_EQ(Screen().CursorColumn(), 0);
}

TEST_F(ConsoleOutTest, EnableCursorAndReset) {
  ASSERT_EQ(Out()->EnableCursor(Out(), FALSE), EFI_SUCCESS);
  EXPECT_FALSE(Screen().CursorVisible());
  EXPECT_FALSE(Out()->Mode->CursorVisible);
  ASSERT_EQ(Out()->SetAttribute(Out(), 0x4F), EFI_SUCCESS);
  ASSERT_EQ(Write(u"text"), EFI_SUCCESS);
  ASSERT_EQ(Out()->Reset(Out(), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Screen().CursorVisible());
  EXPECT_EQ(Screen().Attribute(), sim::ConsoleOut::kDefaultAttribute);
  EXPECT_EQ(Screen().RowText(0), "");
  EXPECT_EQ(Screen().AttrAt(0, 0), sim::ConsoleOut::kDefaultAttribute);
  EXPECT_EQ(Screen().Transcript(), u"text");
}

TEST_F(ConsoleOutTest, CharactersWithoutGlyphAreStoredAndShownAsQuestionMarks) {
  const std::u16string text = u"a\u2550b\u4E00c\t";
  EXPECT_EQ(Write(text), EFI_WARN_UNKNOWN_GLYPH);  // U+4E00 and TAB have no glyph
  EXPECT_EQ(Screen().Transcript(), text);
  EXPECT_EQ(Screen().CharAt(1, 0), u'\u2550');
  EXPECT_EQ(Screen().CharAt(3, 0), u'\u4E00');
  EXPECT_EQ(Screen().CharAt(5, 0), u'\t');
  EXPECT_EQ(Screen().RowText(0), "a?b?c?");
  EXPECT_EQ(Screen().TranscriptText(), "a?b?c?");

  std::vector<CHAR16> box = Wide(u"\u2554\u2550\u2557 ok\r\n");
  std::vector<CHAR16> cjk = Wide(u"\u4E00");
  EXPECT_EQ(Out()->TestString(Out(), box.data()), EFI_SUCCESS);
  EXPECT_EQ(Out()->TestString(Out(), cjk.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(Screen().Transcript(), text);  // TestString writes nothing
}

TEST_F(ConsoleOutTest, ScreenTextIsTwentyFiveTrimmedLines) {
  ASSERT_EQ(Write(u"  first  \r\n\r\nthird"), EFI_SUCCESS);
  const std::string screen = Screen().ScreenText();
  EXPECT_EQ(screen, "  first\n\nthird" + std::string(22, '\n'));
  Screen().ClearTranscript();
  EXPECT_TRUE(Screen().Transcript().empty());
  EXPECT_EQ(Screen().RowText(0), "  first");  // the screen stays
  EXPECT_THROW(Screen().CharAt(80, 0), std::out_of_range);
  EXPECT_THROW(Screen().AttrAt(0, -1), std::out_of_range);
}

TEST_F(ConsoleOutTest, NullStringAndForeignProtocolAreReported) {
  EXPECT_EQ(Out()->OutputString(Out(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors().size(), 1u);

  EFI_SIMPLE_TEXT_OUT_PROTOCOL copy = *Out();  // same functions, not the console
  std::vector<CHAR16> text = Wide(u"x");
  EXPECT_EQ(copy.OutputString(&copy, text.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors().size(), 1u);
  EXPECT_TRUE(Screen().Transcript().empty());
}

// --- keyboard ---

class ConsoleInTest : public TestBedTest {
 protected:
  EFI_SIMPLE_TEXT_IN_PROTOCOL* In() { return Bed().conIn().Protocol(); }
  EFI_STATUS Read(EFI_INPUT_KEY& key) { return In()->ReadKeyStroke(In(), &key); }
};

TEST_F(ConsoleInTest, KeysComeInScriptOrderThenNotReady) {
  EXPECT_EQ(In()->WaitForKey, nullptr);
  Bed().conIn().PushKeys(u"yN");
  Bed().conIn().PushKey(0, SCAN_ESC);
  EXPECT_EQ(Bed().conIn().Pending(), 3u);
  // A reset of the device keeps what the test means to be typed.
  ASSERT_EQ(In()->Reset(In(), TRUE), EFI_SUCCESS);

  struct Expected {
    CHAR16 unicode;
    UINT16 scan;
  };
  for (const Expected& expected : {Expected{u'y', 0}, Expected{u'N', 0}, Expected{0, SCAN_ESC}}) {
    EFI_INPUT_KEY key{0xFFFF, 0xFFFF};
    ASSERT_EQ(Read(key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, expected.unicode);
    EXPECT_EQ(key.ScanCode, expected.scan);
  }
  EXPECT_EQ(Bed().conIn().Pending(), 0u);
  EXPECT_EQ(Bed().conIn().KeysRead(), 3u);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(Read(key), EFI_NOT_READY);
}

// The limits are exceeded on purpose here; each test takes the errors it
// provokes.
class ConsoleInLimitTest : public ConsoleInTest {
 protected:
  void SetUp() override {
    ConsoleInTest::SetUp();
    Bed().conIn().SetExhaustedHandler([this](const std::string& m) { calls.push_back(m); });
  }
  EFI_STATUS Poll() {
    EFI_INPUT_KEY key{};
    return Read(key);
  }
  std::vector<std::string> calls;
};

TEST_F(ConsoleInLimitTest, TooManyEmptyPollsAreAReadPastTheScript) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Poll(), EFI_NOT_READY);
  EXPECT_TRUE(Bed().Errors().empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Poll(), EFI_NOT_READY);
  std::vector<std::string> errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("read past the key script"), std::string::npos);
  ASSERT_EQ(calls.size(), 1u);
  // It keeps answering, reports once and calls the handler on every poll.
  EXPECT_EQ(Poll(), EFI_NOT_READY);
  EXPECT_TRUE(TakeErrors().empty());
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(ConsoleInLimitTest, SixtySecondsOfStalledPollingAreAReadPastTheScript) {
  int polls = 0;
  while (calls.empty() && polls < 1000) {
    ASSERT_EQ(Poll(), EFI_NOT_READY);
    ++polls;
    Bed().clock().AdvanceMicroseconds(1000 * 1000);  // the caller's Stall
  }
  // Polls at 0 s .. 60 s are within the limit; the one at 61 s is not.
  EXPECT_EQ(polls, 62);
  EXPECT_EQ(TakeErrors().size(), 1u);
}

TEST_F(ConsoleInLimitTest, APushedKeyStartsANewRun) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Poll(), EFI_NOT_READY);
  Bed().conIn().PushKey(u'y');
  EFI_INPUT_KEY key{};
  ASSERT_EQ(Read(key), EFI_SUCCESS);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Poll(), EFI_NOT_READY);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Poll(), EFI_NOT_READY);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(TakeErrors().size(), 1u);
}

TEST_F(ConsoleInTest, TheDefaultHandlerEndsTheWaitWithAClearMessage) {
  Bed().conIn().SetPollLimits(3, sim::ConsoleIn::kDefaultWaitLimitMicroseconds);
  EFI_INPUT_KEY key{};
  // The loop of a prompt that waits for a key that never comes.
  auto wait = [&] {
    while (Read(key) == EFI_NOT_READY) {
    }
  };
  try {
    wait();
    FAIL() << "the wait did not end";
  } catch (const sim::KeyScriptExhausted& e) {
    EXPECT_NE(std::string(e.what()).find("read past the key script"), std::string::npos);
  }
  EXPECT_EQ(TakeErrors().size(), 1u);
}

TEST_F(ConsoleInTest, NullKeyIsReported) {
  Bed().conIn().PushKey(u'a');
  EXPECT_EQ(In()->ReadKeyStroke(In(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors().size(), 1u);
  EXPECT_EQ(Bed().conIn().Pending(), 1u);  // no key lost
}

}  // namespace
