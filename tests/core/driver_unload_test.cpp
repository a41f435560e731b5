// The driver's Unload returns every module to its load values through the
// one table of module resets, and frees what the modules held.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "console/file_access.h"
#include "console/log.h"
#include "console/progress.h"
#include "core/core_services.h"
#include "core/driver_unload.h"
#include "core/module_state.h"
#include "console/efi_globals.h"
#include "flash/initialize.h"
#include "image/bvdt.h"
#include "image/package.h"
#include "image/rbu_image.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "settings/platform_policy.h"
#include "settings/settings_loader.h"
#include "sim/uefi/memory.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/interface_status.h"
#include "smi/rom_maps.h"
#include "smi/smi_transport.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/test_bytes.h"

namespace {

VOID EFIAPI IgnoreProgress(UINTN) {}
EFI_STATUS EFIAPI IgnoreCommandLine(CHAR16*) {
  return EFI_SUCCESS;
}

using testbytes::AllZero;

// One piece of module state: how a driver's life changes it, and whether
// it holds its load value.
struct StateCase {
  const char* name;
  std::function<void()> dirty;
  std::function<bool()> atLoadValue;
};

std::vector<StateCase> Cases() {
  return {
      {"core: exit code and reserved pointer",
       [] {
         SetExitCode(7);
         SetReservedPointer(reinterpret_cast<VOID*>(0x1234));
       },
       [] { return m_dwExitCode == 0 && m_pReserved == nullptr; }},
      {"image: package status", [] { m_bPackageStatus = TRUE; },
       [] { return m_bPackageStatus == FALSE; }},
      {"flash: initialisation flags and texts",
       [] {
         m_bSmiInitialized = TRUE;
         m_bSecurePlatform = TRUE;
         m_bDriverInitialized = TRUE;
         m_bDriverMarkerFound = TRUE;
         m_szDriverVersion[0] = '1';
         m_sCurrentModel.Name[0] = 'K';
         m_sNewModel.Version[0] = 'V';
       },
       [] {
         return !m_bSmiInitialized && !m_bSecurePlatform && !m_bDriverInitialized &&
                !m_bDriverMarkerFound && AllZero(m_szDriverVersion, sizeof(m_szDriverVersion)) &&
                AllZero(&m_sCurrentModel, sizeof(m_sCurrentModel)) &&
                AllZero(&m_sNewModel, sizeof(m_sNewModel));
       }},
      {"image: BVDT window and display strings",
       [] {
         m_byBvdtInfo[63] = 1;
         m_wcDispPlatformNew[0] = 'M';
         m_wcDispVersionNew[62] = 'V';
       },
       [] {
         return AllZero(m_byBvdtInfo, sizeof(m_byBvdtInfo)) &&
                AllZero(m_wcDispPlatformNew, sizeof(m_wcDispPlatformNew)) &&
                AllZero(m_wcDispVersionNew, sizeof(m_wcDispVersionNew));
       }},
      {"image: RBU image flags",
       [] {
         m_bRbuImage = TRUE;
         m_bRbuImageTrimmed = TRUE;
       },
       [] { return m_bRbuImage == FALSE && m_bRbuImageTrimmed == FALSE; }},
      {"smi: image buffers",
       [] {
         EXPECT_EQ(AllocateNewBiosImageBuffer(), EFI_SUCCESS);
         EXPECT_EQ(AllocateEcImageBuffer(), EFI_SUCCESS);
         m_dwEcImageSize = 0x100;
         m_bEcImageFound = TRUE;
         m_bSecureImage = TRUE;
       },
       [] {
         return m_pbyNewBiosImage == nullptr && m_pbyEcImage == nullptr && m_dwEcImageSize == 0 &&
                m_bEcImageFound == FALSE && m_bSecureImage == FALSE;
       }},
      {"smi: flash block table",
       [] {
         g_FlashBlockTable[3] = {0xFF000000, 0x1000, 1};
       },
       [] { return AllZero(g_FlashBlockTable, sizeof(g_FlashBlockTable)); }},
      {"smi: secure boot support", [] { g_bSecureBootSupported = TRUE; },
       [] { return g_bSecureBootSupported == FALSE; }},
      {"smi: interface status and VendorID",
       [] {
         g_sOlmicStatus.Ac = 1;
         g_wVendorId = 0x7777;
       },
       [] {
         return AllZero(&g_sOlmicStatus, sizeof(g_sOlmicStatus)) && g_wVendorId == kVendorIdDefault;
       }},
      {"smi: port and command value",
       [] {
         g_wSmiPort = 0xB2;
         g_bySmiCommand = 0xE3;
       },
       [] { return g_wSmiPort == 0 && g_bySmiCommand == 0; }},
      {"settings: switch and policy",
       [] {
         InitialFunctionalSwitch(TRUE);
         m_sPlatformPolicy.AlpCommandAllowed = 1;
       },
       [] {
         return AllZero(&g_sFunctionalSwitch, sizeof(g_sFunctionalSwitch)) &&
                m_bSwitchInitialized == FALSE &&
                AllZero(&m_sPlatformPolicy, sizeof(m_sPlatformPolicy));
       }},
      {"settings: settings text and values",
       [] {
         CHAR8 text[] = "[AC_Adapter]\r\nBatteryBound=30\r\n";
         UINT32 size = sizeof(text) - 1;
         LoadOption(text, &size);
       },
       [] {
         return g_pbyIniBuffer == nullptr && g_dwIniBufferSize == 0 &&
                AllZero(&g_sIniSettings, sizeof(g_sIniSettings));
       }},
      {"settings: filter block",
       [] {
         const UINT8 block[] = {'$', 'C', 'M', 'D', 'F', 'I', 'L', 'T', 13, 0, 0, 0, 1};
         EXPECT_TRUE(KeepFilterBlock(block, sizeof(block)));
       },
       [] { return g_pbyFilterBlock == nullptr; }},
      {"console: progress callback", [] { m_pfnProgress = IgnoreProgress; },
       [] { return m_pfnProgress == nullptr; }},
      {"console: current directory and file access callback",
       [] {
         SetShellCurDir(WSTR("fs0:\\EFI"));
         SetFileAccessCallback(IgnoreCommandLine);
       },
       [] { return m_wcShellCurDir[0] == 0 && m_pfnFileAccess == nullptr; }},
      {"console: log", [] { SetEnableDbgLog(3); },
       [] {
         return m_bDebugLogEnabled == FALSE && m_byDebugLogLevel == 0 &&
                m_pDebugLogBuffer == nullptr &&
                std::u16string(reinterpret_cast<const char16_t*>(m_wcLogFileName)) ==
                    u"TarvexFlash.Log";
       }},
  };
}

class DriverUnloadTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    ResetModuleStates();
    poolBefore_ = Bed().memory().LivePoolBlocks();
    pagesBefore_ = Bed().memory().LivePages();
  }
  void TearDown() override {
    ResetModuleStates();
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    EXPECT_EQ(Bed().memory().LivePages(), pagesBefore_) << "pages left allocated";
    TestBedTest::TearDown();
  }

  // Every case starts at its load value and leaves it when dirtied, so the
  // checks after a reset can tell.
  void DirtyAll(const std::vector<StateCase>& cases) {
    for (const StateCase& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(c.atLoadValue()) << "not at its load value before the test";
      c.dirty();
      ASSERT_FALSE(c.atLoadValue()) << "the case does not change the state";
    }
  }
  size_t poolBefore_ = 0;
  size_t pagesBefore_ = 0;
};

TEST_F(DriverUnloadTest, UnloadResetsEveryModuleAndFreesWhatItHeld) {
  const std::vector<StateCase> cases = Cases();
  DirtyAll(cases);
  ASSERT_GT(Bed().memory().LivePoolBlocks(), poolBefore_);
  EXPECT_EQ(FlashCoreUnload(Bed().HostImageHandle()), EFI_SUCCESS);
  for (const StateCase& c : cases) EXPECT_TRUE(c.atLoadValue()) << c.name;
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
  EXPECT_EQ(Bed().memory().LivePages(), pagesBefore_) << "pages left allocated";
}

// The test fixtures walk the same table as Unload.
TEST_F(DriverUnloadTest, TheResetWalkAloneResetsEveryModule) {
  const std::vector<StateCase> cases = Cases();
  DirtyAll(cases);
  ResetModuleStates();
  for (const StateCase& c : cases) EXPECT_TRUE(c.atLoadValue()) << c.name;
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
  EXPECT_EQ(Bed().memory().LivePages(), pagesBefore_) << "pages left allocated";
}

}  // namespace
