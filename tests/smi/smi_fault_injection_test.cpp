// Every firmware wrapper under a firmware that fails its function on every
// call: the wrapper makes exactly the attempts its retry form allows (with
// SMIErrorRetryCount 1: two for count + 1, one for count and single), waits
// after each, returns its failure value, leaves no pool or pages behind and
// writes its trace reason or failure line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "smi/block_plan.h"
#include "smi/completion.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/interface_status.h"
#include "smi/oem_calls.h"
#include "smi/rom_io.h"
#include "smi/rom_maps.h"
#include "tests/support/smi_test_fixture.h"

namespace {

using sim::vfw::PlatformConfig;

class FaultInjectionTest : public smitest::SmiTest {};

TEST_F(FaultInjectionTest, EveryWrapperFailsCleanly) {
  PlatformConfig config;
  config.flash.size = 0x10000;
  config.pfat = sim::vfw::PfatConfig{};
  config.extraData = sim::vfw::ExtraDataConfig{};
  config.commonFlash = sim::vfw::CommonFlashConfig{};
  config.conditionCheck = sim::vfw::ConditionCheckConfig{};
  config.factoryRestore = sim::vfw::FactoryRestoreConfig{};
  config.oemSecureFlash = sim::vfw::OemSecureFlashConfig{};
  config.ec = sim::vfw::EcConfig{};
  config.secureBoot.setupMode = 1;

  smitest::BedBuffer image(0x10000, 0x6B);
  smitest::BedBuffer block(0x1000, 0x6C);
  UINT8 out[52];
  UINT8 version[] = {'1', '.', '0'};
  CHAR16 names[512] = {'M'};
  m_pbyNewBiosImage = image.data();

  struct Case {
    const char* name;
    uint8_t function;
    std::function<bool()> call;  // true when the wrapper returned its failure value
    std::string logged;
    uint64_t attempts;  // calls of the function, each followed by a wait
  };
  const std::vector<Case> cases = {
      {"10h", 0x10, [] { return !FuncOlmic_10h(); }, "<=== Olmic_10h (not suppport)\n", 2},
      {"11h", 0x11, [] { return !FuncOlmic_11h(); }, "Olmic_11h fail. (0x1)\n", 2},
      {"1Ch", 0x1C, [] { return FuncOlmic_1Ch() == EFI_LOAD_ERROR; }, "Olmic_1Ch fail. (0x1)\n", 2},
      {"12h", 0x12, [] { return !FuncOlmic_12h(); }, "<=== Olmic_12h (Olmic failed)\n", 2},
      {"13h", 0x13, [] { return !FuncOlmic_13h(); }, "<=== Olmic_13h (OLMIC Fail)\n", 2},
      {"17h", 0x17, [] { return !FuncOlmic_17h(); }, "<=== Olmic_17h (OLMIC fail)\n", 2},
      {"1Eh", 0x1E,
       [] {
         UINT8 failed = 0;
         return !IsSecureBootSupport(&failed) && failed == 1;
       },
       "(Get whole ROM map from OLMIC failed)\n", 2},
      {"14h", 0x14,
       [] {
         UINT8* read = nullptr;
         return !FuncOlmic_14h(0xFFFF0000, 0x1000, &read, nullptr) && read == nullptr;
       },
       "<=== FuncOlmic_14h (Olmic fail)\n", 2},
      {"14h, whole ROM", 0x14, [&] { return !ReadRomData(image.data(), TRUE); },
       "<=== ReadRomData (FuncOlmic_14h fail)\n", 2},
      {"15h", 0x15, [&] { return !FuncOlmic_15h(0xFFFF1000, block.data(), 0x1000); },
       "<=== FuncOlmic_15h (Olmic failed)\n", 2},
      {"15h, whole image", 0x15, [&] { return !UpdateProcEntire(image.data()); },
       "<=== UpdateProcEntire (15h fail)\n", 2},
      {"15h, FSA", 0x15,
       [&] {
         g_sFunctionalSwitch.UpdateAddress = 0xFFFF2000;
         g_sFunctionalSwitch.UpdateSize = 0x1800;
         return !UpdateProcFsa(block.data());
       },
       "<=== UpdateProcFsa (15h fail)\n", 2},
      {"16h: the caller still sees TRUE", 0x16,
       [] { return !Olmic_16h(0, 2, 1) && FuncOlmic_16h(0, 1); }, "<=== FuncOlmic_16h\n", 4},
      {"1Bh", 0x1B,
       [&] { return !FuncOlmic_1Bh(0x10000, 0, g_FlashBlockTable, image.data(), nullptr); },
       "Olmic_1Bh fail. (0x1)\n", 2},
      {"41h", 0x41, [&] { return !FuncOlmic_41h(5, 0xFF, 0x10, out); }, "Olmic_41h fail. (0x1)", 2},
      {"42h", 0x42, [&] { return !FuncOlmic_42h(0, block.data(), 0x10, 0); },
       "Olmic_42h fail. (0x1)", 2},
      {"44h: the flash may run", 0x44,
       [&] { return CommonFlashFeatureCheck(names, names) && !m_bCommonFlashChecked; },
       "<=== SMI_FlashByBiosCheck (byBiosReturn != OLMIC_SUCCESS)\n", 1},
      {"45h", 0x45,
       [&] {
         UINT8 result = 0;
         return !SMI_CheckCondData(4, 1, sizeof(version), version, &result);
       },
       "<=== SMI_CheckCondData\n", 1},
      {"49h", 0x49, [] { return !SMI_FactoryCopyRestore(); },
       "<=== SMI_FactoryCopyRestore (byBiosReturn != OLMIC_SUCCESS)\n", 1},
      {"4Ch", 0x4C,
       [&] {
         OEM_SECURE_FLASH_RESULT result = {};
         return !SMI_OemSecureFlash(image.data(), 0x10000, TRUE, &result);
       },
       "<=== SMI_OemSecureFlash (byBiosReturn != OLMIC_SUCCESS)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFirmwareInterfaceModules();
    InitialFunctionalSwitch(TRUE);
    auto& platform = UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_10h());
    ASSERT_TRUE(FuncOlmic_12h());
    ASSERT_TRUE(FuncOlmic_13h());
    g_sFunctionalSwitch.SMIErrorRetryCount = 1;
    g_sFunctionalSwitch.SMIErrorRetryDelay = 250;
    platform.InjectFaultAlways(c.function, 0x01);
    platform.ClearCalls();
    ClearLog();
    const size_t before = LiveAllocations();
    const uint64_t start = Now();
    EXPECT_TRUE(c.call());
    EXPECT_EQ(LiveAllocations(), before) << "the wrapper left memory allocated";
    EXPECT_TRUE(LogHas(c.logged)) << Log();
    EXPECT_EQ(platform.CallCount(c.function), c.attempts);
    EXPECT_EQ(Now() - start, c.attempts * 250) << "a wait after every failed attempt";
  }
  m_pbyNewBiosImage = nullptr;
}

}  // namespace
