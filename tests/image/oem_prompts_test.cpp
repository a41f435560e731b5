// The Orla prompts and options on the test bed with the virtual firmware:
// the options set by name through slot 34, the key prompts of the version
// check answered by key scripts, the model mismatch box compared cell by
// cell with its attributes on the 80 x 25 screen, -forceit through the
// power check of slot 28, and the shell flash of slot 1 on an Orla board.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "console/print.h"
#include "core/module_state.h"
#include "core/protocol_table.h"
#include "flash/initialize.h"
#include "console/efi_globals.h"
#include "image/bvdt.h"
#include "image/oem_prompts.h"
#include "image/version_policy.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "tests/support/box_screen.h"
#include "tests/support/smi_test_fixture.h"
#include "tests/support/version_check_settings.h"
#include "host/samples.h"
#include "tests/support/wide_text.h"

namespace {

using sim::vfw::PlatformConfig;

constexpr uint8_t kScreenAttribute = EFI_LIGHTGRAY;

const std::string kOlderPrompt =
    "You are about to flash your BIOS to an older version.\r\nOrla does not recommend flashing "
    "your BIOS to an older version.\r\nPress 'Y' to continue the flash process.\r\n\n";
std::string ReplacePrompt(const std::string& running, const std::string& image) {
  return "About to replace Orla System\r\nPress 'Y' to replace \"" + running + "\" BIOS with \"" +
         image + "\" BIOS\r\n\n";
}
const std::string kSamePrompt =
    "Flash contents already the same\r\nUpgrade will have no effect\r\nPress 'C' to continue "
    "anyway\r\n\n";
const std::string kCancelled =
    "ERROR: BIOS update cancelled by user\r\nPress any key to exit\r\n\n"
    "ROM update not performed\r\n\n";

// An image of 8 KiB (0xFF) with a BVDT record at 0x1000: the version after
// the '$' at 13, the model name after the '$' at 38.
std::vector<uint8_t> BuildImage(const std::string& version, const std::string& model) {
  std::vector<uint8_t> image(0x2000, 0xFF);
  uint8_t* record = image.data() + 0x1000;
  std::memset(record, 0, 0x80);
  std::memcpy(record, "$BVDT$", 6);
  record[6] = 3;
  record[13] = '$';
  std::memcpy(record + 14, version.c_str(), version.size() + 1);
  record[38] = '$';
  std::memcpy(record + 39, model.c_str(), model.size() + 1);
  return image;
}

// Text as Print shows it: a line feed without a carriage return before it
// gets one.
std::string Shown(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The named entries of the options, called as a front-end calls them.
void CallNamedEntry(const std::u16string& name) {
  std::vector<CHAR16> wide(name.begin(), name.end());
  wide.push_back(0);
  using SetFlag = VOID(EFIAPI*)();
  auto* entry = reinterpret_cast<SetFlag>(g_sFlashCoreProtocol.GetNamedEntry(wide.data()));
  ASSERT_NE(entry, nullptr) << std::string(name.begin(), name.end());
  entry();
}

class OemPromptsTest : public smitest::SmiTest {
 protected:
  void TearDown() override {
    std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
    SmiTest::TearDown();
  }

  // An Orla platform running `model` at `version`, read as Initialize
  // reads it, the options cleared, both checks on, a cleared screen.
  void Boot(const std::u16string& model, const std::u16string& version,
            uint16_t vendor = kVendorIdOrla) {
    PlatformConfig config;
    config.interface.vendorId = vendor;
    config.identity.modelName = model;
    config.identity.modelVersion = version;
    ResetFirmwareInterfaceModules();
    ResetOemPromptsState();
    ResetBvdtState();
    UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_10h());
    ASSERT_TRUE(FuncOlmic_11h());
    ASSERT_EQ(FuncOlmic_1Ch(), EFI_SUCCESS);
    PlainVersionCheckSettings();
    Bed().conIn().ClearKeys();
    FreshScreen();
  }

  // A cleared screen in kScreenAttribute, no transcript, no log.
  void FreshScreen() { SmiTest::FreshScreen(kScreenAttribute); }

  // The driver's state as a fresh load leaves it, with the log on again.
  static void Reload() {
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
  }

  EFI_STATUS Check(std::vector<uint8_t>& image) {
    return CheckNewRomFVPlatformInfo(reinterpret_cast<CHAR8*>(image.data()),
                                     static_cast<UINT32>(image.size()));
  }

  // Empty when the screen shows the box from row 0 (see tests/support/box_screen.h);
  // else the first difference.
  std::string BoxDifference(const std::vector<std::u16string>& rows) {
    return testbox::BoxScreenDifference(Bed().conOut(), rows, kScreenAttribute);
  }
};

// ---------------------------------------------------------------------------
// The version prompts through CheckNewRomFVPlatformInfo, answered by keys.

TEST_F(OemPromptsTest, VersionPromptsAnswerToScriptedKeys) {
  struct Case {
    const char* name;
    const char* running;  // running BIOS version
    const char* image;    // the new image's version
    bool allowSame;
    bool nopause;
    std::u16string keys;
    EFI_STATUS status;
    std::string console;
  };
  const EFI_STATUS refused = kPolicyVersionOlder;
  const std::string replace = ReplacePrompt("1.00", "1.01");
  const std::string replaceSame = ReplacePrompt("1.00", "1.00");
  const Case cases[] = {
      {"newer, 'Y'", "1.00", "1.01", false, false, u"Y", 0, replace},
      {"newer, 'y'", "1.00", "1.01", false, false, u"y", 0, replace},
      {"newer, replace declined", "1.00", "1.01", false, false, u"nx", refused,
       replace + kCancelled},
      {"newer, 'C' is no answer to 'Y'", "1.00", "1.01", false, false, u"Cx", refused,
       replace + kCancelled},
      {"older, downgrade accepted", "1.00", "0.99", false, false, u"Y", 0, kOlderPrompt},
      {"older, downgrade accepted with 'y'", "1.00", "0.99", false, false, u"y", 0, kOlderPrompt},
      {"older, downgrade declined", "1.00", "0.99", false, false, u"q\r", refused,
       kOlderPrompt + kCancelled},
      {"same, allowed: 'Y' then 'C'", "1.00", "1.00", true, false, u"Yc", 0,
       replaceSame + kSamePrompt},
      {"same, allowed: 'Y' then another key", "1.00", "1.00", true, false, u"YYx", refused,
       replaceSame + kSamePrompt + kCancelled},
      {"same, allowed: declined at the first prompt", "1.00", "1.00", true, false, u"Nx", refused,
       replaceSame + kCancelled},
      {"same, not allowed: the older-version prompt", "1.00", "1.00", false, false, u"Y", 0,
       kOlderPrompt},
      {"running version N/A: the older-version prompt", "N/A", "1.00", false, false, u"Y", 0,
       kOlderPrompt},
      {"same with -nopause: no prompt", "1.00", "1.00", true, true, u"", 0, ""},
      {"same, not allowed, with -nopause", "1.00", "1.00", false, true, u"", 0, ""},
      {"older with -nopause: no prompt", "1.00", "0.99", false, true, u"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(u"VFW-PLAIN", Wide(c.running));
    g_sFunctionalSwitch.AllowSameVersionUpdate = c.allowSame ? 1 : 0;
    if (c.nopause) SetNopause_Orla();
    Bed().conIn().PushKeys(c.keys);
    const size_t readBefore = Bed().conIn().KeysRead();
    std::vector<uint8_t> image = BuildImage(c.image, "VFW-PLAIN");

    EXPECT_EQ(Check(image), c.status);
    EXPECT_EQ(Console(), Shown(c.console));
    EXPECT_EQ(Bed().conIn().Pending(), 0u) << "keys left unread";
    EXPECT_EQ(Bed().conIn().KeysRead() - readBefore, c.keys.size());
  }
}

EFI_STATUS EFIAPI FailingRead(EFI_SIMPLE_TEXT_IN_PROTOCOL*, EFI_INPUT_KEY* Key) {
  Key->ScanCode = 0;
  Key->UnicodeChar = u'Y';
  return EFI_DEVICE_ERROR;
}

// The letter in either case answers; any other key, a read error or a
// missing console input does not.
TEST_F(OemPromptsTest, WaitForKeyPressAnswers) {
  struct Case {
    char16_t typed;
    uint16_t scanCode;
    CHAR16 key;
    BOOLEAN answers;
  };
  const Case cases[] = {
      {u'Y', 0, u'Y', TRUE},  {u'y', 0, u'Y', TRUE},  {u'c', 0, u'C', TRUE},
      {u'C', 0, u'Y', FALSE}, {u'n', 0, u'Y', FALSE}, {u'z', 0, u'Y', FALSE},
      {0, 0x17, u'Y', FALSE},  // Escape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "typed 0x" << std::hex << unsigned{c.typed} << " for "
                                    << static_cast<char>(c.key));
    Bed().conIn().PushKey(c.typed, c.scanCode);
    EXPECT_EQ(WaitForKeyPress(c.key), c.answers);
    EXPECT_EQ(Bed().conIn().Pending(), 0u);
  }

  EFI_SIMPLE_TEXT_IN_PROTOCOL* in = gST->ConIn;
  const EFI_INPUT_READ_KEY read = in->ReadKeyStroke;
  in->ReadKeyStroke = FailingRead;
  EXPECT_FALSE(WaitForKeyPress(u'Y')) << "a key read with an error does not count";
  in->ReadKeyStroke = read;

  gST->ConIn = nullptr;
  EXPECT_FALSE(WaitForKeyPress(u'Y'));
  gST->ConIn = in;
}

// ---------------------------------------------------------------------------
// The model check: the mismatch box, and -forcetype.

std::u16string TextRow(const std::u16string& text) {
  return u"# " + std::u16string(76 - text.size(), u' ') + text + u" #";
}

std::vector<std::u16string> MismatchBox(const std::u16string& first, const std::u16string& second) {
  return {u"#===================================== ERROR ==================================#",
          TextRow(first),
          TextRow(second),
          u"#                                                                              #",
          u"# Rom update not performed.                                                    #",
          u"# press any key to exit.                                                       #",
          u"#==============================================================================#"};
}

TEST_F(OemPromptsTest, MismatchBoxCellByCell) {
  struct Case {
    const char* name;
    std::u16string running;
    std::string display;
    std::vector<std::u16string> rows;
  };
  const std::string longest(kDisplayStringChars - 1, 'N');
  const std::u16string longestRunning(32, u'R');
  const Case cases[] = {
      {"two short names",
       u"VFW-PLAIN",
       "VFW-OTHER",
       {u"#===================================== ERROR ==================================#",
        u"#                                                Cannot use a \"VFW-PLAIN\" BIOS #",
        u"#                                                            In a \"VFW-OTHER\"  #",
        u"#                                                                              #",
        u"# Rom update not performed.                                                    #",
        u"# press any key to exit.                                                       #",
        u"#==============================================================================#"}},
      {"the longest names the firmware and the image give", longestRunning, longest,
       MismatchBox(u"Cannot use a \"" + longestRunning + u"\" BIOS",
                   u"In a \"" + Wide(longest) + u"\" ")},
      {"a model name with a directive is shown as it is", u"A%sB%d", "C%s",
       MismatchBox(u"Cannot use a \"A%sB%d\" BIOS", u"In a \"C%s\" ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(c.running, u"1.00");
    testtext::SetText(m_wcDispPlatformNew, kDisplayStringChars, c.display);
    Bed().conIn().PushKeys(u"z");
    const size_t readBefore = Bed().conIn().KeysRead();
    ShowPlatformMismatchBox();
    EXPECT_EQ(BoxDifference(c.rows), "");
    std::u16string transcript;
    for (const std::u16string& row : c.rows) transcript += row;
    EXPECT_EQ(Bed().conOut().Transcript(), transcript + u"\r\n");
    EXPECT_EQ(Bed().conIn().KeysRead() - readBefore, 1u) << "the box waits for a key";
  }
}

TEST_F(OemPromptsTest, ModelCheckBoxAndForcetype) {
  struct Case {
    const char* name;
    const char* imageModel;
    bool forcetype;
    std::u16string keys;
    EFI_STATUS status;
    bool box;
    std::string console;  // after the box, if any
  };
  const Case cases[] = {
      {"same model: on to the version prompt", "VFW-PLAIN", false, u"Y", 0, false,
       ReplacePrompt("1.00", "1.01")},
      {"other model: the box, a key, refused before the version", "VFW-OTHER", false, u" ",
       kPolicyVersionOlder, true, ""},
      {"other model with -forcetype: on to the version prompt", "VFW-OTHER", true, u"y", 0, false,
       ReplacePrompt("1.00", "1.01")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(u"VFW-PLAIN", u"1.00");
    if (c.forcetype) SetForcetype_Orla();
    ClearLog();
    Bed().conIn().PushKeys(c.keys);
    const size_t readBefore = Bed().conIn().KeysRead();
    std::vector<uint8_t> image = BuildImage("1.01", c.imageModel);

    EXPECT_EQ(Check(image), c.status);
    if (c.box) {
      EXPECT_EQ(BoxDifference(MismatchBox(u"Cannot use a \"VFW-PLAIN\" BIOS",
                                          u"In a \"" + Wide(c.imageModel) + u"\" ")),
                "");
      EXPECT_TRUE(LogHas("<=== GetPlatformChkStatus (Orla refused)")) << Log();
    } else {
      EXPECT_EQ(Console(), Shown(c.console));
    }
    EXPECT_EQ(LogHas("Skip platform check (Orla)\r\n"), c.forcetype) << Log();
    EXPECT_EQ(Console().find("Model name not match."), std::string::npos);
    EXPECT_EQ(Bed().conIn().KeysRead() - readBefore, c.keys.size());
  }
}

// Off Orla the options change nothing: the plain messages, no prompt.
TEST_F(OemPromptsTest, OtherVendorsIgnoreTheOptions) {
  Boot(u"VFW-PLAIN", u"1.00", kVendorIdDefault);
  SetForcetype_Orla();
  SetNopause_Orla();
  std::vector<uint8_t> other = BuildImage("1.01", "VFW-OTHER");
  EXPECT_EQ(Check(other), kPolicyVersionOlder);
  EXPECT_EQ(Console(), "Model name not match.\r\n");
  FreshScreen();
  std::vector<uint8_t> older = BuildImage("0.99", "VFW-PLAIN");
  EXPECT_EQ(Check(older), kPolicyVersionOlder);
  EXPECT_EQ(Console(), "The version of ROM file is not newer than current BIOS.\r\n");
  EXPECT_EQ(Bed().conIn().KeysRead(), 0u);
}

// ---------------------------------------------------------------------------
// The options by name, as a front-end sets them: each logs itself, takes
// effect, stays set while the driver is loaded and is cleared with the
// driver's state.

TEST_F(OemPromptsTest, OptionsByNamedEntry) {
  struct Case {
    std::u16string entry;
    std::string logged;
    // TRUE when the option is in force on the booted platform: the check
    // it switches off passes without a prompt and without a key.
    std::function<BOOLEAN(OemPromptsTest&)> inForce;
  };
  const Case cases[] = {
      {u"SetForceit_Orla", "Orla -forceit enable\r\n",
       [](OemPromptsTest&) { return g_sFlashCoreProtocol.CheckPwrStatus(); }},
      {u"SetForcetype_Orla", "Orla -forcetype enable\r\n",
       [](OemPromptsTest&) { return OrlaPlatformDecision(kPolicyModelMismatch); }},
      {u"SetNopause_Orla", "Orla -nopause enable\r\n",
       [](OemPromptsTest&) { return OrlaVersionDecision(kPolicyVersionOlder); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry.begin(), c.entry.end()));
    // No AC and no battery, both required.
    PlatformConfig config;
    config.interface.vendorId = kVendorIdOrla;
    config.interface.ac = 0;
    config.interface.batteryCharge = 101;
    Reload();
    UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_10h());
    std::string ini = "[AC_Adapter]\r\nFlag=1\r\nBatteryCheck=1\r\n";
    std::vector<CHAR8> text(ini.begin(), ini.end());
    UINT32 size = static_cast<UINT32>(text.size());
    LoadOption(text.data(), &size);

    // Without the option each check reads a key or two: decline.
    Bed().conIn().PushKeys(u"nnnn");
    EXPECT_FALSE(c.inForce(*this)) << "in force before its entry";
    Bed().conIn().ClearKeys();
    FreshScreen();

    CallNamedEntry(c.entry);
    CallNamedEntry(c.entry);
    EXPECT_TRUE(LogHas(c.logged)) << Log();
    const size_t read = Bed().conIn().KeysRead();
    EXPECT_TRUE(c.inForce(*this));
    EXPECT_EQ(Console(), "") << "nothing shown";
    EXPECT_EQ(Bed().conIn().KeysRead(), read) << "no key read";
    for (const Case& other : cases) {
      if (other.entry == c.entry) continue;
      EXPECT_FALSE(LogHas(other.logged)) << "one option sets one flag";
    }

    Reload();
    ASSERT_TRUE(FindSMICommadPort());
    ASSERT_TRUE(FuncOlmic_10h());
    LoadOption(text.data(), &size);
    Bed().conIn().PushKeys(u"nnnn");
    EXPECT_FALSE(c.inForce(*this)) << "in force after the driver's state was reset";
    Bed().conIn().ClearKeys();
  }
}

// -forceit end to end: set by name through slot 34, the power check of
// slot 28 then passes on an Orla platform with no AC and no battery,
// showing nothing and logging the skip.
TEST_F(OemPromptsTest, ForceitSkipsThePowerCheckOfSlot28) {
  PlatformConfig config;
  config.interface.vendorId = kVendorIdOrla;
  config.interface.ac = 0;
  config.interface.batteryCharge = 101;
  UsePlatform(config);
  ASSERT_TRUE(FuncOlmic_10h());
  std::string ini = "[AC_Adapter]\r\nFlag=1\r\nBatteryCheck=1\r\n";
  std::vector<CHAR8> text(ini.begin(), ini.end());
  UINT32 size = static_cast<UINT32>(text.size());
  LoadOption(text.data(), &size);
  FreshScreen();
  EXPECT_FALSE(g_sFlashCoreProtocol.CheckPwrStatus());
  EXPECT_NE(Console(), "") << "the power box";

  FreshScreen();
  CallNamedEntry(u"SetForceit_Orla");
  EXPECT_TRUE(g_sFlashCoreProtocol.CheckPwrStatus());
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(LogHas("Orla -forceit enable\r\n")) << Log();
  EXPECT_TRUE(LogHas("skip AC/DC check (Orla)\r\n")) << Log();
  EXPECT_TRUE(LogHas("<=== CheckPwrStatus (Orla)\n")) << Log();
  EXPECT_EQ(Bed().conIn().KeysRead(), 0u);
}

// ---------------------------------------------------------------------------
// End to end through slot 1: the sample BIOS (model K4N-QEMU-Q35, version
// TK4N0103, compared by numeric components: the 4) on the plain platform
// as an Orla board, each prompt answered by the key script; a refusal
// leaves the ROM as it was.

TEST_F(OemPromptsTest, ShellFlashOnAnOrlaBoardFollowsTheKeys) {
  struct Case {
    const char* name;
    std::u16string model, version;  // running
    bool forcetype, nopause;
    std::u16string keys;
    bool flashed;
    std::string screen;  // the prompt or box line the screen shows ("" none)
  };
  const std::string replace = "Press 'Y' to replace \"TK3N0100\" BIOS with \"" +
                              std::string(samples::kBiosVersion) + "\" BIOS";
  const Case cases[] = {
      {"replace declined", u"K4N-QEMU-Q35", u"TK3N0100", false, false, u"n ", false, replace},
      {"replace accepted", u"K4N-QEMU-Q35", u"TK3N0100", false, false, u"y", true, replace},
      {"downgrade accepted", u"K4N-QEMU-Q35", u"TK5N0100", false, false, u"Y", true,
       "You are about to flash your BIOS to an older version."},
      {"downgrade declined", u"K4N-QEMU-Q35", u"TK5N0100", false, false, u"x ", false,
       "ERROR: BIOS update cancelled by user"},
      {"same version with -nopause", u"K4N-QEMU-Q35", u"TK4N0103", false, true, u"", true, ""},
      {"another model", u"K4N-OTHER", u"TK3N0100", false, false, u" ", false,
       "Cannot use a \"K4N-OTHER\" BIOS"},
      {"another model with -forcetype", u"K4N-OTHER", u"TK3N0100", true, false, u"Y", true,
       replace},
  };
  const std::vector<uint8_t> bios = samples::MakeBiosImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reload();
    PlatformConfig config =
        sim::vfw::LoadPlatformFile(FLASH_SOURCE_DIR "/sim/platforms/plain.json");
    config.interface.vendorId = kVendorIdOrla;
    config.identity.modelName = c.model;
    config.identity.modelVersion = c.version;
    auto& platform = UsePlatform(config);
    ASSERT_EQ(Initialize(), EFI_SUCCESS) << Log();
    ASSERT_TRUE(InitialSmi(TRUE)) << Log();
    FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
    sw.CheckModelName = 1;
    sw.CheckVersion = 1;
    sw.MultiModelName = 0;
    sw.EnableVersionFormat = 0;
    sw.AllowSameVersionUpdate = 0;
    if (c.forcetype) CallNamedEntry(u"SetForcetype_Orla");
    if (c.nopause) CallNamedEntry(u"SetNopause_Orla");
    const std::vector<uint8_t> before = platform.Rom();
    // A block of the BIOS region above the reserved blocks (0x300000 to
    // 0x360000) that the new image changes.
    uint32_t probe = 0x360000;
    while (probe < bios.size() &&
           std::memcmp(before.data() + probe, bios.data() + probe, 0x1000) == 0)
      probe += 0x1000;
    ASSERT_LT(probe, bios.size());
    Bed().conOut().ClearTranscript();
    Bed().conIn().ClearKeys();
    Bed().conIn().PushKeys(c.keys);
    const size_t readBefore = Bed().conIn().KeysRead();

    smitest::BedBuffer file(bios);
    const EFI_STATUS status =
        g_sFlashCoreProtocol.RunShellFlash(file.data(), static_cast<UINT32>(file.size()));
    EXPECT_EQ(status, c.flashed ? EFI_SUCCESS : EFI_UNSUPPORTED) << Log();
    if (c.flashed) {
      EXPECT_EQ(platform.RomBytes(probe, 0x1000),
                std::vector<uint8_t>(bios.begin() + probe, bios.begin() + probe + 0x1000));
    } else {
      EXPECT_TRUE(platform.Rom() == before) << "the ROM was changed";
    }
    if (c.screen.empty()) {
      EXPECT_EQ(Console().find("Press '"), std::string::npos) << Console();
    } else {
      EXPECT_NE(Console().find(c.screen), std::string::npos) << Console();
    }
    EXPECT_EQ(Bed().conIn().KeysRead() - readBefore, c.keys.size());
    EXPECT_EQ(Bed().conIn().Pending(), 0u);
  }
}

}  // namespace
