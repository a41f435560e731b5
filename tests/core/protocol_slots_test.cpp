// The protocol table in slot order and the slots that the core answers
// itself: progress, headers, driver version, exit status, warning texts,
// the pause after flashing and the update fronts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "core/containers.h"
#include "console/progress.h"
#include "core/core_services.h"
#include "core/driver_unload.h"
#include "core/named_entries.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "flash/initialize.h"
#include "flash_core_protocol.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "settings/settings_variable.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/variable_store.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/block_plan.h"
#include "smi/smi_port.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Str;

constexpr const char* kLogName = "TarvexFlash.Log";

// One 80-column row: Text from Column on, blanks elsewhere, LF in column 79.
std::u16string Row(const std::u16string& text, size_t column) {
  std::u16string row(80, u' ');
  row.replace(column, text.size(), text);
  row[79] = u'\n';
  return row;
}

void SetName(CHAR8* field, const std::string& name) {
  std::memset(field, 0, 1024);
  std::memcpy(field, name.data(), name.size());
}

class ProtocolSlotsTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
    poolBefore_ = Bed().memory().LivePoolBlocks();
  }
  void TearDown() override {
    std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
    FlashCoreUnload(Bed().HostImageHandle());
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    TestBedTest::TearDown();
  }

  FLASH_CORE_PROTOCOL& Core() { return g_sFlashCoreProtocol; }

  void LogOn() { SetEnableDbgLog(4); }
  std::string Log() {
    return Bed().fs().HostFileExists(kLogName) ? Bed().fs().ReadHostFile(kLogName) : "";
  }
  // The operations reached, in order, by their trace entry lines
  // "===> Name [".
  std::vector<std::string> Reached() {
    std::vector<std::string> names;
    const std::string log = Log();
    const std::string enter = "===> ";
    size_t start = 0;
    for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
      const std::string line = log.substr(start, end + 1 - start);
      if (line.compare(0, enter.size(), enter) == 0) {
        names.push_back(line.substr(enter.size(), line.find(" [") - enter.size()));
      }
      start = end + 1;
    }
    return names;
  }
  void ClearLog() {
    ResetLogState();
    LogOn();
  }

  // Installs a normalized settings text as the one in force.
  void UseSettings(std::string text) {
    ResetIniReaderState();
    VOID* pool = nullptr;
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, text.size() + 1, &pool), EFI_SUCCESS);
    std::memcpy(pool, text.c_str(), text.size() + 1);
    UINT32 size = static_cast<UINT32>(text.size());
    NormalizeIniText(static_cast<CHAR8*>(pool), &size);
    g_pbyIniBuffer = static_cast<CHAR8*>(pool);
    g_dwIniBufferSize = size;
  }

  // A pointer into memory that is no longer allocated: any access faults.
  UINT8* Untouchable() {
    VOID* pool = nullptr;
    EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 64, &pool), EFI_SUCCESS);
    gBS->FreePool(pool);
    return static_cast<UINT8*>(pool);
  }

  std::u16string Console() { return Bed().conOut().Transcript(); }

 private:
  size_t poolBefore_ = 0;
};

// The slots the core answers through functions with external names sit at
// their positions.
TEST_F(ProtocolSlotsTest, SlotsAreInTableOrder) {
  const auto slot = [&](size_t n) { return reinterpret_cast<VOID**>(&Core())[n]; };
  struct Case {
    size_t index;
    VOID* function;
  };
  const auto fn = [](auto* f) { return reinterpret_cast<VOID*>(f); };
  const Case cases[] = {
      {1, fn(RunShellFlash)},
      {2, fn(GetNewPlatformInfo)},
      {3, fn(SetProgressCallback)},
      {4, fn(LoadSettings)},
      {5, fn(RunSecureFlash)},
      {6, fn(CopyBiosImage)},
      {7, fn(CopySettingsImage)},
      {8, fn(CopyEcImage)},
      {9, fn(HasEcImage)},
      {10, fn(GetEcSizeIndex)},
      {12, fn(InitFunctionalSwitch)},
      {14, fn(GetShellFlashHeader)},
      {15, fn(GetDriverVersion)},
      {16, fn(GetEfiToolHeader)},
      {19, fn(ChkFilterTblArgvFront)},
      {20, fn(DisplayUsageFront)},
      {21, fn(SetReservedPointer)},
      {23, fn(SetExitCode)},
      {24, fn(GetExitStatus)},
      {26, fn(BuildSecurityAcWarning)},
      {27, fn(BuildLauncherAcWarning)},
      {30, fn(GetCurrentPlatformInfo)},
      {31, fn(GetVendorId)},
      {32, fn(PauseAfterFlash)},
      {33, fn(SetFileAccessCallbackFront)},
      {34, fn(GetNamedEntry)},
  };
  for (const Case& c : cases) EXPECT_EQ(slot(c.index), c.function) << "slot " << c.index;
  for (size_t n = 0; n < 35; ++n) EXPECT_NE(slot(n), nullptr) << "slot " << n;
}

TEST_F(ProtocolSlotsTest, LoadSettingsParsesTheTextUnlessTheVariableHadSettings) {
  LogOn();
  CHAR8 text[] = "[AC_Adapter]\r\nFlag=0\r\n";
  UINT32 size = sizeof(text) - 1;
  g_sFunctionalSwitch.CheckAC = 1;
  EXPECT_EQ(Core().LoadSettings(text, &size), EFI_SUCCESS);
  EXPECT_EQ(g_sFunctionalSwitch.CheckAC, 0) << "the front-end's text was not parsed";

  // The one-shot variable's settings replace the front-end's text.
  const std::string fromVariable = "[AC_Adapter]\r\nFlag=1\r\n";
  Bed().variables().Put(u"FlashINISettings", kFlashIniSettingsGuid,
                        EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE,
                        std::vector<uint8_t>(fromVariable.begin(), fromVariable.end()));
  EXPECT_EQ(Core().LoadSettings(text, &size), EFI_SUCCESS);
  EXPECT_EQ(g_sFunctionalSwitch.CheckAC, 1) << "the variable's text was not used";
  EXPECT_FALSE(Bed().variables().Exists(u"FlashINISettings", kFlashIniSettingsGuid));
}

// Slot 1 reads the query switches before the switch initialisation could
// reset them, and never touches the input buffer for a map query. Each of
// these routes ends without the configured final action: the firmware's
// completion call gets no action and keeps CMOS, although the defaults ask
// for a reboot.
TEST_F(ProtocolSlotsTest, ShellFlashRoutesByTheQuerySwitches) {
  sim::vfw::VirtualPlatform platform{sim::vfw::PlatformConfig{}};
  platform.Install(Bed());
  ASSERT_TRUE(FindSMICommadPort());
  struct Case {
    const char* name;
    UINT8 protectMap;
    UINT8 regionMap;
    EFI_STATUS status;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"protect map", 1, 1, EFI_SUCCESS, {"FuncOlmic_16h", "FreeResource"}},
      {"region map", 0, 1, EFI_SUCCESS, {"FuncOlmic_17h", "FuncOlmic_16h", "FreeResource"}},
      {"update", 0, 0, EFI_UNSUPPORTED, {"FreeResource", "FuncOlmic_16h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFunctionalSwitchState();  // not initialised: the defaults would clear the queries
    g_sFunctionalSwitch.QueryProtectMap = c.protectMap;
    g_sFunctionalSwitch.QueryRegionMap = c.regionMap;
    ClearLog();
    UINT8* input = c.status == EFI_SUCCESS ? Untouchable() : nullptr;
    const uint64_t completions = platform.CompletionCount();
    EXPECT_EQ(Core().RunShellFlash(input, 0x1000), c.status);
    // The steps that tell the three routes apart, in the order reached.
    const std::vector<std::string> steps = {"FuncOlmic_17h", "FuncOlmic_16h", "FreeResource"};
    std::vector<std::string> reached;
    for (const std::string& name : Reached()) {
      if (std::find(steps.begin(), steps.end(), name) != steps.end()) reached.push_back(name);
    }
    EXPECT_EQ(reached, c.steps);
    EXPECT_TRUE(m_bSwitchInitialized);
    EXPECT_EQ(g_sFunctionalSwitch.Reboot, 1) << "the defaults ask for a reboot";
    ASSERT_EQ(platform.CompletionCount(), completions + 1);
    EXPECT_EQ(platform.LastCompletion()->action, 0);
    EXPECT_EQ(platform.LastCompletion()->clearCmos, 0);
    EXPECT_EQ(platform.LastCompletion()->completeStatus, 0);
  }
}

TEST_F(ProtocolSlotsTest, NewPlatformInfoNeedsAnOutputBuffer) {
  LogOn();
  EXPECT_EQ(Core().GetNewPlatformInfo(Untouchable(), 0x1000, nullptr), EFI_INVALID_PARAMETER);
  UINT8 out[1024];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(Core().GetNewPlatformInfo(nullptr, 0x1000, out), EFI_INVALID_PARAMETER);
  for (UINT8 b : out) ASSERT_EQ(b, 0xEE);
  // An image without a BVDT gives the lookup's failure, and Out keeps its
  // content.
  UINT8 image[64] = {};
  EXPECT_EQ(Core().GetNewPlatformInfo(image, sizeof(image), out), EFI_UNSUPPORTED);
  for (UINT8 b : out) ASSERT_EQ(b, 0xEE);
}

std::vector<UINTN> g_progress;
VOID EFIAPI RecordProgress(UINTN Percent) {
  g_progress.push_back(Percent);
}

TEST_F(ProtocolSlotsTest, ProgressReachesTheCallbackWhileOneIsSet) {
  g_progress.clear();
  ReportProgress(10);  // no callback yet
  Core().SetProgressCallback(RecordProgress);
  ReportProgress(0);
  ReportProgress(42);
  ReportProgress(100);
  ReportProgress(250);
  Core().SetProgressCallback(nullptr);
  ReportProgress(50);
  EXPECT_EQ(g_progress, (std::vector<UINTN>{0, 42, 100, 100}));
}

TEST_F(ProtocolSlotsTest, HeadersOverwriteEachGivenBuffer) {
  struct Case {
    FLASH_CORE_GET_HEADER slot;
    std::u16string version;
  };
  const Case cases[] = {
      {Core().GetShellFlashHeader, u"Version 1.2t"},
      {Core().GetEfiToolHeader, u"Version 1.00.22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version.begin(), c.version.end()));
    CHAR16 title[80];
    CHAR16 version[40];
    CHAR16 build[10];
    std::fill(std::begin(title), std::end(title), u'x');
    std::fill(std::begin(version), std::end(version), u'x');
    std::fill(std::begin(build), std::end(build), u'x');
    c.slot(title, version, build);
    EXPECT_EQ(Str(title), u"TarvexK4N BIOS Flash Utility");
    EXPECT_EQ(Str(version), c.version);
    EXPECT_EQ(Str(build), u".00");
    // Missing buffers are skipped.
    std::fill(std::begin(version), std::end(version), u'x');
    c.slot(nullptr, version, nullptr);
    EXPECT_EQ(Str(version), c.version);
    c.slot(nullptr, nullptr, nullptr);
  }
}

TEST_F(ProtocolSlotsTest, DriverVersionIsTheTextOfTheLastImageCheck) {
  CHAR8 buffer[16];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_FALSE(Core().GetDriverVersion(buffer));
  EXPECT_EQ(buffer[0], 0);

  std::memcpy(m_szDriverVersion, "1.2d", 5);
  m_bDriverMarkerFound = TRUE;
  EXPECT_TRUE(Core().GetDriverVersion(buffer));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "1.2d");

  // At most 15 characters and the terminator, even without one stored.
  std::memset(m_szDriverVersion, 'v', sizeof(m_szDriverVersion));
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_TRUE(Core().GetDriverVersion(buffer));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer)), std::string(15, 'v'));
  EXPECT_FALSE(Core().GetDriverVersion(nullptr));
}

TEST_F(ProtocolSlotsTest, ExitStatusCarriesTheStoredCode) {
  struct Case {
    UINT32 code;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {5, EFIERR(5)},
      {0, EFI_SUCCESS},
      {0xFFFFFFFF, 0x80000000FFFFFFFFull},
      {0x80000001u, 0x8000000080000001ull},
      {1, EFI_LOAD_ERROR},
  };
  EXPECT_EQ(Core().GetExitStatus(), EFI_SUCCESS);  // nothing stored yet
  for (const Case& c : cases) {
    Core().SetExitCode(c.code);
    EXPECT_EQ(Core().GetExitStatus(), c.status) << c.code;
    EXPECT_EQ(m_dwExitCode, c.code);
  }
}

EFI_STATUS EFIAPI RunNothing(CHAR16*) {
  return EFI_SUCCESS;
}

TEST_F(ProtocolSlotsTest, ReservedPointerAndFileAccessCallbackAreStored) {
  int anything = 0;
  Core().SetReservedPointer(&anything);
  EXPECT_EQ(m_pReserved, &anything);
  Core().SetReservedPointer(nullptr);
  EXPECT_EQ(m_pReserved, nullptr);

  Core().SetFileAccessCallback(RunNothing);
  EXPECT_EQ(m_pfnFileAccess, RunNothing);
}

// The layout for an 80-column screen, for texts of every shape.
TEST_F(ProtocolSlotsTest, WarningLayoutCentresEachLineInItsRow) {
  const std::u16string long79(79, u'a');
  const std::u16string long80(80, u'b');
  std::u16string long100;
  for (int i = 0; i < 100; ++i) long100.push_back(static_cast<char16_t>(u'0' + i % 10));
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string expected;  // without the final NUL
  };
  const Case cases[] = {
      {"empty", u"", u""},
      {"only line ends", u"\r\n\n\r", u""},
      {"one character", u"A", Row(u"A", 39)},
      {"two characters", u"AB", Row(u"AB", 39)},
      {"default text", u"Please do not remove the AC power!",
       Row(u"Please do not remove the AC power!", 23)},
      {"three lines, empty ones dropped", u"\r\nOne\r\n\r\nTwo lines\nThree\n",
       Row(u"One", 38) + Row(u"Two lines", 35) + Row(u"Three", 37)},
      {"79 characters", long79, Row(long79, 0)},
      // The LF in column 79 cuts an 80-character line.
      {"80 characters", long80, Row(long80.substr(0, 79), 0)},
      {"over-long line stays in its row", long100 + u"\nB",
       Row(long100.substr(0, 79), 0) + Row(u"B", 39)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CHAR16> text(c.text.begin(), c.text.end());
    text.push_back(0);
    CHAR16* layout = LayoutWarningText(text.data());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(Bed().memory().PoolSize(layout).value_or(0), (c.expected.size() + 1) * 2);
    EXPECT_EQ(Bed().memory().PoolType(layout).value_or(EfiMaxMemoryType), EfiRuntimeServicesData);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(layout), c.expected.size() + 1),
              c.expected + u'\0');
    gBS->FreePool(layout);
  }
}

// Slots 26 and 27 take their configured messages from the message table;
// without one they show the default text.
TEST_F(ProtocolSlotsTest, WarningSlotsUseTheConfiguredMessages) {
  UseSettings(
      "[MessageStringTable]\n"
      "SecWarn=\"Keep the AC adapter plugged in\\nLine two\\r\\nThird line\"\n"
      "LaunchWarn=\"Do not switch off\"\n");
  struct Case {
    const char* name;
    CHAR8* field;
    std::string messageName;
    FLASH_CORE_BUILD_WARNING slot;
    std::u16string expected;
  };
  const Case cases[] = {
      {"security, three lines", g_sIniSettings.szSecurityAcWarning, "SecWarn",
       Core().BuildSecurityAcWarning,
       Row(u"Keep the AC adapter plugged in", 25) + Row(u"Line two", 36) + Row(u"Third line", 35)},
      {"launcher", g_sIniSettings.szLauncherAcWarning, "LaunchWarn", Core().BuildLauncherAcWarning,
       Row(u"Do not switch off", 31)},
      {"security, unknown name", g_sIniSettings.szSecurityAcWarning, "NoSuchMessage",
       Core().BuildSecurityAcWarning, Row(u"Please do not remove the AC power!", 23)},
      {"launcher, no name", g_sIniSettings.szLauncherAcWarning, "", Core().BuildLauncherAcWarning,
       Row(u"Please do not remove the AC power!", 23)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetName(c.field, c.messageName);
    for (int call = 0; call < 2; ++call) {  // the same text every time
      CHAR16* text = c.slot();
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(Str(text), c.expected);
      EXPECT_EQ(Bed().memory().PoolSize(text).value_or(0), (c.expected.size() + 1) * 2);
      gBS->FreePool(text);
    }
    // The stored name is left as it was.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.field)), c.messageName);
  }
}

// A console input that has no key for the first polls, counting them.
struct ScriptedInput {
  EFI_SIMPLE_TEXT_IN_PROTOCOL protocol;
  int emptyPolls;
  EFI_STATUS failure;  // returned instead of a key when not EFI_SUCCESS
  int reads;
};
ScriptedInput g_input;

EFI_STATUS EFIAPI ScriptedRead(EFI_SIMPLE_TEXT_IN_PROTOCOL*, EFI_INPUT_KEY* Key) {
  ++g_input.reads;
  if (g_input.failure != EFI_SUCCESS) return g_input.failure;
  if (g_input.emptyPolls > 0) {
    --g_input.emptyPolls;
    return EFI_NOT_READY;
  }
  Key->ScanCode = 0;
  Key->UnicodeChar = u'y';
  return EFI_SUCCESS;
}

class PauseTest : public ProtocolSlotsTest {
 protected:
  void SetUp() override {
    ProtocolSlotsTest::SetUp();
    g_input = {};
    g_input.protocol.ReadKeyStroke = ScriptedRead;
    savedConIn_ = Bed().SystemTable()->ConIn;
    Bed().SystemTable()->ConIn = &g_input.protocol;
  }
  void TearDown() override {
    Bed().SystemTable()->ConIn = savedConIn_;
    ProtocolSlotsTest::TearDown();
  }

 private:
  EFI_SIMPLE_TEXT_IN_PROTOCOL* savedConIn_ = nullptr;
};

TEST_F(PauseTest, NoPauseUnlessConfigured) {
  Core().PauseAfterFlash();
  EXPECT_EQ(g_input.reads, 0);
  EXPECT_TRUE(Console().empty());
}

TEST_F(PauseTest, PauseShowsTheMessageAndPollsUntilAKey) {
  g_sIniSettings.byFlashCompletePause = 1;
  g_input.emptyPolls = 3;
  const uint64_t before = Bed().clock().NowMicroseconds();
  Core().PauseAfterFlash();
  EXPECT_EQ(Console(), u"\r\n                           Press any key to continue...  ");
  EXPECT_EQ(g_input.reads, 4);
  EXPECT_GE(Bed().clock().NowMicroseconds() - before, 3u * 1000) << "no Stall between polls";

  // A configured message, through the message table.
  UseSettings("[MessageStringTable]\nPauseMsg=\"Hit a key\"\n");
  SetName(g_sIniSettings.szPauseWarning, "PauseMsg");
  Bed().conOut().ClearTranscript();
  Core().PauseAfterFlash();
  EXPECT_EQ(Console(), u"\r\n                           Hit a key\r\n ");
}

TEST_F(PauseTest, PauseGivesUpOnABrokenConsole) {
  g_sIniSettings.byFlashCompletePause = 1;
  g_input.failure = EFI_DEVICE_ERROR;
  Core().PauseAfterFlash();
  EXPECT_EQ(g_input.reads, 1);
}

TEST_F(ProtocolSlotsTest, SwitchSlotsExchangeTheCoresRecord) {
  FUNCTIONAL_SWITCH mine{};
  mine.Revision = kFunctionalSwitchRevision;
  Core().InitFunctionalSwitch(&mine, FALSE);
  EXPECT_TRUE(m_bSwitchInitialized);
  EXPECT_EQ(mine.CheckAC, 1);
  EXPECT_EQ(mine.SMIErrorRetryCount, 5);
  mine.Confirm = 1;
  Core().SetFunctionalSwitch(&mine);
  EXPECT_EQ(g_sFunctionalSwitch.Confirm, 1);
  FUNCTIONAL_SWITCH copy{};
  copy.Revision = kFunctionalSwitchRevision;
  Core().GetFunctionalSwitch(&copy);
  EXPECT_EQ(copy.Confirm, 1);
  // Forced: the defaults again.
  Core().InitFunctionalSwitch(&copy, TRUE);
  EXPECT_EQ(copy.Confirm, 0);
}

TEST_F(ProtocolSlotsTest, PlatformInfoCopiesBelongToTheCaller) {
  CHAR16* model = nullptr;
  CHAR16* version = nullptr;
  UINT8 flag = 0xEE;
  Core().GetCurrentPlatformInfo(&model, &version, &flag);
  ASSERT_NE(model, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_NE(model, version);
  EXPECT_EQ(Bed().memory().PoolType(model).value_or(EfiMaxMemoryType), EfiRuntimeServicesData);
  EXPECT_EQ(Str(model), u"");  // no identity read yet
  EXPECT_EQ(flag, 0);
  gBS->FreePool(model);
  gBS->FreePool(version);
  Core().GetCurrentPlatformInfo(nullptr, nullptr, nullptr);

  UINT16 vendor = 0xEEEE;
  Core().GetVendorId(&vendor);
  EXPECT_EQ(vendor, 0);
  Core().GetVendorId(nullptr);
}

}  // namespace
