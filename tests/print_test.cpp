// Tests of Print: the formatted text reaches ConOut's OutputString in one
// call, long text is cut to the buffer, and without a console nothing is
// called and 0 is returned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/print.h"
#include "efi_globals.h"

namespace {

// What the fake console received, one entry per OutputString call.
std::vector<std::u16string> g_Written;
EFI_SIMPLE_TEXT_OUT_PROTOCOL* g_LastThis = nullptr;

EFI_STATUS EFIAPI FakeOutputString(EFI_SIMPLE_TEXT_OUT_PROTOCOL* This, CHAR16* String) {
  g_LastThis = This;
  g_Written.emplace_back(reinterpret_cast<const char16_t*>(String));
  return EFI_SUCCESS;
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
  ASSERT_EQ(g_Written.size(), 1u);
  EXPECT_EQ(g_Written[0].size(), Count);
  EXPECT_EQ(Count, 2047u);
  EXPECT_EQ(g_Written[0], Long.substr(0, Count));
}

TEST_F(PrintTest, NoConsoleNoCall) {
  SystemTable.ConOut = nullptr;
  EXPECT_EQ(Print(WSTR("lost %d\r\n"), 1), 0u);

  InitEfiGlobals(nullptr, nullptr);
  EXPECT_EQ(Print(WSTR("lost %d\r\n"), 2), 0u);
  EXPECT_TRUE(g_Written.empty());
}

}  // namespace
