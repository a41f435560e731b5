// The OEM ME update: the command line handed to the front-end's shell, the
// "error.log" verdict, the package path and the refusals of unsafe settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "flash/oem_me_update.h"
#include "core/module_state.h"
#include "image/package.h"
#include "settings/ini_settings.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "tests/support/package_builder.h"
#include "tests/support/testbed_fixture.h"

namespace {

constexpr const char* kTool = "FwUpdLcl.efi";

// The front-end's shell as the tool would behave: records every command
// line, notes what the current directory held when it ran and may leave an
// "error.log".
struct FakeShell {
  sim::FileSystem* fs = nullptr;
  std::vector<std::u16string> lines;
  bool errorLogPresentAtCall = false;
  std::vector<std::string> mustExistAtCall;  // files the tool needs
  bool allPresentAtCall = true;
  bool writeErrorLog = false;
  std::string errorLogText;
};
FakeShell* g_shell = nullptr;

EFI_STATUS EFIAPI RunCommandLine(CHAR16* CommandLine) {
  g_shell->lines.emplace_back(reinterpret_cast<const char16_t*>(CommandLine));
  g_shell->errorLogPresentAtCall = g_shell->fs->HostFileExists("error.log");
  for (const std::string& f : g_shell->mustExistAtCall) {
    if (!g_shell->fs->HostFileExists(f)) g_shell->allPresentAtCall = false;
  }
  if (g_shell->writeErrorLog) g_shell->fs->WriteHostFile("error.log", g_shell->errorLogText);
  return EFI_DEVICE_ERROR;  // the result is not used
}

class OemMeUpdateTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    poolBefore_ = Bed().memory().LivePoolBlocks();
    shell_.fs = &Bed().fs();
    g_shell = &shell_;
    EFI_TIME t{};
    t.Year = 2026;
    t.Month = 5;
    t.Day = 6;
    t.Hour = 10;
    t.Minute = 20;
    t.Second = 30;
    t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
    Bed().clock().SetTime(t);
    SetLogFileName(WSTR("test.log"));
    SetEnableDbgLog(4);
    SetFileAccessCallback(RunCommandLine);
  }
  void TearDown() override {
    g_shell = nullptr;
    ResetModuleStates();
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    EXPECT_EQ(Bed().fs().OpenFileCount(), 0u) << "file left open";
    TestBedTest::TearDown();
  }

  static void Settings(const std::string& meFile, const std::string& command) {
    ASSERT_LT(meFile.size(), sizeof(g_sIniSettings.szUpdateOemMeFileName));
    ASSERT_LT(command.size(), sizeof(g_sIniSettings.szUpdateOemMeCommand));
    std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
    std::memcpy(g_sIniSettings.szUpdateOemMeFileName, meFile.data(), meFile.size());
    std::memcpy(g_sIniSettings.szUpdateOemMeCommand, command.data(), command.size());
  }
  void ToolPresent() { Bed().fs().WriteHostFile(kTool, "MZ tool"); }
  std::string Log() {
    return Bed().fs().HostFileExists("test.log") ? Bed().fs().ReadHostFile("test.log") : "";
  }
  std::string Console() { return Bed().conOut().TranscriptText(); }
  // Runs from a package "pkg.efi" that holds the resources Names, each
  // with the content "pack", as the package module finds it.
  void RunFromPackage(const std::vector<std::string>& names) {
    test_package::Package p;
    for (const std::string& name : names) p.resources.push_back({name, "pack"});
    Bed().fs().WriteHostFile("pkg.efi", test_package::Text(test_package::Build(p)));
    CHAR16 app[] = {'p', 'k', 'g', '.', 'e', 'f', 'i', 0};
    SetApplicationName(app);
    ASSERT_TRUE(SetPackageStatus());
    ASSERT_TRUE(GetPackageStatus());
  }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  FakeShell shell_;

 private:
  size_t poolBefore_ = 0;
};

TEST_F(OemMeUpdateTest, NoMeFileNameMeansNoUpdate) {
  ToolPresent();
  Settings("", "-generic");
  EXPECT_TRUE(ProcUpdOemME_extern());
  EXPECT_EQ(Log(), "[UpdateOEMME] disable\r\n");  // not even a trace line
  EXPECT_TRUE(shell_.lines.empty());
  EXPECT_EQ(Console(), "");
}

// The exact command line, with and without a command; a stale "error.log"
// is removed before the tool runs, and a clean run lets the flash go on.
TEST_F(OemMeUpdateTest, RunsTheToolWithTheCommandLine) {
  struct Case {
    const char* command;
    const char16_t* line;
  };
  const Case cases[] = {{"-generic", u"FwUpdLcl.efi -f me.bin -generic"},
                        {"", u"FwUpdLcl.efi -f me.bin "},
                        {"-allowsv -y", u"FwUpdLcl.efi -f me.bin -allowsv -y"}};
  ToolPresent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    shell_.lines.clear();
    Bed().conOut().ClearTranscript();
    Bed().fs().WriteHostFile("error.log", "stale\n");
    Settings("me.bin", c.command);
    EXPECT_TRUE(ProcUpdOemME_extern());
    ASSERT_EQ(shell_.lines.size(), 1u);
    EXPECT_EQ(shell_.lines[0], c.line);
    EXPECT_FALSE(shell_.errorLogPresentAtCall);
    EXPECT_EQ(Console(), "\r\n\r\n");
    const std::u16string line(c.line);
    EXPECT_TRUE(LogHas("exec (" + std::string(line.begin(), line.end()) + ")\r\n"));
  }
  EXPECT_TRUE(LogHas("===> ProcUpdOemME_extern [10:20:30] \n"));
  EXPECT_TRUE(LogHas("<=== ProcUpdOemME_extern\n"));
  EXPECT_TRUE(Bed().fs().HostFileExists(kTool));  // not packaged: nothing deleted
}

TEST_F(OemMeUpdateTest, ErrorLogStopsTheFlash) {
  struct Case {
    std::string errorLog;
    std::string shown;
  };
  const Case cases[] = {
      {"FW update failed\n", "FW update failed"},
      {"FW update failed", "FW update faile"},  // the last byte is always dropped
      {"", ""},                                 // an empty log: an empty frame
      {"x", ""},
  };
  ToolPresent();
  Settings("me.bin", "-generic");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorLog);
    Bed().conOut().ClearTranscript();
    shell_.writeErrorLog = true;
    shell_.errorLogText = c.errorLog;
    EXPECT_FALSE(ProcUpdOemME_extern());
    // The console shows each bare line feed as CR LF.
    std::string expected;
    for (char ch :
         "\n ===== Warning (FwUpdLcl.efi) ========\r\n  " + c.shown + "\n ==========\r\n") {
      if (ch == '\n' && (expected.empty() || expected.back() != '\r')) expected += '\r';
      expected += ch;
    }
    EXPECT_EQ(Console(), expected);
    EXPECT_TRUE(LogHas("<=== ProcUpdOemME_extern (error.log found)\n"));
  }
}

TEST_F(OemMeUpdateTest, MissingToolIsAWarning) {
  Settings("me.bin", "-generic");
  EXPECT_FALSE(ProcUpdOemME_extern());
  EXPECT_TRUE(shell_.lines.empty());
  EXPECT_EQ(Console(), "Warning! - utility FwUpdLcl.efi not found.\r\n");
  EXPECT_TRUE(LogHas("exec (FwUpdLcl.efi -f me.bin -generic)\r\nOpen file [\\FwUpdLcl.efi] fail"));
  EXPECT_TRUE(LogHas("utility FwUpdLcl.efi (not found)\r\n"));
}

TEST_F(OemMeUpdateTest, ToolIsLookedForInTheCurrentDirectory) {
  Bed().fs().WriteHostFile("EFI/ME/FwUpdLcl.efi", "MZ tool");
  Bed().fs().WriteHostFile("EFI/ME/error.log", "stale\n");
  SetShellCurDir(WSTR("fs0:\\EFI\\ME"));
  Settings("me.bin", "-generic");
  EXPECT_TRUE(ProcUpdOemME_extern());
  EXPECT_EQ(shell_.lines.size(), 1u);
  EXPECT_FALSE(Bed().fs().HostFileExists("EFI/ME/error.log"));
}

TEST_F(OemMeUpdateTest, NoCallbackFailsWithoutRunningAnything) {
  ToolPresent();
  SetFileAccessCallback(nullptr);
  Settings("me.bin", "-generic");
  EXPECT_FALSE(ProcUpdOemME_extern());
  EXPECT_EQ(Console(), "Warning! - ME update cannot run: no shell command service.\r\n");
  EXPECT_TRUE(LogHas("<=== ProcUpdOemME_extern (No file access callback)\n"));
}

// Settings that would change what the shell runs or which file is written
// are refused before anything is unpacked or run.
TEST_F(OemMeUpdateTest, UnsafeSettingsAreRefused) {
  struct Case {
    std::string meFile;
    std::string command;
    std::string warning;
  };
  const std::string notPlain = "is not a plain file name.\r\n";
  const std::string special = "holds a character the shell treats specially.\r\n";
  const std::vector<Case> cases = {
      {"..\\me.bin", "", "Warning! - ME File (..\\me.bin) " + notPlain},
      {"\\EFI\\me.bin", "", "Warning! - ME File (\\EFI\\me.bin) " + notPlain},
      {"dir/me.bin", "", "Warning! - ME File (dir/me.bin) " + notPlain},
      {"fs1:me.bin", "", "Warning! - ME File (fs1:me.bin) " + notPlain},
      {"me..bin", "", "Warning! - ME File (me..bin) " + notPlain},
      {"me.bin", "-generic | rm x", "Warning! - [UpdateOEMME] Command " + special},
      {"me.bin", "> out.txt", "Warning! - [UpdateOEMME] Command " + special},
      {"me.bin", "< in.txt", "Warning! - [UpdateOEMME] Command " + special},
      {"me.bin", "%path%", "Warning! - [UpdateOEMME] Command " + special},
      {"me.bin", "^x", "Warning! - [UpdateOEMME] Command " + special},
      {"me.bin", "-a #comment", "Warning! - [UpdateOEMME] Command " + special},
      {"me.bin", "\"quoted\"", "Warning! - [UpdateOEMME] Command " + special},
      {"me%1.bin", "", "Warning! - [UpdateOEMME] MEFileName " + special},
      {"me.bin>x", "", "Warning! - [UpdateOEMME] MEFileName " + special},
  };
  ToolPresent();
  RunFromPackage({kTool, "me.bin"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meFile + " / " + c.command);
    Bed().conOut().ClearTranscript();
    Settings(c.meFile, c.command);
    EXPECT_FALSE(ProcUpdOemME_extern());
    EXPECT_EQ(Console(), c.warning);
  }
  EXPECT_TRUE(shell_.lines.empty());
  EXPECT_FALSE(LogHas("===> GetResourceFile"));  // nothing unpacked
  EXPECT_FALSE(Bed().fs().HostFileExists("me.bin"));
  EXPECT_TRUE(LogHas("[UpdateOEMME] MEFileName (..\\me.bin) is not a plain file name\r\n"));
  EXPECT_TRUE(LogHas("[UpdateOEMME] Command holds a shell special character\r\n"));
  EXPECT_TRUE(LogHas("<=== ProcUpdOemME_extern (Shell special character)\n"));
}

// A command line longer than its 2048-byte buffer would be cut: refused.
TEST_F(OemMeUpdateTest, TooLongCommandLineIsRefused) {
  ToolPresent();
  // "FwUpdLcl.efi -f " (16) + name + " " + command: 1023 characters fit.
  Settings("me.bin", std::string(1023 - 16 - 6 - 1, 'c'));
  EXPECT_TRUE(ProcUpdOemME_extern());
  ASSERT_EQ(shell_.lines.size(), 1u);
  EXPECT_EQ(shell_.lines[0].size(), 1023u);

  Bed().conOut().ClearTranscript();
  Settings("me.bin", std::string(1023 - 16 - 6, 'c'));
  EXPECT_FALSE(ProcUpdOemME_extern());
  EXPECT_EQ(shell_.lines.size(), 1u);
  EXPECT_EQ(Console(), "Warning! - ME update command line too long.\r\n");

  // A setting without its terminator is not read past its field.
  Bed().conOut().ClearTranscript();
  Settings("me.bin", "");
  std::memset(g_sIniSettings.szUpdateOemMeCommand, 'c',
              sizeof(g_sIniSettings.szUpdateOemMeCommand));
  EXPECT_FALSE(ProcUpdOemME_extern());
  EXPECT_EQ(Console(), "Warning! - [UpdateOEMME] setting too long.\r\n");
  EXPECT_EQ(shell_.lines.size(), 1u);
}

TEST_F(OemMeUpdateTest, PackagedToolAndImageAreUnpackedAndRemoved) {
  RunFromPackage({"other.bin", "ME.BIN", kTool});
  shell_.mustExistAtCall = {kTool, "me.bin"};
  Settings("me.bin", "-generic");
  EXPECT_TRUE(ProcUpdOemME_extern());
  const std::string log = Log();
  const size_t tool = log.find("resource file saved. (FwUpdLcl.efi)\r\n");
  ASSERT_NE(tool, std::string::npos) << log;
  EXPECT_NE(log.find("resource file saved. (me.bin)\r\n", tool), std::string::npos);
  ASSERT_EQ(shell_.lines.size(), 1u);
  EXPECT_EQ(shell_.lines[0], u"FwUpdLcl.efi -f me.bin -generic");
  EXPECT_TRUE(shell_.allPresentAtCall);
  EXPECT_FALSE(Bed().fs().HostFileExists(kTool));
  EXPECT_FALSE(Bed().fs().HostFileExists("me.bin"));
  EXPECT_EQ(Console(), "\r\n\r\n");
}

TEST_F(OemMeUpdateTest, PackageWithoutAResourceIsAWarning) {
  struct Case {
    std::vector<std::string> holds;
    std::string warning;
  };
  const Case cases[] = {
      {{"me.bin"}, "Warning! - utility (FwUpdLcl.efi) not found in current package.\r\n"},
      {{kTool}, "Warning! - ME File (me.bin) not found in current package.\r\n"},
  };
  Settings("me.bin", "-generic");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Bed().conOut().ClearTranscript();
    RunFromPackage(c.holds);
    EXPECT_FALSE(ProcUpdOemME_extern());
    EXPECT_EQ(Console(), c.warning);
    EXPECT_FALSE(Bed().fs().HostFileExists(kTool));  // nothing unpacked is left behind
  }
  EXPECT_TRUE(shell_.lines.empty());
}

// Running from a package, the tool comes from the package only, and the
// unpacked files are deleted after the run: a tool that lies in the
// directory refuses the update before anything is unpacked, and it is
// neither used nor removed.
TEST_F(OemMeUpdateTest, PackagedRunIgnoresAToolOutsideThePackage) {
  ToolPresent();
  RunFromPackage({"me.bin"});
  Settings("me.bin", "-generic");
  EXPECT_FALSE(ProcUpdOemME_extern());
  EXPECT_EQ(Console(),
            "Warning! - a file FwUpdLcl.efi is in the current directory; the ME update from the "
            "package would replace it.\r\n");
  EXPECT_TRUE(Bed().fs().HostFileExists(kTool));  // a tool that was not unpacked stays
  EXPECT_TRUE(shell_.lines.empty());
}

}  // namespace
