// The Platform.ini settings loader: the keys it reads and their defaults,
// the transfer into the functional switch, loads that build on each other,
// the firmware's command filter, the debug log it turns on and the buffer
// that keeps the text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "core/module_state.h"
#include "console/efi_globals.h"
#include "settings/platform_policy.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"
#include "host/samples.h"

namespace {

constexpr const char* kDefaultLog = "TarvexFlash.Log";

EFI_STATUS EFIAPI FailAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**) {
  return EFI_OUT_OF_RESOURCES;
}

// Refuses only runtime-services pool (the kept text's type), so that the
// reader's work buffers and the log still get theirs.
EFI_ALLOCATE_POOL g_realAllocatePool = nullptr;
EFI_STATUS EFIAPI FailRuntimePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  if (Type == EfiRuntimeServicesData) return EFI_OUT_OF_RESOURCES;
  return g_realAllocatePool(Type, Size, Buffer);
}

std::string Str(const CHAR8* s) {
  return std::string(reinterpret_cast<const char*>(s));
}

// The packed CHAR16 field LogFileName of the switch as UTF-16.
std::u16string SwitchLogFileName() {
  const auto* bytes = reinterpret_cast<const UINT8*>(g_sFunctionalSwitch.LogFileName);
  std::u16string name;
  for (size_t i = 0; i < 256; ++i) {
    const char16_t c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

// A filter block as the firmware returns it: signature, total length, table.
std::vector<UINT8> FilterBlock(const std::vector<UINT8>& table) {
  std::vector<UINT8> block = {'$', 'C', 'M', 'D', 'F', 'I', 'L', 'T'};
  const UINT32 length = static_cast<UINT32>(12 + table.size());
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<UINT8>(length >> (8 * i)));
  block.insert(block.end(), table.begin(), table.end());
  return block;
}

// Every test starts as "DriverInit" leaves a freshly loaded driver: switch
// and policy defaults, settings defaults, no text, no filter, no log.
class SettingsLoaderTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    ResetModules();
    EFI_TIME t{};
    t.Year = 2026;
    t.Month = 3;
    t.Day = 4;
    t.Hour = 12;
    t.Minute = 34;
    t.Second = 56;
    t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
    Bed().clock().SetTime(t);
    poolBefore_ = Bed().memory().LivePoolBlocks();
    InitialFunctionalSwitch(TRUE);
    ResetIniSettings();
  }
  void TearDown() override {
    ResetModules();
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    TestBedTest::TearDown();
  }
  void ResetModules() { ResetModuleStates(); }

  // Loads Text from a pool buffer of exactly its size (no terminator), so
  // that AddressSanitizer sees any access past it; returns the normalized
  // text the caller's buffer holds afterwards.
  std::string Load(const std::string& text) {
    VOID* pool = nullptr;
    EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, text.size() == 0 ? 1 : text.size(), &pool),
              EFI_SUCCESS);
    std::memcpy(pool, text.data(), text.size());
    UINT32 size = static_cast<UINT32>(text.size());
    LoadOption(static_cast<CHAR8*>(pool), &size);
    std::string normalized(static_cast<const char*>(pool), size);
    gBS->FreePool(pool);
    return normalized;
  }

  void KeepFilter(const std::vector<UINT8>& table) {
    const std::vector<UINT8> block = FilterBlock(table);
    ASSERT_TRUE(KeepFilterBlock(block.data(), static_cast<UINT32>(block.size())));
  }

  std::string Log(const char* name = kDefaultLog) {
    return Bed().fs().HostFileExists(name) ? Bed().fs().ReadHostFile(name) : "";
  }

 private:
  size_t poolBefore_ = 0;
};

// The carried sample file, with a firmware policy that asks for no version
// check so that CheckVersion visibly follows the policy.
TEST_F(SettingsLoaderTest, SamplePlatformIniGivesItsSettings) {
  m_sPlatformPolicy.ModelVersionCheck = 0;
  Load(samples::MakePlatformIni());

  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  EXPECT_EQ(sw.CheckAC, 1);
  EXPECT_EQ(sw.CheckDC, 1);
  EXPECT_EQ(g_sIniSettings.dwBatteryBound, 30u);
  EXPECT_EQ(sw.CheckModelName, 1);  // Flag=1
  EXPECT_EQ(sw.MultiModelName, 0);
  EXPECT_EQ(sw.CheckVersion, 0);  // Flag=2: the policy's choice
  EXPECT_EQ(sw.EnableVersionFormat, 1);
  EXPECT_EQ(Str(g_sIniSettings.szVersionFormat), "XXXXNNNN");
  EXPECT_EQ(sw.Reboot, 1);  // Action=2,0 reads as 2
  EXPECT_EQ(sw.Shutdown, 0);
  EXPECT_EQ(sw.ForceFlashAll, 1);
  EXPECT_EQ(sw.UpdateNvStorage, 1);
  EXPECT_EQ(sw.UpdateFactoryCopy, 0);  // its line is a comment
  EXPECT_EQ(sw.EnableLog, 0);
  EXPECT_EQ(sw.EnableMultiFd, 0);
  EXPECT_EQ(sw.LogLevel, 4);
  EXPECT_EQ(SwitchLogFileName(), u"TarvexFlash.Log");
  EXPECT_EQ(sw.SMIErrorRetryCount, 5);
  EXPECT_EQ(UINT32{sw.SMIErrorRetryDelay}, 100u);
  EXPECT_EQ(UINT32{sw.VerifyErrorRetryCount}, 3u);
  EXPECT_EQ(sw.CompareBeforeWrite, 1);
  EXPECT_EQ(sw.VerifyAfterWrite, 1);

  EXPECT_EQ(g_sIniSettings.byCommonFlash, 0) << "[CommonFlash] only appears in a comment";
  EXPECT_EQ(Str(g_sIniSettings.szSwitchString), "");
  EXPECT_EQ(Str(g_sIniSettings.szPlatformName[1]), std::string(samples::kModelName));
  EXPECT_EQ(Str(g_sIniSettings.szPlatformVersion[1]), std::string(samples::kBiosVersion));
  EXPECT_EQ(Str(g_sIniSettings.szSecurityAcWarning), "SecureFlashAcWarning");
  EXPECT_EQ(Str(g_sIniSettings.szLauncherAcWarning), "LauncherAcWarning");
  EXPECT_EQ(Str(g_sIniSettings.szPauseWarning), "PauseWarning");
  EXPECT_EQ(Str(g_sIniSettings.szEcDockWarning), "EcDockWarning");
  EXPECT_EQ(Str(g_sIniSettings.szCheckByBiosErrorMessage),
            "The firmware does not allow this BIOS version.");
  EXPECT_EQ(Str(g_sIniSettings.szUpdateOemMeFileName), "") << "an empty value is no value";
  EXPECT_EQ(g_sIniSettings.byEcProgressBar, 1);
  EXPECT_FALSE(Bed().fs().HostFileExists(kDefaultLog)) << "the sample does not ask for a log";
}

// One small text per row; Check reads what the row is about.
TEST_F(SettingsLoaderTest, TransferIntoTheSwitch) {
  struct Case {
    const char* name;
    std::function<void()> before;  // policy or switch state before the load
    const char* text;
    std::function<int()> field;
    int expected;
  };
  const auto sw = [](auto member) { return [member] { return int(g_sFunctionalSwitch.*member); }; };
  const std::function<void()> none = [] {};
  const Case cases[] = {
      {"Action=1 shuts down", none, "[FlashComplete]\nAction=1\n", sw(&FUNCTIONAL_SWITCH::Shutdown),
       1},
      {"Action=1 no reboot", none, "[FlashComplete]\nAction=1\n", sw(&FUNCTIONAL_SWITCH::Reboot),
       0},
      {"Action=0 no reboot", none, "[FlashComplete]\nAction=0\n", sw(&FUNCTIONAL_SWITCH::Reboot),
       0},
      {"Action=0 no shutdown", none, "[FlashComplete]\nAction=0\n",
       sw(&FUNCTIONAL_SWITCH::Shutdown), 0},
      {"Level=9 is 4", none, "[Log_file]\nLevel=9\n", sw(&FUNCTIONAL_SWITCH::LogLevel), 4},
      {"SMIErrorRetry low byte", none, "[Others]\nSMIErrorRetry=300\n",
       sw(&FUNCTIONAL_SWITCH::SMIErrorRetryCount), 44},
      {"ALP refused by policy", [] { m_sPlatformPolicy.AlpCommandAllowed = 0; },
       "[ForceFlash]\nALP=1\n", sw(&FUNCTIONAL_SWITCH::ForceFlashAlp), 0},
      {"ALP allowed by policy", [] { m_sPlatformPolicy.AlpCommandAllowed = 1; },
       "[ForceFlash]\nALP=1\n", sw(&FUNCTIONAL_SWITCH::ForceFlashAlp), 1},
      {"model check from policy", [] { m_sPlatformPolicy.ModelNameCheck = 0; },
       "[Platform_Check]\nFlag=3\n", sw(&FUNCTIONAL_SWITCH::CheckModelName), 0},
      {"model check off", none, "[Platform_Check]\nFlag=0\n",
       sw(&FUNCTIONAL_SWITCH::CheckModelName), 0},
      {"model check Flag=7", none, "[Platform_Check]\nFlag=7\n",
       sw(&FUNCTIONAL_SWITCH::CheckModelName), 0},
      {"version check forced on", [] { m_sPlatformPolicy.ModelVersionCheck = 0; },
       "[Bios_Version_Check]\nFlag=1\n", sw(&FUNCTIONAL_SWITCH::CheckVersion), 1},
      {"version check off", none, "[Bios_Version_Check]\nFlag=3\n",
       sw(&FUNCTIONAL_SWITCH::CheckVersion), 0},
      // A flag is 1 only for exactly 1.
      {"flag value 2", none, "[Region]\nBIOS=2\n", sw(&FUNCTIONAL_SWITCH::Bios), 0},
      {"flag value word", none, "[Region]\nBIOS=yes\n", sw(&FUNCTIONAL_SWITCH::Bios), 0},
      {"flag value 1", none, "[Region]\nBIOS=1\n", sw(&FUNCTIONAL_SWITCH::Bios), 1},
      {"CheckAC 2 is off", none, "[AC_Adapter]\nFlag=2\n", sw(&FUNCTIONAL_SWITCH::CheckAC), 0},
      {"DisableCompare clears", none, "[Others]\nDisableCompare=1\n",
       sw(&FUNCTIONAL_SWITCH::CompareBeforeWrite), 0},
      {"comparison off by policy", [] { m_sPlatformPolicy.ComparisonEnabled = 0; },
       "[Others]\nDisableCompare=0\n", sw(&FUNCTIONAL_SWITCH::CompareBeforeWrite), 0},
      {"compare never set again", [] { g_sFunctionalSwitch.CompareBeforeWrite = 0; },
       "[Others]\nDisableCompare=0\n", sw(&FUNCTIONAL_SWITCH::CompareBeforeWrite), 0},
      {"DisableVerify", none, "[Others]\nDisableVerify=1\n",
       sw(&FUNCTIONAL_SWITCH::VerifyAfterWrite), 0},
      {"checksum from policy", [] { m_sPlatformPolicy.FileChecksumVerify = 0; }, "",
       sw(&FUNCTIONAL_SWITCH::bVerifyChecksum), 0},
      {"multi FD", none, "[MULTI_FD]\nFlag=1\n", sw(&FUNCTIONAL_SWITCH::EnableMultiFd), 1},
      {"override reboot", none,
       "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=1\n",
       sw(&FUNCTIONAL_SWITCH::OverrideReboot), 1},
      {"override shutdown", none,
       "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=2\n",
       sw(&FUNCTIONAL_SWITCH::OverrideShutdown), 1},
      {"override S3", none,
       "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=0\n",
       sw(&FUNCTIONAL_SWITCH::OverrideS3), 1},
      {"override nothing", none,
       "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=3\n",
       sw(&FUNCTIONAL_SWITCH::OverrideDoNothing), 1},
      {"override clears the others", [] { g_sFunctionalSwitch.OverrideReboot = 1; },
       "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=3\n",
       sw(&FUNCTIONAL_SWITCH::OverrideReboot), 0},
      {"override disabled keeps", [] { g_sFunctionalSwitch.OverrideShutdown = 1; },
       "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=0\nAction=3\n",
       sw(&FUNCTIONAL_SWITCH::OverrideShutdown), 1},
      {"override disabled keeps 0", none,
       "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=0\nAction=3\n",
       sw(&FUNCTIONAL_SWITCH::OverrideDoNothing), 0},
      {"fields it does not own", [] { g_sFunctionalSwitch.Confirm = 1; }, "[Option]\nConfirm=0\n",
       sw(&FUNCTIONAL_SWITCH::Confirm), 1},
      {"factory copy restore", none, "[FactoryCopy]\nRestore=1\n",
       sw(&FUNCTIONAL_SWITCH::RestoreFactoryCopy), 1},
      {"secure boot check skip", none,
       "[EngineeringErrorDisable]\nSkipSecureBootProtectionCheck=1\n",
       sw(&FUNCTIONAL_SWITCH::SkipSecureBootProtectionCheck), 1},
      {"secure capsule flash", none, "[Others]\nDisableSecureCapsuleFlash=1\n",
       sw(&FUNCTIONAL_SWITCH::DisableSecureCapsuleFlash), 1},
      {"CheckByBios", none, "[Bios_Version_Check]\nCheckByBios=1\n",
       sw(&FUNCTIONAL_SWITCH::VersionCheckByBios), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModules();
    InitialFunctionalSwitch(TRUE);
    ResetIniSettings();
    c.before();
    Load(c.text);
    EXPECT_EQ(c.field(), c.expected);
  }
}

TEST_F(SettingsLoaderTest, DefaultsOfAnEmptyText) {
  strcpy(reinterpret_cast<char*>(g_sIniSettings.szPauseWarning), "Kept");
  ResetIniSettings();
  Load("");
  const INI_SETTINGS& s = g_sIniSettings;
  EXPECT_EQ(s.dwAcAdapterFlag, 1u);
  EXPECT_EQ(s.dwBatteryCheck, 0u);
  EXPECT_EQ(s.dwBatteryBound, 255u);
  EXPECT_EQ(s.dwPlatformCheckFlag, 3u);
  EXPECT_EQ(s.dwBiosVersionCheckFlag, 2u);
  EXPECT_EQ(s.dwFlashCompleteAction, 2u);
  EXPECT_EQ(s.dwFlashSecureBiosOverrideAction, 1u);
  EXPECT_EQ(s.byEcProgressBar, 1);
  EXPECT_EQ(s.dwVerifyErrorRetry, 3u);
  EXPECT_EQ(s.dwSmiErrorRetryDelay, 100u);
  EXPECT_EQ(s.dwSmiErrorRetry, 5u);
  EXPECT_EQ(Str(s.szLogFileName), "TarvexFlash.Log");
  EXPECT_EQ(Str(s.szPauseWarning), "Kept") << "a message name survives the reset";

  // The defaults keep the switch at its own defaults.
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  EXPECT_EQ(sw.CheckAC, 1);
  EXPECT_EQ(sw.CheckDC, 0);
  EXPECT_EQ(sw.CheckModelName, 1);
  EXPECT_EQ(sw.CheckVersion, 1);
  EXPECT_EQ(sw.Reboot, 1);
  EXPECT_EQ(sw.SMIErrorRetryCount, 5);
  EXPECT_EQ(UINT32{sw.SMIErrorRetryDelay}, 100u);
  EXPECT_EQ(UINT32{sw.VerifyErrorRetryCount}, 3u);
  EXPECT_EQ(sw.CompareBeforeWrite, 1);
  EXPECT_EQ(sw.VerifyAfterWrite, 1);
  EXPECT_EQ(sw.EnableLog, 0);
  EXPECT_EQ(SwitchLogFileName(), u"TarvexFlash.Log");
}

TEST_F(SettingsLoaderTest, ResetStoresDefaultsButKeepsMessageNames) {
  Load(
      "[CommonFlash]\nSwitchString=A B\nErrorMsg05=five\n"
      "[AC_Adapter]\nBatteryBound=40\nLauncherAcWarning=L\nSecurityAcWarning=S\n"
      "[FlashComplete]\nPauseWarning=P\n[UpdateEC]\nEC_DockWarning=D\n"
      "[Log_file]\nFileName=X.Log\n[ForceFlash]\nType#20=1\n");
  ASSERT_EQ(g_sIniSettings.byCommonFlash, 1);
  ResetIniSettings();
  const INI_SETTINGS& s = g_sIniSettings;
  EXPECT_EQ(s.byCommonFlash, 0);
  EXPECT_EQ(Str(s.szSwitchString), "");
  EXPECT_EQ(Str(s.szErrorMsg[5]), "");
  EXPECT_EQ(s.dwBatteryBound, 255u);
  EXPECT_EQ(s.byForceFlashType[0x20], 0);
  EXPECT_EQ(Str(s.szLogFileName), "TarvexFlash.Log");
  EXPECT_EQ(Str(s.szLauncherAcWarning), "L");
  EXPECT_EQ(Str(s.szSecurityAcWarning), "S");
  EXPECT_EQ(Str(s.szPauseWarning), "P");
  EXPECT_EQ(Str(s.szEcDockWarning), "D");

  // A fresh driver has even these empty.
  ResetIniSettingsState();
  EXPECT_EQ(Str(s.szLauncherAcWarning), "");
  EXPECT_EQ(Str(s.szPauseWarning), "");
  EXPECT_EQ(s.dwBatteryBound, 0u);
}

// Numbered keys are found in their formats (hexadecimal in lower case, so
// upper-case digits in the file match too) and land at their numbers;
// numbers outside a key's range are not read at all.
TEST_F(SettingsLoaderTest, NumberedKeys) {
  Load(
      "[CommonFlash]\nErrorMsg00=zero\nErrorMsg0A=ten\nErrorMsg13=last\nErrorMsg14=beyond\n"
      "[MULTI_FD]\nFD#00=first\nFD#99=last\nFD#100=beyond\nFD#7=short\n"
      "[Platform_Check]\nPlatformName0=zero\nPlatformName1=one\nPlatformName20=twenty\n"
      "PlatformName21=beyond\n"
      "[PlatformVersion]\nVersion20=v20\nVersion3=v3\n");
  const INI_SETTINGS& s = g_sIniSettings;
  EXPECT_EQ(Str(s.szErrorMsg[0x00]), "zero");
  EXPECT_EQ(Str(s.szErrorMsg[0x0A]), "ten");
  EXPECT_EQ(Str(s.szErrorMsg[0x13]), "last");
  EXPECT_EQ(Str(s.szMultiFd[0]), "first");
  EXPECT_EQ(Str(s.szMultiFd[99]), "last");
  EXPECT_EQ(Str(s.szMultiFd[7]), "") << "FD#07 is the key, not FD#7";
  EXPECT_EQ(Str(s.szPlatformName[0]), "") << "PlatformName0 is not a key";
  EXPECT_EQ(Str(s.szPlatformName[1]), "one");
  EXPECT_EQ(Str(s.szPlatformName[20]), "twenty");
  EXPECT_EQ(Str(s.szPlatformVersion[3]), "v3");
  EXPECT_EQ(Str(s.szPlatformVersion[20]), "v20");
  // Nothing else was filled.
  int filled = 0;
  for (const auto& t : s.szErrorMsg) filled += t[0] != 0;
  for (const auto& t : s.szMultiFd) filled += t[0] != 0;
  for (const auto& t : s.szPlatformName) filled += t[0] != 0;
  for (const auto& t : s.szPlatformVersion) filled += t[0] != 0;
  EXPECT_EQ(filled, 9);
}

TEST_F(SettingsLoaderTest, TextValues) {
  Load(
      "[Bios_Version_Check]\nCheckByBiosErrorMessage=\"\"Too old\"\"\n"
      "[BIOSVersionFormat]\nVersionFormat=\"XXNN\"\n"
      "[UpdateOEMME]\nMEFileName=Me.bin\nCommand=-f \"x\"\n");
  EXPECT_EQ(Str(g_sIniSettings.szCheckByBiosErrorMessage), "Too old");
  EXPECT_EQ(Str(g_sIniSettings.szVersionFormat), "\"XXNN\"") << "only that one loses its quotes";
  EXPECT_EQ(Str(g_sIniSettings.szUpdateOemMeFileName), "Me.bin");
  EXPECT_EQ(Str(g_sIniSettings.szUpdateOemMeCommand), "-f \"x\"");

  // A value ends where the reader's line of 1023 characters ends.
  const std::string longValue(1500, 'v');
  Load("[CommonFlash]\nSwitchString=" + longValue + "\n");
  EXPECT_EQ(Str(g_sIniSettings.szSwitchString).size(), 1023u - std::string("switchstring=").size());
}

// Keys present overwrite, absent keys keep their values; what is only ever
// set stays set.
TEST_F(SettingsLoaderTest, LaterLoadsBuildOnEarlierOnes) {
  Load("[AC_Adapter]\nFlag=0\nBatteryCheck=1\nBatteryBound=40\n[Platform_Check]\nFlag=2\n");
  ASSERT_EQ(g_sFunctionalSwitch.MultiModelName, 1);
  ASSERT_EQ(g_sFunctionalSwitch.CheckModelName, 1);
  Load("[Platform_Check]\nFlag=1\n[Region]\nGbE=1\n");
  EXPECT_EQ(g_sIniSettings.dwBatteryBound, 40u);
  EXPECT_EQ(g_sFunctionalSwitch.CheckAC, 0);
  EXPECT_EQ(g_sFunctionalSwitch.CheckDC, 1);
  EXPECT_EQ(g_sFunctionalSwitch.MultiModelName, 1) << "never cleared";
  EXPECT_EQ(g_sFunctionalSwitch.CheckModelName, 1);
  EXPECT_EQ(g_sFunctionalSwitch.GbE, 1);
  Load("[Platform_Check]\nFlag=0\n");
  EXPECT_EQ(g_sFunctionalSwitch.MultiModelName, 1);
  EXPECT_EQ(g_sFunctionalSwitch.CheckModelName, 0);

  // The [CommonFlash] presence follows the text in force.
  Load("[CommonFlash]\n");
  EXPECT_EQ(g_sIniSettings.byCommonFlash, 1);
  Load(";[CommonFlash]\n[Other]\n");
  EXPECT_EQ(g_sIniSettings.byCommonFlash, 0);
}

TEST_F(SettingsLoaderTest, ForceFlashTypeTable) {
  Load("[ForceFlash]\nPassword=1\nType#20=1\nType#FE=1\nType#ff=1\n");
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0x0F], 1);
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0x20], 1);
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0xFE], 1);
  EXPECT_EQ(g_sFunctionalSwitch.ForceFlashType[0x0F], 1);
  EXPECT_EQ(g_sFunctionalSwitch.ForceFlashType[0x20], 1);
  EXPECT_EQ(g_sFunctionalSwitch.ForceFlashType[0xFE], 1);

  // A Type# key of 0 clears nothing; the named key is still 1 (absent).
  Load("[ForceFlash]\nType#0f=0\nType#20=0\n");
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0x0F], 1);
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0x20], 1);

  // The named key itself is copied into its entry, 0 included; the switch
  // keeps every entry it ever had.
  Load(
      "[ForceFlash]\nPassword=0\nBB_PEI=1\nCPU_Microcode=1\nVariable=1\nDXE=1\nEC=1\nLogo=1\n"
      "OEM_NVS=1\n");
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0x0F], 0);
  EXPECT_EQ(g_sFunctionalSwitch.ForceFlashType[0x0F], 1);
  for (int t : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10}) {
    EXPECT_EQ(g_sIniSettings.byForceFlashType[t], 1) << "entry " << t;
    EXPECT_EQ(g_sFunctionalSwitch.ForceFlashType[t], 1) << "entry " << t;
  }
  int set = 0;
  for (UINT8 v : g_sFunctionalSwitch.ForceFlashType) set += v;
  EXPECT_EQ(set, 10);

  // Within one text the Type# key sets the entry that the named key cleared.
  Load("[ForceFlash]\nPassword=0\nType#0f=1\n");
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0x0F], 1);
}

TEST_F(SettingsLoaderTest, CommandFilterForcesSettingsBeforeTheTransfer) {
  // Byte 0 all permitted, byte 1 without bit 1.1, byte 2 without bit 2.0.
  KeepFilter({0xFF, 0xFD, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  Load("[Region]\nBIOS=1\nGbE=1\n[ForceFlash]\nBB_PEI=1\nType#20=1\n");
  EXPECT_EQ(g_sIniSettings.byRegionBios, 0);
  EXPECT_EQ(g_sFunctionalSwitch.Bios, 0);
  EXPECT_EQ(g_sFunctionalSwitch.GbE, 1);
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0x20], 0);
  EXPECT_EQ(g_sFunctionalSwitch.ForceFlashType[0x20], 0);
  EXPECT_EQ(g_sIniSettings.byForceFlashType[0x00], 1);
  EXPECT_EQ(g_sFunctionalSwitch.ForceFlashType[0x00], 1);
}

TEST_F(SettingsLoaderTest, OneByteFilterForcesEveryLaterByte) {
  KeepFilter({0xFF});
  Load(
      "[AC_Adapter]\nFlag=0\nBatteryCheck=1\n[Platform_Check]\nFlag=1\n"
      "[PlatformVersion]\nFlag=1\n[Bios_Version_Check]\nFlag=1\nCheckByBios=1\n"
      "[BIOSVersionFormat]\nBIOSVFEnable=1\n[FlashComplete]\nAction=1\n"
      "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=3\n"
      "[ForceFlash]\nALL=1\nOEM_NVS=1\nALP=1\nType#30=1\n[Region]\nBIOS=1\nGbE=1\nME=1\nDESC=1\n"
      "Platform_Data=1\n[UpdateEC]\nProgress_Bar=0\n"
      "[SecurityFlashFactoryUpdate]\nUpdateNvStorage=1\nUpdateFactoryCopy=1\n"
      "[EngineeringErrorDisable]\nSkipSecureBootProtectionCheck=1\n");
  const INI_SETTINGS& s = g_sIniSettings;
  EXPECT_EQ(s.byForceFlashAll, 1) << "byte 0 is permitted";
  EXPECT_EQ(s.byForceFlashType[0x10], 0);
  EXPECT_EQ(s.byForceFlashType[0x30], 0);
  EXPECT_EQ(s.byForceFlashAlp, 0);
  EXPECT_EQ(s.byUpdateNvStorage, 0);
  EXPECT_EQ(s.byUpdateFactoryCopy, 0);
  EXPECT_EQ(s.byRegionBios + s.byRegionGbE + s.byRegionMe + s.byRegionDesc + s.byRegionPlatformData,
            0);
  EXPECT_EQ(s.byEcProgressBar, 1);
  EXPECT_EQ(s.bySkipSecureBootProtectionCheck, 0);
  EXPECT_EQ(s.dwBatteryCheck, 0u);
  EXPECT_EQ(s.dwAcAdapterFlag, 1u);
  EXPECT_EQ(s.dwPlatformCheckFlag, 3u);
  EXPECT_EQ(s.dwPlatformVersionFlag, 0u);
  EXPECT_EQ(s.dwBiosVersionCheckFlag, 2u);
  EXPECT_EQ(s.byCheckByBios, 0);
  EXPECT_EQ(s.byBiosVfEnable, 0);
  EXPECT_EQ(s.dwFlashCompleteAction, 2u);
  EXPECT_EQ(s.byEnableFlashSecureBiosOverride, 0);
  EXPECT_EQ(s.dwFlashSecureBiosOverrideAction, 1u);
  EXPECT_EQ(g_sFunctionalSwitch.ForceFlashAll, 1);
  EXPECT_EQ(g_sFunctionalSwitch.Reboot, 1);
  EXPECT_EQ(g_sFunctionalSwitch.CheckAC, 1);
  EXPECT_EQ(g_sFunctionalSwitch.OverrideDoNothing, 0);
}

// [Log_file] Flag=1 moves the log to the configured name and turns it on
// at the configured level; the raw dump then lands in the new log, exactly.
TEST_F(SettingsLoaderTest, LogFileSettingsTurnTheLogOn) {
  const std::string text = "[Log_file]\r\nFlag=1\r\nFileName=Run.Log\r\nLevel=4\r\n";
  const std::string normalized = Load(text);
  EXPECT_EQ(normalized, "[log_file]\r\nflag=1\r\nfilename=Run.Log\r\nlevel=4\r\n");
  EXPECT_TRUE(m_bDebugLogEnabled);
  EXPECT_EQ(m_byDebugLogLevel, 4);
  EXPECT_EQ(g_sFunctionalSwitch.EnableLog, 1);
  EXPECT_EQ(SwitchLogFileName(), u"Run.Log");
  EXPECT_EQ(Log("Run.Log"),
            "          Platform.ini Settings Start (raw)\r\n"
            "------------------------------------------------------------------\r\n" +
                normalized +
                "\r\n"
                "------------------------------------------------------------------\r\n"
                "          Platform.ini Settings\r\n\r\n\r\n"
                "<=== LoadOption\n");
}

// With the log on, the whole trace of one load, character for character.
TEST_F(SettingsLoaderTest, LogOfOneLoad) {
  SetEnableDbgLog(4);
  const std::string normalized = Load("[A]\nKey = Value\n");
  ASSERT_EQ(normalized, "[a]\nkey=Value\n");
  EXPECT_EQ(Log(),
            "===> LoadOption [12:34:56] \n"
            "Allocate memory\n"
            "          Platform.ini Settings Start (raw)\r\n"
            "------------------------------------------------------------------\r\n"
            "[a]\nkey=Value\n\r\n"
            "------------------------------------------------------------------\r\n"
            "          Platform.ini Settings\r\n\r\n\r\n"
            "<=== LoadOption\n");
}

// The kept text is a copy of the normalized text with a terminator; a
// longer later text gets a buffer of its own, a shorter one reuses it.
TEST_F(SettingsLoaderTest, KeptTextBuffer) {
  const std::string first = Load("[A]\nK=1\n");
  ASSERT_NE(g_pbyIniBuffer, nullptr);
  EXPECT_EQ(g_dwIniBufferSize, first.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_pbyIniBuffer)), first);
  EXPECT_EQ(Bed().memory().PoolType(g_pbyIniBuffer), EfiRuntimeServicesData);

  const std::string longer = "[b]\nk=" + std::string(5000, 'x') + "\n";
  Load(longer);
  ASSERT_NE(g_pbyIniBuffer, nullptr);
  EXPECT_EQ(g_dwIniBufferSize, longer.size());
  EXPECT_GE(Bed().memory().PoolSize(g_pbyIniBuffer).value_or(0), longer.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_pbyIniBuffer)), longer);
  CHAR8* kept = g_pbyIniBuffer;

  Load("[C]\nK=3\n");
  EXPECT_EQ(g_pbyIniBuffer, kept) << "a shorter text fits the buffer in force";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_pbyIniBuffer)), "[c]\nk=3\n");
  CHAR8 key[] = "K";
  CHAR8 section[] = "B";
  EXPECT_EQ(GetIniInt(section, key, 77), 77u) << "nothing of the earlier text is found";
}

// No pool for the kept text: the failure is logged, the caller's text is
// normalized, nothing is parsed and the text in force stays.
TEST_F(SettingsLoaderTest, AllocationFailureKeepsTheTextInForce) {
  Load("[Region]\nBIOS=1\n");
  ASSERT_EQ(g_sFunctionalSwitch.Bios, 1);
  SetEnableDbgLog(4);
  const FUNCTIONAL_SWITCH before = g_sFunctionalSwitch;
  CHAR8* const kept = g_pbyIniBuffer;
  const UINT32 keptSize = g_dwIniBufferSize;

  auto* bs = Bed().BootServices();
  g_realAllocatePool = bs->AllocatePool;
  bs->AllocatePool = FailRuntimePool;
  const std::string text = "[Region]\nBIOS=0\n  ME = 1\n" + std::string(5000, 'x') + "=1\n";
  std::vector<CHAR8> raw(text.begin(), text.end());
  UINT32 size = static_cast<UINT32>(raw.size());
  LoadOption(raw.data(), &size);
  bs->AllocatePool = g_realAllocatePool;

  EXPECT_EQ(std::string(raw.begin(), raw.begin() + size),
            "[region]\nbios=0\nme=1\n" + std::string(5000, 'x') + "=1\n");
  EXPECT_EQ(std::memcmp(&before, &g_sFunctionalSwitch, sizeof(before)), 0);
  EXPECT_EQ(g_pbyIniBuffer, kept);
  EXPECT_EQ(g_dwIniBufferSize, keptSize);
  EXPECT_EQ(g_sIniSettings.byRegionMe, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Allocate memory\n<=== LoadOption (AllocatePool g_pbyIniBuffer fail: Out of "
                     "Resources)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Platform.ini Settings Start"), std::string::npos);
  // The flows refuse to flash on settings the text did not give; a load
  // that keeps its text clears that again.
  EXPECT_TRUE(SettingsLoadFailed());
  CHAR8 again[] = "[Region]\nME=1\n";
  UINT32 againSize = sizeof(again) - 1;
  LoadOption(again, &againSize);
  EXPECT_FALSE(SettingsLoadFailed());
  EXPECT_EQ(g_sIniSettings.byRegionMe, 1);
}

TEST_F(SettingsLoaderTest, FirstLoadWithoutPool) {
  auto* bs = Bed().BootServices();
  const auto realAllocate = bs->AllocatePool;
  bs->AllocatePool = FailAllocatePool;
  CHAR8 text[] = "[Region]\nBIOS=1\n";
  UINT32 size = sizeof(text) - 1;
  LoadOption(text, &size);
  bs->AllocatePool = realAllocate;
  EXPECT_EQ(g_pbyIniBuffer, nullptr);
  EXPECT_EQ(g_dwIniBufferSize, 0u);
  EXPECT_EQ(g_sFunctionalSwitch.Bios, 0);
}

TEST_F(SettingsLoaderTest, NullArgumentsLoadNothing) {
  UINT32 size = 4;
  LoadOption(nullptr, &size);
  CHAR8 text[] = "[A]\n";
  LoadOption(text, nullptr);
  EXPECT_EQ(g_pbyIniBuffer, nullptr);
  ApplyIniSettings(nullptr, &m_sPlatformPolicy, &g_sIniSettings);
  ApplyIniSettings(&g_sFunctionalSwitch, nullptr, &g_sIniSettings);
  ApplyIniSettings(&g_sFunctionalSwitch, &m_sPlatformPolicy, nullptr);
}

// "DriverInit" applies the settings again after rebuilding the policy: the
// policy-dependent fields follow, the settings stay.
TEST_F(SettingsLoaderTest, ApplyAgainAfterAPolicyChange) {
  Load("[Platform_Check]\nFlag=3\n[Bios_Version_Check]\nFlag=2\n[Region]\nME=1\n");
  ASSERT_EQ(g_sFunctionalSwitch.CheckModelName, 1);
  m_sPlatformPolicy.ModelNameCheck = 0;
  m_sPlatformPolicy.ModelVersionCheck = 0;
  m_sPlatformPolicy.DisplayModelName = 0;
  m_sPlatformPolicy.SameVersionAllowed = 0;
  ApplyIniSettings(&g_sFunctionalSwitch, &m_sPlatformPolicy, &g_sIniSettings);
  EXPECT_EQ(g_sFunctionalSwitch.CheckModelName, 0);
  EXPECT_EQ(g_sFunctionalSwitch.CheckVersion, 0);
  EXPECT_EQ(g_sFunctionalSwitch.ShowModelName, 0);
  EXPECT_EQ(g_sFunctionalSwitch.ShowVersion, 1);
  EXPECT_EQ(g_sFunctionalSwitch.AllowSameVersionUpdate, 0);
  EXPECT_EQ(g_sFunctionalSwitch.ME, 1);
}

// A log file name of more than 255 characters is cut to fit the switch.
TEST_F(SettingsLoaderTest, LongLogFileNameIsCut) {
  const std::string name(400, 'n');
  Load("[Log_file]\nFileName=" + name + "\n");
  EXPECT_EQ(SwitchLogFileName(), std::u16string(255, u'n'));
  const auto* bytes = reinterpret_cast<const UINT8*>(g_sFunctionalSwitch.LogFileName);
  EXPECT_EQ(bytes[510] | bytes[511], 0) << "terminated inside the field";
}

}  // namespace
