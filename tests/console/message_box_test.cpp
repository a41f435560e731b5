// The console helpers behind the boxes: long texts printed whole in pieces
// that fit the print buffer, and the wait for a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/message_box.h"
#include "console/wait_key.h"
#include "console/efi_globals.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "tests/support/smi_test_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Wide;

// Printable text of `length` characters that repeats only every 95, so a
// character lost, doubled or moved at a piece boundary shows.
std::u16string Ramp(size_t length) {
  std::u16string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char16_t>(u' ' + i % 95));
  return text;
}

class MessageBoxTest : public smitest::SmiTest {
 protected:
  std::u16string Transcript() { return Bed().conOut().Transcript(); }
};

// The text goes through %s, so it is printed as it stands; the format's own
// directives are applied once.
TEST_F(MessageBoxTest, LongTextIsPrintedWholeAcrossPieces) {
  struct Case {
    const char* name;
    std::u16string argument;
    std::u16string expected;
  };
  std::u16string crlfAtBoundary = Ramp(299) + u"\r\n" + Ramp(20);
  const std::vector<Case> cases = {
      {"shorter than a piece", u"abc", u"abc"},
      {"exactly one piece", Ramp(300), Ramp(300)},
      {"one past a piece", Ramp(301), Ramp(301)},
      {"many pieces", Ramp(1000), Ramp(1000)},
      {"CR ending one piece and LF starting the next stay one line end", crlfAtBoundary,
       crlfAtBoundary},
      {"a percent sign in the argument is text", u"100% sure %d", u"100% sure %d"},
      {"cut at 4095 characters", Ramp(5000), Ramp(4095)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed().conOut().ClearTranscript();
    std::vector<CHAR16> argument = Wide(c.argument);
    PrintLongText(WSTR("%s"), argument.data());
    EXPECT_EQ(Transcript(), c.expected);
  }
}

TEST_F(MessageBoxTest, LongTextFormatsItsArguments) {
  PrintLongText(WSTR("[%3d%%] [%-4s] [%x]"), 7, WSTR("ab"), 0xBEEF);
  EXPECT_EQ(Transcript(), u"[  7%] [ab  ] [beef]");
}

// Without pool the text is lost, never printed from a buffer that is not
// there, and the loss is in the log.
TEST_F(MessageBoxTest, LongTextWithoutPoolPrintsNothing) {
  FailPool();
  PrintLongText(WSTR("%s"), WSTR("box"));
  RestoreAllocations();
  EXPECT_EQ(Transcript(), u"");
  EXPECT_TRUE(LogHas("PrintLongText (Allocate memory fail)")) << Log();
}

// The box is printed in white on red whatever the console showed before,
// the attribute is white on black afterwards, and a box without a
// directive ignores the bound.
TEST_F(MessageBoxTest, BoxAttributesAroundTheText) {
  EFI_SIMPLE_TEXT_OUT_PROTOCOL* out = gST->ConOut;
  out->SetAttribute(out, 0x1E);
  out->ClearScreen(out);
  ShowPowerMessageBox(WSTR("AB"), 42);
  ShowPowerMessageBox(WSTR("%3d"), 42);
  const sim::ConsoleOut& screen = Bed().conOut();
  EXPECT_EQ(Transcript(), u"AB\r\n 42\r\n");
  for (int col = 0; col < 3; ++col) {
    EXPECT_EQ(screen.AttrAt(col, 1), 0x4F) << "column " << col;
  }
  EXPECT_EQ(screen.AttrAt(0, 0), 0x4F);
  EXPECT_EQ(screen.AttrAt(2, 0), 0x1E) << "the line end writes no cell";
  EXPECT_EQ(screen.Attribute(), 0x0F);
}

// Answers of a scripted ReadKeyStroke, the last one repeated.
std::vector<EFI_STATUS> g_keyAnswers;
size_t g_keyReads = 0;

EFI_STATUS EFIAPI ScriptedReadKeyStroke(EFI_SIMPLE_TEXT_IN_PROTOCOL*, EFI_INPUT_KEY* key) {
  const EFI_STATUS status = g_keyAnswers[std::min(g_keyReads, g_keyAnswers.size() - 1)];
  ++g_keyReads;
  if (status == EFI_SUCCESS) *key = EFI_INPUT_KEY{0, u'k'};
  return status;
}

// The wait ends on the first answer other than EFI_NOT_READY, a device
// error included, and reads no further.
TEST_F(MessageBoxTest, WaitEndsOnTheFirstAnswerThatIsNotNotReady) {
  struct Case {
    const char* name;
    std::vector<EFI_STATUS> answers;
    size_t reads;
  };
  const std::vector<Case> cases = {
      {"a key at once", {EFI_SUCCESS}, 1},
      {"a key after two empty polls", {EFI_NOT_READY, EFI_NOT_READY, EFI_SUCCESS}, 3},
      {"a device error", {EFI_NOT_READY, EFI_DEVICE_ERROR}, 2},
  };
  EFI_SIMPLE_TEXT_IN_PROTOCOL* in = gST->ConIn;
  const auto saved = in->ReadKeyStroke;
  in->ReadKeyStroke = ScriptedReadKeyStroke;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_keyAnswers = c.answers;
    g_keyReads = 0;
    WaitForAnyKey();
    EXPECT_EQ(g_keyReads, c.reads);
  }
  in->ReadKeyStroke = saved;
}

// On the test bed's keyboard: one key taken from the script, the rest left
// for the next prompt.
TEST_F(MessageBoxTest, WaitTakesOneKeyOfTheScript) {
  Bed().conIn().PushKeys(u"yn");
  WaitForAnyKey();
  EXPECT_EQ(Bed().conIn().KeysRead(), 1u);
  EXPECT_EQ(Bed().conIn().Pending(), 1u);
}

}  // namespace
