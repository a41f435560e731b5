// Tests of Print: the formatted text reaches ConOut's OutputString, a bare
// line feed becomes CR LF, long text is cut to the buffer, and without a
// console nothing is called and 0 is returned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/print.h"
#include "console/efi_globals.h"

namespace {

// What the fake console received, one entry per OutputString call.
std::vector<std::u16string> g_Written;
EFI_SIMPLE_TEXT_OUT_PROTOCOL* g_LastThis = nullptr;

EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, CHAR16* String) {
  g_LastThis = This;
  g_Written.emplace_back(reinterpret_cast<const char16_t*>(String));
  return EFI_SUCCESS;
}

std::u16string Joined() {
  std::u16string All;
  for (const auto& Piece : g_Written) All += Piece;
  return All;
}

class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Written.clear();
    g_LastThis = nullptr;
    ConOut.OutputString = FakeOutputString;
    SystemTable.ConOut = &ConOut;
    InitEfiGlobals(nullptr, &SystemTable);
  }
  void TearDown() override { InitEfiGlobals(nullptr, nullptr); }

  EFI_SIMPLE_TEXT_OUT_PROTOCOL ConOut{};
  EFI_SYSTEM_TABLE SystemTable{};
};

TEST_F(PrintTest, WritesTheFormattedText) {
  UINTN Count = Print(WSTR("Value 0x%04x, %a %s%%\r\n"), 42, "in", WSTR("wide"));
  const std::u16string Expected = u"Value 0x002a, in wide%\r\n";
  ASSERT_EQ(g_Written.size(), 1u);
  EXPECT_EQ(g_Written[0], Expected);
  EXPECT_EQ(Count, Expected.size());
  EXPECT_EQ(g_LastThis, &ConOut);
}

TEST_F(PrintTest, LongTextIsCutAndTerminated) {
  const std::u16string Long(5000, u'x');
  UINTN Count = Print(WSTR("%s"), reinterpret_cast<const CHAR16*>(Long.c_str()));
  EXPECT_EQ(Count, 2047u);
  EXPECT_EQ(Joined(), Long.substr(0, Count));
  for (const auto& Piece : g_Written) EXPECT_LE(Piece.size(), 256u);
}

TEST_F(PrintTest, BareLineFeedsBecomeCrLf) {
  struct Case {
    const char16_t* Format;
    const char16_t* Shown;
  };
  const Case Cases[] = {
      {u"a\nb", u"a\r\nb"},   {u"a\r\nb", u"a\r\nb"},   {u"\n\n", u"\r\n\r\n"},
      {u"\rx\n", u"\rx\r\n"}, {u"\n\r\n", u"\r\n\r\n"},
  };
  for (const auto& C : Cases) {
    g_Written.clear();
    Print(reinterpret_cast<const CHAR16*>(C.Format));
    EXPECT_EQ(Joined(), std::u16string(C.Shown)) << "case " << (&C - Cases);
  }
}

TEST_F(PrintTest, ExpansionAcrossChunksKeepsEveryCharacter) {
  // 300 line feeds need 600 characters on screen: more than one chunk.
  const std::u16string Feeds(300, u'\n');
  Print(WSTR("%s"), reinterpret_cast<const CHAR16*>(Feeds.c_str()));
  std::u16string Expected;
  for (int I = 0; I < 300; ++I) Expected += u"\r\n";
  EXPECT_EQ(Joined(), Expected);
}

TEST_F(PrintTest, NoConsoleNoCall) {
  SystemTable.ConOut = nullptr;
  EXPECT_EQ(Print(WSTR("lost %d\r\n"), 1), 0u);

  InitEfiGlobals(nullptr, nullptr);
  EXPECT_EQ(Print(WSTR("lost %d\r\n"), 2), 0u);
  EXPECT_TRUE(g_Written.empty());
}

}  // namespace
