// The power check behind protocol slot 28 on the virtual platform: the
// firmware's AC and battery state, the [AC_Adapter] settings, every OEM
// variant, and each box compared cell by cell (character and attribute) on
// the 80 x 25 screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "console/print.h"
#include "core/module_state.h"
#include "core/named_entries.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "flash/power_check.h"
#include "image/oem_prompts.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "tests/support/box_screen.h"
#include "tests/support/smi_test_fixture.h"

namespace {

using Box = std::vector<std::u16string>;

// The attribute the screen is cleared with before each check, so that any
// cell the check writes, and any attribute change it leaves, shows.
constexpr uint8_t kScreenAttribute = EFI_LIGHTGRAY;

const std::u16string kBlankRow(80, u' ');
const std::u16string kEdgeRow = u"#" + std::u16string(78, u'=') + u"#";
const std::u16string kEmptyRow = u"#" + std::u16string(78, u' ') + u"#";

// The bound as "%3d%%" prints it.
std::u16string Percent(int bound) {
  char text[8];
  std::snprintf(text, sizeof text, "%3d%%", bound);
  return std::u16string(text, text + 4);
}

Box OrlaBox(const std::u16string& reason) {
  return {u"#===================================== ERROR ==================================#",
          reason,
          kEmptyRow,
          u"# Rom update not performed.                                                    #",
          u"# press any key to exit.                                                       #",
          kEdgeRow};
}
const Box kOrlaNoAc =
    OrlaBox(u"# An External power adapter must be connected.                                 #");
const Box kOrlaNoBattery =
    OrlaBox(u"# Battery must be installed.                                                   #");
const Box kOrlaLow =
    OrlaBox(u"# Battery capacity too low.                                                    #");

Box MorvainBox(int bound) {
  return {kBlankRow,
          u"#==================================== ERROR ===================================#",
          kEmptyRow,
          u"#                         System must plug-in AC cord                          #",
          u"#                and DC capacity should over " + Percent(bound) +
              u" during flash BIOS            #",
          kEmptyRow,
          kEdgeRow};
}

const Box kFormalNoAc = {
    kBlankRow,
    kEdgeRow,
    u"#                           Warning: No AC Connected                           #",
    u"# This process requires AC power to avoid an accidental power-off during an    #",
    u"# update.                                                                      #",
    kEdgeRow};
const Box kFormalNoBattery = {
    kBlankRow,
    kEdgeRow,
    u"#                        Warning: No Battery Connected                         #",
    u"# This process requires a charged battery to avoid an accidental power-off     #",
    u"# during an update.                                                            #",
    kEdgeRow};
Box FormalLow(int bound) {
  return {kBlankRow,
          kEdgeRow,
          u"#                           Warning: Battery Too Low                           #",
          u"# This process requires a " + Percent(bound) +
              u" full battery to avoid an accidental power-off   #",
          u"# during an update.                                                            #",
          kEdgeRow};
}

struct PowerCase {
  const char* name;
  uint16_t vendorId;
  // Firmware: AC present, charge (101 no battery), the firmware's bound.
  uint8_t ac, charge, firmwareBound;
  // [AC_Adapter] Flag and BatteryCheck, and BatteryBound (absent: no key).
  int acFlag, batteryCheck;
  std::optional<int> batteryBound;
  bool forceit;
  EFI_STATUS status;  // GetPowerStatus
  UINT8 bound;        // GetBatteryBound
  Box box;            // empty: the check passes and shows nothing
  std::vector<std::string> logged;
  std::vector<std::string> notLogged;
};

const std::string kKestraLine = "enable DC check (Kestra)\r\n";
const std::string kOrlaSkipLine = "skip AC/DC check (Orla)\r\n";
const std::string kFormalLeave = "<=== CheckPwrStatus (formal)\n";
const std::string kOrlaLeave = "<=== CheckPwrStatus (Orla)\n";
const std::string kMorvainLeave = "<=== CheckPwrStatus (Morvain)\n";

class PowerCheckTest : public smitest::SmiTest {
 protected:
  // The settings as a loaded Platform.ini sets them.
  void LoadAcSettings(int acFlag, int batteryCheck, std::optional<int> batteryBound) {
    std::string text = "[AC_Adapter]\r\nFlag=" + std::to_string(acFlag) +
                       "\r\nBatteryCheck=" + std::to_string(batteryCheck) + "\r\n";
    if (batteryBound) text += "BatteryBound=" + std::to_string(*batteryBound) + "\r\n";
    std::vector<CHAR8> bytes(text.begin(), text.end());
    UINT32 size = static_cast<UINT32>(bytes.size());
    ResetIniSettings();
    LoadOption(bytes.data(), &size);
  }

  // A cleared screen in kScreenAttribute, no transcript, no log.
  void FreshScreen() { SmiTest::FreshScreen(kScreenAttribute); }

  // Empty when the screen shows the box from row 0 (see tests/support/box_screen.h);
  // else the first difference.
  std::string ScreenDifference(const Box& box) {
    return testbox::BoxScreenDifference(Bed().conOut(), box, kScreenAttribute);
  }

  // Everything written: the rows without line breaks, then CR LF.
  static std::u16string Transcript(const Box& box) {
    if (box.empty()) return u"";
    std::u16string text;
    for (const std::u16string& row : box) text += row;
    return text + u"\r\n";
  }
};

TEST_F(PowerCheckTest, VariantsStatusesAndBoxes) {
  const uint16_t kFormal = kVendorIdDefault;
  // clang-format off
  const std::vector<PowerCase> cases = {
      // name, VendorID, firmware Ac / charge / Bound, Flag, BatteryCheck, BatteryBound, forceit,
      // status, bound, box, log lines present, log lines absent.
      // The formal variant.
      {"no checks: no AC and no battery pass", kFormal, 0, 101, 20, 0, 0, 30, false,
       EFI_SUCCESS, 30, {}, {kFormalLeave}, {kKestraLine}},
      {"no AC and no battery: the AC test comes first", kFormal, 0, 101, 20, 1, 1, 30, false,
       EFI_LOAD_ERROR, 30, kFormalNoAc, {kFormalLeave}, {}},
      {"no AC, battery not required", kFormal, 0, 80, 20, 1, 0, 30, false,
       EFI_LOAD_ERROR, 30, kFormalNoAc, {}, {}},
      {"AC present, battery not required, charge 0", kFormal, 1, 0, 20, 1, 0, 30, false,
       EFI_SUCCESS, 30, {}, {}, {}},
      {"battery required, AC not: AC absent passes", kFormal, 0, 50, 20, 0, 1, 30, false,
       EFI_SUCCESS, 30, {}, {}, {}},
      {"charge equal to the bound passes", kFormal, 1, 30, 20, 1, 1, 30, false,
       EFI_SUCCESS, 30, {}, {}, {}},
      {"charge one below the bound", kFormal, 1, 29, 20, 1, 1, 30, false,
       EFI_BAD_BUFFER_SIZE, 30, FormalLow(30), {}, {}},
      {"charge above the bound passes", kFormal, 1, 100, 20, 1, 1, 30, false,
       EFI_SUCCESS, 30, {}, {}, {}},
      {"charge 101 is a missing battery, never a low one", kFormal, 1, 101, 20, 1, 1, 30, false,
       EFI_INVALID_PARAMETER, 30, kFormalNoBattery, {}, {}},
      {"no BatteryBound: the firmware's bound, one below", kFormal, 1, 39, 40, 1, 1, std::nullopt, false,
       EFI_BAD_BUFFER_SIZE, 40, FormalLow(40), {}, {}},
      {"no BatteryBound: the firmware's bound, equal", kFormal, 1, 40, 40, 1, 1, std::nullopt, false,
       EFI_SUCCESS, 40, {}, {}, {}},
      {"BatteryBound 255 is not set", kFormal, 1, 39, 40, 1, 1, 255, false,
       EFI_BAD_BUFFER_SIZE, 40, FormalLow(40), {}, {}},
      {"BatteryBound 0 lets charge 0 pass", kFormal, 1, 0, 40, 1, 1, 0, false,
       EFI_SUCCESS, 0, {}, {}, {}},
      {"BatteryBound 0 with no battery still fails", kFormal, 1, 101, 40, 1, 1, 0, false,
       EFI_INVALID_PARAMETER, 0, kFormalNoBattery, {}, {}},
      {"a one-digit bound in three columns", kFormal, 1, 4, 40, 1, 1, 5, false,
       EFI_BAD_BUFFER_SIZE, 5, FormalLow(5), {}, {}},
      {"BatteryBound above 255 is not cut to its low byte", kFormal, 1, 39, 40, 1, 1, 256, false,
       EFI_BAD_BUFFER_SIZE, 40, FormalLow(40), {"BatteryBound 256 out of range"}, {}},
      {"forceit has no effect outside Orla", kFormal, 0, 101, 20, 1, 1, 30, true,
       EFI_LOAD_ERROR, 30, kFormalNoAc, {}, {kOrlaSkipLine}},
      {"Quorne platforms use the formal boxes", kVendorIdQuorne, 1, 10, 20, 1, 1, std::nullopt, false,
       EFI_BAD_BUFFER_SIZE, 20, FormalLow(20), {kFormalLeave}, {}},

      // Kestra: the formal variant, with the battery checked whenever AC is.
      {"Kestra, no checks: nothing forced", kVendorIdKestra, 0, 101, 20, 0, 0, 30, false,
       EFI_SUCCESS, 30, {}, {kFormalLeave}, {kKestraLine}},
      {"Kestra, AC check forces the battery check: low", kVendorIdKestra, 1, 10, 20, 1, 0, std::nullopt, false,
       EFI_BAD_BUFFER_SIZE, 20, FormalLow(20), {kKestraLine, kFormalLeave}, {}},
      {"Kestra, AC check forces the battery check: none", kVendorIdKestra, 1, 101, 20, 1, 0, 30, false,
       EFI_INVALID_PARAMETER, 30, kFormalNoBattery, {kKestraLine}, {}},
      {"Kestra, AC absent still comes first", kVendorIdKestra, 0, 10, 20, 1, 0, 30, false,
       EFI_LOAD_ERROR, 30, kFormalNoAc, {kKestraLine}, {}},
      {"Kestra, forced check above the bound passes", kVendorIdKestra, 1, 50, 20, 1, 0, 30, false,
       EFI_SUCCESS, 30, {}, {kKestraLine}, {}},
      {"Kestra, battery check alone forces nothing", kVendorIdKestra, 0, 10, 20, 0, 1, 30, false,
       EFI_BAD_BUFFER_SIZE, 30, FormalLow(30), {}, {kKestraLine}},

      // Orla.
      {"Orla passes", kVendorIdOrla, 1, 80, 20, 1, 1, 30, false,
       EFI_SUCCESS, 30, {}, {kOrlaLeave}, {kFormalLeave}},
      {"Orla, no AC", kVendorIdOrla, 0, 80, 20, 1, 1, 30, false,
       EFI_LOAD_ERROR, 30, kOrlaNoAc, {kOrlaLeave}, {}},
      {"Orla, no battery", kVendorIdOrla, 1, 101, 20, 1, 1, 30, false,
       EFI_INVALID_PARAMETER, 30, kOrlaNoBattery, {}, {}},
      {"Orla, battery low", kVendorIdOrla, 1, 29, 20, 1, 1, 30, false,
       EFI_BAD_BUFFER_SIZE, 30, kOrlaLow, {}, {}},
      {"Orla forceit: no AC and no battery pass unchecked", kVendorIdOrla, 0, 101, 20, 1, 1, 30, true,
       EFI_LOAD_ERROR, 30, {}, {kOrlaSkipLine, kOrlaLeave}, {}},

      // Morvain: one box for every failure, with the bound.
      {"Morvain passes", kVendorIdMorvain, 1, 30, 20, 1, 1, 30, false,
       EFI_SUCCESS, 30, {}, {kMorvainLeave}, {}},
      {"Morvain, no AC", kVendorIdMorvain, 0, 80, 20, 1, 1, 30, false,
       EFI_LOAD_ERROR, 30, MorvainBox(30), {kMorvainLeave}, {}},
      {"Morvain, no battery", kVendorIdMorvain, 1, 101, 20, 1, 1, std::nullopt, false,
       EFI_INVALID_PARAMETER, 20, MorvainBox(20), {}, {}},
      {"Morvain, battery low against a bound of 100", kVendorIdMorvain, 1, 99, 20, 1, 1, 100, false,
       EFI_BAD_BUFFER_SIZE, 100, MorvainBox(100), {}, {}},
  };
  // clang-format on

  for (const PowerCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::vfw::PlatformConfig config;
    config.interface.vendorId = c.vendorId;
    config.interface.ac = c.ac;
    config.interface.batteryCharge = c.charge;
    config.interface.bound = c.firmwareBound;
    ResetFirmwareInterfaceModules();
    ResetOemPromptsState();
    UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_10h());
    LoadAcSettings(c.acFlag, c.batteryCheck, c.batteryBound);
    if (c.forceit) SetForceit_Orla();

    FreshScreen();
    EXPECT_EQ(GetBatteryBound(), c.bound);
    EXPECT_EQ(GetPowerStatus(), c.status);
    EXPECT_EQ(Bed().conOut().Transcript(), u"") << "the status alone shows nothing";

    FreshScreen();
    const BOOLEAN passed = g_sFlashCoreProtocol.CheckPwrStatus();
    EXPECT_EQ(passed, c.box.empty() ? TRUE : FALSE);
    EXPECT_EQ(ScreenDifference(c.box), "");
    EXPECT_EQ(Bed().conOut().Transcript(), Transcript(c.box));
    EXPECT_TRUE(LogHas("===> CheckPwrStatus [")) << Log();
    for (const std::string& line : c.logged) EXPECT_TRUE(LogHas(line)) << line << "\n" << Log();
    for (const std::string& line : c.notLogged) EXPECT_FALSE(LogHas(line)) << line;
  }
}

// Before the interface status has been read all its bytes are zero: a
// required AC adapter counts as absent, and no firmware is asked.
TEST_F(PowerCheckTest, BeforeTheInterfaceStatusACountsAsAbsent) {
  LoadAcSettings(1, 0, 30);
  FreshScreen();
  EXPECT_EQ(GetPowerStatus(), EFI_LOAD_ERROR);
  EXPECT_EQ(CheckPwrStatus(), FALSE);
  EXPECT_EQ(ScreenDifference(kFormalNoAc), "");
  EXPECT_TRUE(firmware.Calls().empty());
}

// The box waits for nothing: a key typed before the check is still there
// afterwards, and an empty key script (which fails the test when read past)
// is never polled.
TEST_F(PowerCheckTest, BoxWaitsForNoKey) {
  sim::vfw::PlatformConfig config;
  config.interface.ac = 0;
  UsePlatform(config);
  ASSERT_TRUE(FuncOlmic_10h());
  LoadAcSettings(1, 0, 30);
  Bed().conIn().PushKey(u'x');
  FreshScreen();
  EXPECT_EQ(CheckPwrStatus(), FALSE);
  EXPECT_EQ(Bed().conIn().KeysRead(), 0u);
  EXPECT_EQ(Bed().conIn().Pending(), 1u);
}

// A front-end sets -forceit by name; the flag lasts until the driver's
// state is reset (Unload), after which the check looks at the power again.
TEST_F(PowerCheckTest, ForceitByNamedEntryLastsUntilTheDriverIsReset) {
  sim::vfw::PlatformConfig config;
  config.interface.vendorId = kVendorIdOrla;
  config.interface.ac = 0;
  UsePlatform(config);
  ASSERT_TRUE(FuncOlmic_10h());
  LoadAcSettings(1, 1, 30);
  using SetFlag = VOID(EFIAPI*)();
  std::vector<CHAR16> name = {'s', 'e', 't', 'f', 'o', 'r', 'c', 'e',
                              'i', 't', '_', 'o', 'r', 'l', 'a', 0};
  auto* setForceit = reinterpret_cast<SetFlag>(GetNamedEntry(name.data()));
  ASSERT_NE(setForceit, nullptr);
  setForceit();
  EXPECT_TRUE(LogHas("Orla -forceit enable\r\n")) << Log();
  FreshScreen();
  EXPECT_EQ(CheckPwrStatus(), TRUE);
  EXPECT_EQ(ScreenDifference({}), "");

  ResetModuleStates();
  ASSERT_TRUE(FindSMICommadPort());
  ASSERT_TRUE(FuncOlmic_10h());
  LoadAcSettings(1, 1, 30);
  FreshScreen();
  EXPECT_EQ(CheckPwrStatus(), FALSE);
  EXPECT_EQ(ScreenDifference(kOrlaNoAc), "");
}

}  // namespace
