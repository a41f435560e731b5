// The by-name lookup of slot 34: the table, the case rule, the warning for
// an unknown name, and the entries reaching their operations.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "core/driver_unload.h"
#include "core/named_entries.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "flash_core_protocol.h"
#include "image/package.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Str;
using testtext::Wide;

constexpr const char* kLogName = "TarvexFlash.Log";

const std::vector<std::u16string> kNames = {
    u"DriverInit",          u"SetShellCurDir",
    u"SetEnableDbgLog",     u"LoadFileToBuffer",
    u"BufferToFile",        u"SetApplicationName",
    u"SetPackageStatus",    u"GetPackageStatus",
    u"SetForceit_Orla",     u"SetForcetype_Orla",
    u"SetNopause_Orla",     u"GetDispPlatformNew",
    u"GetDispVersionNew",   u"SetBvdtInfo_FD",
    u"GetBvdtInfo_FD",      u"SetCommand_Edt",
    u"GetEnableStatus_Edt", u"ProcUpdCommand_Edt",
    u"SetCmdLineArgument",  u"GetArguFilterStatus_Pkg",
};

class NamedEntriesTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    poolBefore_ = Bed().memory().LivePoolBlocks();
  }
  void TearDown() override {
    FlashCoreUnload(Bed().HostImageHandle());
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    TestBedTest::TearDown();
  }

  VOID* Lookup(const std::u16string& name) {
    std::vector<CHAR16> w = Wide(name);
    return g_sFlashCoreProtocol.GetNamedEntry(w.data());
  }
  std::string Log() {
    return Bed().fs().HostFileExists(kLogName) ? Bed().fs().ReadHostFile(kLogName) : "";
  }
  size_t Warnings() {
    const std::string text = Log();
    size_t n = 0;
    for (size_t at = text.find("not found ptr"); at != std::string::npos;
         at = text.find("not found ptr", at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  size_t poolBefore_ = 0;
};

TEST_F(NamedEntriesTest, TableHoldsTheTwentyEntriesInOrder) {
  NAMED_ENTRY table[kNamedEntryCount + 1];
  ASSERT_EQ(BuildNamedEntryTable(table, kNamedEntryCount + 1), kNamedEntryCount + 1);
  std::set<VOID*> functions;
  for (size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(Str(table[i].Name), kNames[i]);
    EXPECT_NE(table[i].Function, nullptr) << i;
    functions.insert(table[i].Function);
  }
  EXPECT_EQ(functions.size(), kNames.size()) << "two names share a function";
  EXPECT_EQ(table[kNamedEntryCount].Function, nullptr);
  EXPECT_EQ(table[kNamedEntryCount].Name[0], 0);

  // A short table is filled only as far as it reaches.
  NAMED_ENTRY small[3];
  small[2].Function = reinterpret_cast<VOID*>(0x1234);
  EXPECT_EQ(BuildNamedEntryTable(small, 2), 2u);
  EXPECT_EQ(Str(small[1].Name), u"SetShellCurDir");
  EXPECT_EQ(small[2].Function, reinterpret_cast<VOID*>(0x1234));
}

TEST_F(NamedEntriesTest, LookupIgnoresTheCaseOfLetters) {
  NAMED_ENTRY table[kNamedEntryCount + 1];
  BuildNamedEntryTable(table, kNamedEntryCount + 1);
  for (size_t i = 0; i < kNames.size(); ++i) {
    SCOPED_TRACE(std::string(kNames[i].begin(), kNames[i].end()));
    std::u16string lower = kNames[i];
    std::u16string upper = kNames[i];
    for (char16_t& c : lower) c = (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c;
    for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c;
    EXPECT_EQ(Lookup(kNames[i]), table[i].Function);
    EXPECT_EQ(Lookup(lower), table[i].Function);
    EXPECT_EQ(Lookup(upper), table[i].Function);
  }
  EXPECT_EQ(Lookup(u"dRiVeRiNiT"), table[0].Function);
}

TEST_F(NamedEntriesTest, UnknownNamesAreAnsweredWithNullAndAWarning) {
  SetEnableDbgLog(4);
  const std::u16string names[] = {
      u"NoSuchEntry",
      u"DriverIni",
      u"DriverInitX",
      u"DriverInit ",
      u" DriverInit",
      u"",
      u"Driver_Init",
      // Only A-Z fold: a character next to the letters does not match.
      u"DriverInit\u0130",
      u"SetForceit\u007FOrla",
      std::u16string(100, u'D'),
  };
  for (const std::u16string& name : names) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    EXPECT_EQ(Lookup(name), nullptr);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("===== Critical Warning =====\r\n\r\nnot found ptr (NoSuchEntry)\r\n\r\n"
                     "============================\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("not found ptr ()\r\n"), std::string::npos);

  EXPECT_EQ(Warnings(), std::size(names));

  // A NULL name is unknown too; a known one writes no warning.
  EXPECT_EQ(g_sFlashCoreProtocol.GetNamedEntry(nullptr), nullptr);
  EXPECT_NE(Lookup(u"BufferToFile"), nullptr);
  EXPECT_EQ(Warnings(), std::size(names) + 1);
}

// The entries that front existing operations reach them with their
// arguments.
TEST_F(NamedEntriesTest, EntriesReachTheirOperations) {
  auto setEnableDbgLog =
      reinterpret_cast<FLASH_NAMED_SET_ENABLE_DBG_LOG>(Lookup(u"SetEnableDbgLog"));
  ASSERT_NE(setEnableDbgLog, nullptr);
  setEnableDbgLog(3);
  EXPECT_TRUE(m_bDebugLogEnabled);
  EXPECT_EQ(m_byDebugLogLevel, 3);

  using GetStatus = BOOLEAN(EFIAPI*)();
  auto getPackageStatus = reinterpret_cast<GetStatus>(Lookup(u"GetPackageStatus"));
  ASSERT_NE(getPackageStatus, nullptr);
  EXPECT_FALSE(getPackageStatus());
  m_bPackageStatus = TRUE;
  EXPECT_TRUE(getPackageStatus());

  auto setShellCurDir = reinterpret_cast<FLASH_NAMED_SET_SHELL_CUR_DIR>(Lookup(u"SetShellCurDir"));
  ASSERT_NE(setShellCurDir, nullptr);
  std::vector<CHAR16> path = Wide(u"fs0:\\EFI\\TOOLS");
  setShellCurDir(path.data());
  EXPECT_EQ(Str(m_wcShellCurDir), u"\\EFI\\TOOLS");
  Bed().fs().WriteHostFile("EFI/TOOLS/.keep", "");

  auto bufferToFile = reinterpret_cast<FLASH_NAMED_BUFFER_TO_FILE>(Lookup(u"BufferToFile"));
  auto loadFileToBuffer =
      reinterpret_cast<FLASH_NAMED_LOAD_FILE_TO_BUFFER>(Lookup(u"LoadFileToBuffer"));
  ASSERT_NE(bufferToFile, nullptr);
  ASSERT_NE(loadFileToBuffer, nullptr);
  std::vector<CHAR16> name = Wide(u"out.bin");
  UINT8 data[] = {1, 2, 3, 0, 5};
  ASSERT_TRUE(bufferToFile(name.data(), data, sizeof(data)));
  EXPECT_EQ(Bed().fs().ReadHostFile("EFI/TOOLS/out.bin"), std::string("\1\2\3\0\5", 5));
  UINT8* read = nullptr;
  UINT32 size = 0;
  ASSERT_TRUE(loadFileToBuffer(name.data(), &read, &size));
  EXPECT_EQ(size, sizeof(data));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(read), size), std::string("\1\2\3\0\5", 5));
  gBS->FreePool(read);
}

}  // namespace
