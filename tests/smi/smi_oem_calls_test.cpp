// The OEM extension calls on the virtual platform: the pre-flash units of
// 1Bh, the extra-data block of 41h and the PFAT query, the 42h packet, the
// common-flash decision of 44h with its items, switch words and messages,
// the conditional-datum check (45h), the factory copy restore (49h) and the
// OEM secure flash (4Ch) with its descriptor list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "settings/ini_settings.h"
#include "smi/block_plan.h"
#include "smi/interface_status.h"
#include "smi/oem_calls.h"
#include "tests/support/smi_test_fixture.h"

namespace {

using sim::vfw::PlatformConfig;

void SetText(CHAR8* field, const std::string& text) {
  std::memset(field, 0, kIniTextBytes);
  std::memcpy(field, text.data(), text.size());
}

class OemCallsTest : public smitest::SmiTest {
 protected:
  void TearDown() override {
    std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
    SmiTest::TearDown();
  }
};

// ---------------------------------------------------------------------------
// 1Bh.

TEST_F(OemCallsTest, PreFlashUnitsGoEcFirstThenBiosToTheRowAddresses) {
  PlatformConfig c;
  c.flash.size = 0x800000;
  c.ec = sim::vfw::EcConfig{};
  c.ec->sizeIndex = 1;  // 128 KiB
  auto& platform = UsePlatform(c);
  ASSERT_TRUE(FuncOlmic_13h());
  std::vector<uint8_t> image(0x800000), ec(0x20000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i >> 12);
  for (size_t i = 0; i < ec.size(); ++i) ec[i] = static_cast<uint8_t>(0x80 + (i >> 12));
  smitest::BedBuffer bios(image), ecImage(ec);
  g_sFunctionalSwitch.UpdateEcWithBios = 1;
  ResetLogState();
  ASSERT_TRUE(FuncOlmic_1Bh(0x800000, 0x20000, g_FlashBlockTable, bios.data(), ecImage.data()));
  const auto& units = platform.PreFlashUnits();
  ASSERT_EQ(units.size(), 32u + 2048u);
  for (uint32_t i = 0; i < 32; ++i) {
    ASSERT_TRUE(units[i].ec);
    ASSERT_EQ(units[i].target, i * 0x1000);
    ASSERT_EQ(units[i].data[0], 0x80 + i);
  }
  for (uint32_t j = 0; j < 2048; ++j) {
    ASSERT_EQ(units[32 + j].target, +g_FlashBlockTable[j].Address);
    ASSERT_EQ(units[32 + j].data[0], static_cast<uint8_t>(j));
  }

  // The EC is left out when it is not flashed with the BIOS.
  g_sFunctionalSwitch.UpdateEcWithBios = 0;
  platform.ClearCalls();
  ASSERT_TRUE(FuncOlmic_1Bh(0x10000, 0x20000, g_FlashBlockTable, bios.data(), ecImage.data()));
  EXPECT_EQ(platform.CallCount(0x1B), 16u);
}

TEST_F(OemCallsTest, PreFlashUnitStatusesDecideWhetherTheWalkGoesOn) {
  struct Case {
    const char* name;
    std::vector<uint8_t> statuses;  // per unit, as the firmware answers
    uint8_t updateEc, updateEcPercent;
    bool result;
    size_t calls;
  };
  const Case cases[] = {
      {"28h passes over a unit", {0x00, 0x28, 0x00, 0x00}, 0, 0, true, 4},
      {"EFh counts as sent", {0xEF}, 0, 0, true, 4 * 1},
      {"01h stops at once", {0x00, 0x01}, 0, 0, false, 2},
      {"EC-only update: no call", {0x00}, 1, 0, false, 0},
      {"EC-only with percentage: no call", {0x00}, 0, 1, false, 0},
  };
  smitest::BedBuffer image(0x4000, 0x11);
  FLASH_BLOCK table[4] = {{0xFFFFC000, 0x1000, 0},
                          {0xFFFFD000, 0x1000, 0},
                          {0xFFFFE000, 0x1000, 0},
                          {0xFFFFF000, 0x1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sFunctionalSwitch.SMIErrorRetryCount = 0;
    g_sFunctionalSwitch.UpdateEc = c.updateEc;
    g_sFunctionalSwitch.UpdateEcWithPercentage = c.updateEcPercent;
    firmware.ClearCalls();
    firmware.Statuses(0x1B, c.statuses);
    EXPECT_EQ(FuncOlmic_1Bh(0x4000, 0, table, image.data(), nullptr), c.result);
    EXPECT_EQ(firmware.Count(0x1B), c.calls);
  }
  // Blocks larger than 4 KiB: the units would not match the rows. Refused
  // before the first call, the EC units too, with one line.
  firmware.ClearCalls();
  firmware.Status(0x1B, 0);
  FLASH_BLOCK big[2] = {{0xFFFF0000, 0x10000, 0}, {0, 0, 0}};
  smitest::BedBuffer bigImage(0x10000, 0);
  smitest::BedBuffer ec(0x2000, 0x22);
  for (const bool withEc : {false, true}) {
    SCOPED_TRACE(withEc ? "with the EC" : "the BIOS alone");
    g_sFunctionalSwitch.UpdateEc = 0;
    g_sFunctionalSwitch.UpdateEcWithPercentage = 0;
    g_sFunctionalSwitch.UpdateEcWithBios = withEc ? 1 : 0;
    Bed().conOut().ClearTranscript();
    EXPECT_FALSE(FuncOlmic_1Bh(0x10000, withEc ? 0x2000 : 0, big, bigImage.data(), ec.data()));
    EXPECT_EQ(firmware.Count(0x1B), 0u);
    EXPECT_TRUE(LogHas("<=== FuncOlmic_1Bh (Blocks are not 4 KiB)\n"));
    EXPECT_NE(Console().find("Error: the flash part has blocks of 0x10000 bytes; the firmware's "
                             "pre-flash check (1Bh) takes 4 KiB blocks only"),
              std::string::npos)
        << Console();
  }
  g_sFunctionalSwitch.UpdateEcWithBios = 0;
}

// ---------------------------------------------------------------------------
// 41h and 42h.

TEST_F(OemCallsTest, TheExtraDataBlockCarriesTheRequestAndReturnsTheAnswer) {
  std::vector<uint8_t> sent;
  firmware.On(0x41, [&](sim::IoTrapFrame& f) {
    sent.assign(smitest::At(f.rcx), smitest::At(f.rcx) + 52);
    smitest::At(f.rcx)[51] = 0x77;  // the answer fills the whole block
    smitest::SetAl(f, 0);
  });
  UINT8 block[52];
  std::memset(block, 0xCC, sizeof(block));
  ASSERT_TRUE(FuncOlmic_41h(0x05, 0xFF, 0x1234, block));
  std::vector<uint8_t> expected(52, 0);
  std::memcpy(expected.data(), "$EDI\x0E\0\0\0\x05\xFF\x34\x12\0\0", 14);
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(block[51], 0x77);
  EXPECT_EQ(block[0], '$');
  EXPECT_TRUE(LogHas("===== 41h Alpha ===== \n"));
  EXPECT_TRUE(LogHas("===== 41h Info ===== \n"));
  EXPECT_TRUE(LogHas("<=== FuncOlmic_41h\n"));

  firmware.Status(0x41, 0x13);
  g_sFunctionalSwitch.SMIErrorRetryCount = 1;
  UINT8 status = 0;
  std::memset(block, 0xCC, sizeof(block));
  EXPECT_FALSE(Olmic_41h(0x05, 0xFF, 0x10, &status, block));
  EXPECT_EQ(status, 0x13);
  EXPECT_EQ(block[0], 0xCC) << "a failed call filled the block";
  EXPECT_TRUE(LogHas("Olmic_41h fail. (0x13), times=2\n"));
}

// Any answer but EFh, a failure included, is PFAT mode; no answer at all
// (no SMI raised, FEh) is not.
TEST_F(OemCallsTest, PfatModeIsAnythingButNotSupported) {
  struct Case {
    uint8_t status;
    bool pfat;
  };
  const Case cases[] = {{0x00, true}, {0xEF, false}, {0x07, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.status));
    firmware.ClearCalls();
    uint8_t type = 0, parameter = 0;
    firmware.On(0x41, [&](sim::IoTrapFrame& f) {
      type = smitest::At(f.rcx)[8];
      parameter = smitest::At(f.rcx)[9];
      smitest::SetAl(f, c.status);
    });
    g_sFunctionalSwitch.SMIErrorRetryCount = 0;
    ClearLog();
    EXPECT_EQ(IsPfatSupported(), c.pfat);
    ASSERT_EQ(firmware.Count(0x41), 1u);
    EXPECT_EQ(type, 0x58);
    EXPECT_EQ(parameter, 0xFF);
    char line[96];
    std::snprintf(line, sizeof(line),
                  "\r\n PFAT mode \r\n------------+--------\r\n   supports |  0x%x\r\n\r\n",
                  c.status);
    EXPECT_TRUE(LogHas(line)) << Log();
  }
  // No SMI raised without a port: neither retried nor waited for. (The
  // block on the stack goes to the firmware where it lies: no page is
  // needed for it.)
  firmware.ClearCalls();
  firmware.Status(0x41, 0x00);
  g_sFunctionalSwitch.SMIErrorRetryCount = 5;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 100;
  ClearLog();
  const uint64_t start = Now();
  g_wSmiPort = 0;
  EXPECT_FALSE(IsPfatSupported());
  g_wSmiPort = smitest::kPort;
  EXPECT_EQ(firmware.Count(0x41), 0u);
  EXPECT_EQ(Now() - start, 0u);
  EXPECT_TRUE(LogHas("Olmic_41h fail. (0xfe), times=1\n")) << Log();
  EXPECT_TRUE(LogHas("   supports |  0xfe\r\n")) << Log();
  // On the virtual platform: PFAT type 58h with parameter FFh.
  PlatformConfig config;
  config.pfat = sim::vfw::PfatConfig{};
  UsePlatform(config);
  EXPECT_TRUE(IsPfatSupported());
  UsePlatform();
  EXPECT_FALSE(IsPfatSupported());
  // Extra data but no PFAT, with retries: the firmware answers into the
  // block, and each retry must ask the same question again.
  PlatformConfig extraOnly;
  extraOnly.extraData = sim::vfw::ExtraDataConfig{};
  UsePlatform(extraOnly);
  g_sFunctionalSwitch.SMIErrorRetryCount = 2;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 0;
  EXPECT_FALSE(IsPfatSupported());
  EXPECT_TRUE(LogHas("   supports |  0xef\r\n")) << Log();
}

TEST_F(OemCallsTest, APacketGoesInItsRegistersAndIsDumpedNoFurtherThanItsEnd) {
  std::vector<uint8_t> seen;
  firmware.On(0x42, [&](sim::IoTrapFrame& f) {
    seen.assign(smitest::At(f.rsi), smitest::At(f.rsi) + f.rdi);
    smitest::SetAl(f, 0);
  });
  smitest::BedBuffer packet(std::vector<uint8_t>{1, 2, 3, 4, 5});
  ASSERT_TRUE(FuncOlmic_42h(1, packet.data(), 5, 7));
  ASSERT_EQ(firmware.Count(0x42), 1u);
  const sim::IoTrapFrame& in = firmware.Calls()[0].in;
  EXPECT_EQ(in.rcx, 0x0701u);
  // The packet lies in pool, above 4 GiB: the firmware reads a copy.
  EXPECT_NE(in.rsi, reinterpret_cast<uintptr_t>(packet.data()));
  EXPECT_EQ(seen, packet.bytes());
  EXPECT_EQ(in.rdi, 5u);
  EXPECT_TRUE(LogHas("===== 42h Alpha ===== \n0000:  01 02 03 04 05 "));
  EXPECT_TRUE(LogHas("===== 42h (0x5) ==== \n\n"));
  EXPECT_FALSE(FuncOlmic_42h(1, nullptr, 5, 7));
  firmware.Status(0x42, 0x0E);
  EXPECT_FALSE(FuncOlmic_42h(1, packet.data(), 5, 7));
  EXPECT_TRUE(LogHas("Olmic_42h fail. (0xe), times=6\n"));
}

// ---------------------------------------------------------------------------
// 44h.

class CommonFlashTest : public OemCallsTest {
 protected:
  // Model names followed by their versions, as the initialisation keeps them.
  struct Names {
    CHAR16 text[512] = {};
    Names(const std::u16string& model, const std::u16string& version) {
      std::memcpy(text, model.data(), model.size() * 2);
      std::memcpy(text + 256, version.data(), version.size() * 2);
    }
  };
  sim::vfw::VirtualPlatform& Platform44(uint16_t status, uint16_t message, uint16_t action,
                                        uint8_t dc = 55, uint8_t ac = 1) {
    PlatformConfig c;
    c.interface.ac = ac;
    c.interface.batteryCharge = dc;
    c.commonFlash = sim::vfw::CommonFlashConfig{status, message, action};
    auto& p = UsePlatform(c);
    EXPECT_TRUE(FuncOlmic_10h());
    ClearLog();
    return p;
  }
};

TEST_F(CommonFlashTest, TheFirmwareGetsTheItemsAndTheSwitchWords) {
  auto& platform = Platform44(1, 0, 2);
  SetText(g_sIniSettings.szSwitchString, "CPVER:[1] ACEN\t\t DCEN  FHRST");
  Names current(u"K4N-OLD", u"1.01"), next(u"K4N-NEW", u"1.02");
  EXPECT_TRUE(CommonFlashFeatureCheck(current.text, next.text));
  ASSERT_EQ(platform.CommonFlashRequests().size(), 1u);
  const auto& r = platform.CommonFlashRequests()[0];
  EXPECT_TRUE(r.wellFormed);
  EXPECT_EQ(r.acPresent, 1);
  EXPECT_EQ(r.batteryPresent, 1);
  EXPECT_EQ(r.batteryLevel, 55);
  EXPECT_EQ(r.currentVersion, "1.01");
  EXPECT_EQ(r.newVersion, "1.02");
  EXPECT_EQ(r.currentModel, "K4N-OLD");
  EXPECT_EQ(r.newModel, "K4N-NEW");
  EXPECT_EQ(r.switchWords, (std::vector<std::string>{"CPVER:[1]", "ACEN", "DCEN", "FHRST"}));
  EXPECT_TRUE(m_bCommonFlashChecked);
  EXPECT_EQ(m_sCommonFlashResult.Allowed, 1);
  EXPECT_EQ(+m_sCommonFlashResult.Action, 2);
  EXPECT_EQ(Console(), "");
  // The page was below 16 MiB and is gone again (the fixture checks pages).
  const auto& call = platform.Calls().back();
  EXPECT_LT(call.rsi, 0x1000000u);
  EXPECT_EQ(call.rdi, call.rsi + 0x400);
}

// Only AC state 1 is AC present and only Status 1 lets the flash run: any
// other value (2 for both here) is no and a refusal.
TEST_F(CommonFlashTest, OnlyAcOneIsPresentAndOnlyStatusOneAllows) {
  struct Case {
    uint8_t ac, dc;
    uint16_t status;
    uint8_t acPresent, batteryPresent, batteryLevel;
    bool allowed;
  };
  const Case cases[] = {
      {2, 101, 2, 0, 0, 0, false},
      {1, 0, 1, 1, 1, 0, true},
      {0, 100, 0, 0, 1, 100, false},
      {2, 40, 1, 0, 1, 40, true},
  };
  Names names(u"M", u"V");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "AC " << int{c.ac} << ", status " << c.status);
    ResetOemCallsState();
    auto& platform = Platform44(c.status, 7, 0, c.dc, c.ac);
    Bed().conOut().ClearTranscript();
    EXPECT_EQ(CommonFlashFeatureCheck(names.text, names.text), c.allowed);
    ASSERT_EQ(platform.CommonFlashRequests().size(), 1u);
    const auto& r = platform.CommonFlashRequests()[0];
    EXPECT_EQ(r.acPresent, c.acPresent);
    EXPECT_EQ(r.batteryPresent, c.batteryPresent);
    EXPECT_EQ(r.batteryLevel, c.batteryLevel);
    EXPECT_TRUE(m_bCommonFlashChecked);
    EXPECT_EQ(m_sCommonFlashResult.Allowed, c.allowed ? 1 : 0);
    EXPECT_EQ(Console(), c.allowed ? "" : "Not allow flash.\r\nMessage Number: 0x07");
  }
}

TEST_F(CommonFlashTest, SwitchDataIsEachWordWithAZeroThenFFh) {
  std::vector<uint8_t> seen;
  firmware.On(0x44, [&](sim::IoTrapFrame& f) {
    const uint8_t* d = smitest::At(f.rdi);
    size_t n = 0;
    while (d[n] != 0xFF) ++n;
    seen.assign(d, d + n + 1);
    std::memset(smitest::At(f.rdi), 0, 6);
    smitest::At(f.rdi)[0] = 1;
    smitest::SetAl(f, 0);
  });
  struct Case {
    std::string text;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"CPVER:[1] ACEN DCEN FHRST",
       {'C', 'P', 'V', 'E', 'R', ':', '[', '1', ']', 0,   'A', 'C', 'E', 'N',
        0,   'D', 'C', 'E', 'N', 0,   'F', 'H', 'R', 'S', 'T', 0,   0xFF}},
      {"", {0xFF}},
      {" \t  ", {0xFF}},
      {"\tA  B ", {'A', 0, 'B', 0, 0xFF}},
  };
  Names names(u"M", u"V");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetText(g_sIniSettings.szSwitchString, c.text);
    EXPECT_TRUE(CommonFlashFeatureCheck(names.text, names.text));
    EXPECT_EQ(seen, c.data);
  }
  EXPECT_EQ(seen.size(), 5u);
  SetText(g_sIniSettings.szSwitchString, "CPVER:[1] ACEN DCEN FHRST");
  EXPECT_TRUE(CommonFlashFeatureCheck(names.text, names.text));
  EXPECT_EQ(seen.size(), 27u);
}

TEST_F(CommonFlashTest, ARefusalShowsItsMessage) {
  struct Case {
    const char* name;
    uint16_t message;
    const char* text;  // ErrorMsg for that number, "" for none
    const char* console;
  };
  const Case cases[] = {
      {"configured message", 3, "DC gas gauge under xx%!", "DC gas gauge under xx%!\r\n"},
      {"no message for the number", 4, "", "Not allow flash.\r\nMessage Number: 0x04"},
      {"number 20 has no entry", 20, "", "Not allow flash.\r\nMessage Number: 0x14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform44(0, c.message, 1);
    std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
    if (c.message < kIniErrorMsgCount) SetText(g_sIniSettings.szErrorMsg[c.message], c.text);
    Bed().conOut().ClearTranscript();
    Names names(u"M", u"V");
    EXPECT_FALSE(CommonFlashFeatureCheck(names.text, names.text));
    EXPECT_EQ(Console(), c.console);
    EXPECT_TRUE(m_bCommonFlashChecked);
    EXPECT_EQ(m_sCommonFlashResult.Allowed, 0);
  }
}

TEST_F(CommonFlashTest, AFailingOrMissingCheckLetsTheFlashRun) {
  struct Case {
    const char* name;
    uint8_t count;
    bool supported;
    const char* reason;
    uint64_t calls;
  };
  const Case cases[] = {
      {"not supported", 5, false, "SMI_FlashByBiosCheck (byBiosReturn == OLMIC_FUN_NOT_SUPPORTED)",
       5},
      {"no attempt with a count of 0", 0, true,
       "SMI_FlashByBiosCheck (byBiosReturn != OLMIC_SUCCESS)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config;
    if (c.supported) config.commonFlash = sim::vfw::CommonFlashConfig{0, 1, 1};
    auto& platform = UsePlatform(config);
    g_sFunctionalSwitch.SMIErrorRetryCount = c.count;
    Names names(u"M", u"V");
    EXPECT_TRUE(CommonFlashFeatureCheck(names.text, names.text));
    EXPECT_FALSE(m_bCommonFlashChecked);
    EXPECT_EQ(platform.CallCount(0x44), c.calls);
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
  }
}

TEST_F(CommonFlashTest, WithoutPagesOrPoolTheCheckIsSkipped) {
  auto& platform = Platform44(0, 3, 1);
  Names names(u"M", u"V");
  FailPages();
  EXPECT_TRUE(CommonFlashFeatureCheck(names.text, names.text));
  RestoreAllocations();
  EXPECT_TRUE(LogHas("<=== SMI_FlashByBiosCheck (allocate page fail)\n"));
  EXPECT_EQ(platform.CallCount(0x44), 0u);

  // No pool for the switch data: no call, and an earlier refusal still holds.
  ASSERT_FALSE(CommonFlashFeatureCheck(names.text, names.text));
  ResetLogState();
  FailPool();
  EXPECT_FALSE(CommonFlashFeatureCheck(names.text, names.text));
  RestoreAllocations();
  EXPECT_EQ(platform.CallCount(0x44), 1u);
}

TEST_F(CommonFlashTest, LongTextsAreCutToTheirFields) {
  auto& platform = Platform44(1, 0, 0, 101);
  std::u16string longModel(256, u'M'), longVersion(256, u'V');
  CHAR16 current[512];
  std::memcpy(current, longModel.data(), 512);
  std::memcpy(current + 256, longVersion.data(), 512);  // no terminators at all
  EXPECT_TRUE(CommonFlashFeatureCheck(current, current));
  const auto& r = platform.CommonFlashRequests().back();
  EXPECT_TRUE(r.wellFormed);
  EXPECT_EQ(r.currentVersion, std::string(100, 'V'));
  EXPECT_EQ(r.currentModel, std::string(256, 'M'));
  EXPECT_EQ(r.batteryPresent, 0);
  EXPECT_EQ(r.batteryLevel, 0);
}

// ---------------------------------------------------------------------------
// 45h and 49h.

TEST_F(OemCallsTest, TheConditionCheckReturnsTheFirmwaresVerdict) {
  PlatformConfig c;
  c.conditionCheck = sim::vfw::ConditionCheckConfig{0};
  auto& platform = UsePlatform(c);
  UINT8 version[] = {'T', 'K', '4', 'N', '0', '1', '0', '4'};
  UINT8 result = 9;
  ASSERT_TRUE(SMI_CheckCondData(4, 1, sizeof(version), version, &result));
  EXPECT_EQ(result, 0);
  ASSERT_EQ(platform.ConditionRequests().size(), 1u);
  EXPECT_EQ(platform.ConditionRequests()[0].dataType, 4);
  EXPECT_EQ(platform.ConditionRequests()[0].dataFormat, 1);
  EXPECT_EQ(platform.ConditionRequests()[0].data,
            std::vector<uint8_t>(version, version + sizeof(version)));

  EXPECT_FALSE(SMI_CheckCondData(4, 4, sizeof(version), version, &result));
  EXPECT_TRUE(LogHas("<=== SMI_CheckCondData (unsupport data format)\n"));
  std::vector<UINT8> tooLong(113, 'x');
  EXPECT_FALSE(SMI_CheckCondData(4, 1, 113, tooLong.data(), &result));
  EXPECT_TRUE(LogHas("<=== SMI_CheckCondData (data too long)\n"));
  EXPECT_EQ(platform.ConditionRequests().size(), 1u);
}

TEST_F(OemCallsTest, TheConditionAnswerIsChecked) {
  struct Case {
    const char* name;
    const char* signature;
    uint32_t length;
    uint8_t status;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong signature", "$CHKCNDI", 16, 0, "SMI_CheckCondData (Signature not match)"},
      {"short record", "$CHKCNDO", 12, 0, "SMI_CheckCondData (Structure size error)"},
      {"failed call", "$CHKCNDO", 16, 0x21, "SMI_CheckCondData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.On(0x45, [&](sim::IoTrapFrame& f) {
      std::memcpy(smitest::At(f.rcx), c.signature, 8);
      std::memcpy(smitest::At(f.rcx) + 8, &c.length, 4);
      smitest::SetAl(f, c.status);
    });
    UINT8 data = 'x', result = 7;
    EXPECT_FALSE(SMI_CheckCondData(4, 1, 1, &data, &result));
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n"));
  }
  // The count form: a count of 0 makes no call.
  firmware.ClearCalls();
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  UINT8 data = 'x', result = 7;
  EXPECT_FALSE(SMI_CheckCondData(4, 1, 1, &data, &result));
  EXPECT_EQ(firmware.Count(0x45), 0u);
}

TEST_F(OemCallsTest, FactoryCopyRestore) {
  struct Case {
    const char* name;
    std::optional<uint16_t> answer;  // none: unsupported
    uint8_t count;
    bool result;
    const char* reason;
  };
  const Case cases[] = {
      {"restored", 0, 5, true, "SMI_FactoryCopyRestore"},
      {"unknown request", 0x8000, 5, false,
       "SMI_FactoryCopyRestore (BIOS cannot recognize the new type)"},
      {"unsupported", std::nullopt, 5, false,
       "SMI_FactoryCopyRestore (byBiosReturn != OLMIC_SUCCESS)"},
      {"count 0", 0, 0, false, "SMI_FactoryCopyRestore (byBiosReturn != OLMIC_SUCCESS)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config;
    if (c.answer) config.factoryRestore = sim::vfw::FactoryRestoreConfig{*c.answer};
    auto& platform = UsePlatform(config);
    g_sFunctionalSwitch.SMIErrorRetryCount = c.count;
    EXPECT_EQ(SMI_FactoryCopyRestore(), c.result);
    EXPECT_EQ(platform.FactoryRestores(), c.result ? 1u : 0u);
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
  }
}

// ---------------------------------------------------------------------------
// 48h.

// The capsule goes in 512 KiB pieces of a copy below 4 GiB, once; the
// firmware's status and action come back in the request.
TEST_F(OemCallsTest, TheCapsuleIsDescribedIn512KiBPiecesAndAnsweredOnce) {
  PlatformConfig c;
  c.capsule = sim::vfw::CapsuleConfig{0x00, 2, false};
  auto& platform = UsePlatform(c);
  struct Case {
    uint32_t size;
    std::vector<uint64_t> lengths;
  };
  const Case cases[] = {
      {0, {}},
      {0x100000, {0x80000, 0x80000}},
      {0x100001, {0x80000, 0x80000, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    platform.ClearCalls();
    smitest::BedBuffer image(k.size, 0x6B);
    CAPSULE_FLASH_REQUEST request = {};
    request.ImageSize = k.size;
    request.ImageAddress = reinterpret_cast<uintptr_t>(image.data());
    const size_t before = LiveAllocations();
    ASSERT_TRUE(FuncSecureCapsuleFlash(&request));
    EXPECT_EQ(LiveAllocations(), before) << "page and copy are given back";
    EXPECT_EQ(platform.CallCount(0x48), 1u);
    ASSERT_FALSE(platform.HandOvers().empty());
    const auto& h = platform.HandOvers().back();
    ASSERT_EQ(h.pieces.size(), k.lengths.size());
    for (size_t i = 0; i < k.lengths.size(); ++i) {
      EXPECT_EQ(h.pieces[i].first, k.lengths[i]);
      EXPECT_EQ(h.pieces[i].second, h.pieces[0].second + i * 0x80000);
      EXPECT_LT(h.pieces[i].second + h.pieces[i].first, uint64_t{1} << 32);
    }
    EXPECT_EQ(h.image, image.bytes());
    EXPECT_EQ(request.Status, 0x00);
    // The empty probe is answered with action 3, an image with the
    // configured one.
    EXPECT_EQ(request.Action, k.size == 0 ? 3 : 2);
  }
  EXPECT_TRUE(platform.HighAddresses().empty());

  // A failing status is the firmware's verdict, not a failed call, and is
  // not retried.
  platform.ClearCalls();
  platform.InjectFaultAlways(0x48, 0x05);
  CAPSULE_FLASH_REQUEST request = {};
  EXPECT_TRUE(FuncSecureCapsuleFlash(&request));
  EXPECT_EQ(request.Status, 0x05);
  EXPECT_EQ(platform.CallCount(0x48), 1u);

  // No call: more than a page of descriptors, no request record.
  smitest::BedBuffer image(0x1000, 0);
  request = {};
  request.ImageSize = 255u * 0x80000 + 1;
  request.ImageAddress = reinterpret_cast<uintptr_t>(image.data());
  EXPECT_FALSE(FuncSecureCapsuleFlash(&request));
  EXPECT_FALSE(FuncSecureCapsuleFlash(nullptr));
  EXPECT_EQ(platform.CallCount(0x48), 1u);
}

// ---------------------------------------------------------------------------
// 4Ch.

TEST_F(OemCallsTest, TheImageIsDescribedIn512KiBPieces) {
  PlatformConfig c;
  c.oemSecureFlash = sim::vfw::OemSecureFlashConfig{};
  auto& platform = UsePlatform(c);
  smitest::BedBuffer image(0x100001, 0x3C);
  OEM_SECURE_FLASH_RESULT result = {9, 9, 9, 9};
  ASSERT_TRUE(SMI_OemSecureFlash(image.data(), 0x100001, TRUE, &result));
  ASSERT_EQ(platform.HandOvers().size(), 1u);
  const auto& h = platform.HandOvers()[0];
  EXPECT_EQ(h.mode, 1u);
  // The image lies in pool, above 4 GiB: the pieces describe a copy below.
  ASSERT_EQ(h.pieces.size(), 3u);
  const uint64_t base = h.pieces[0].second;
  EXPECT_NE(base, reinterpret_cast<uintptr_t>(image.data()));
  EXPECT_LT(base + 0x100001, uint64_t{1} << 32);
  EXPECT_EQ(h.pieces, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {0x80000, base}, {0x80000, base + 0x80000}, {1, base + 0x100000}}));
  EXPECT_EQ(h.image, image.bytes());
  EXPECT_TRUE(platform.HighAddresses().empty());
  EXPECT_EQ(result.SignatureValid, 1);
  EXPECT_EQ(result.FlashDone, 0) << "validation only";
  EXPECT_EQ(result.Action, 1);
  ASSERT_TRUE(SMI_OemSecureFlash(image.data(), 0x100001, FALSE, &result));
  EXPECT_EQ(platform.HandOvers()[1].mode, 0u);
  EXPECT_EQ(result.FlashDone, 1);
  EXPECT_LT(platform.Calls().back().rsi, 0x1000000u);
}

TEST_F(OemCallsTest, TheAnswerBitsAndStatusReachTheCaller) {
  firmware.On(0x4C, [](sim::IoTrapFrame& f) {
    smitest::SetAl(f, 0x00);
    smitest::SetAh(f, 0x05);
    smitest::SetCl(f, 0x02);
  });
  smitest::BedBuffer image(0x1000, 0);
  OEM_SECURE_FLASH_RESULT result = {};
  ASSERT_TRUE(SMI_OemSecureFlash(image.data(), 0x1000, FALSE, &result));
  EXPECT_EQ(result.SignatureValid, 1);
  EXPECT_EQ(result.ContinueOnFail, 0);
  EXPECT_EQ(result.FlashDone, 1);
  EXPECT_EQ(result.Action, 2);
  EXPECT_EQ(firmware.Count(0x4C), 1u);

  firmware.On(0x4C, [](sim::IoTrapFrame& f) {
    smitest::SetAl(f, 0x31);
    smitest::SetAh(f, 0x02);
  });
  result = {};
  EXPECT_FALSE(SMI_OemSecureFlash(image.data(), 0x1000, TRUE, &result));
  EXPECT_EQ(result.ContinueOnFail, 1) << "the answer is handed over also on a failure";
  EXPECT_TRUE(LogHas("<=== SMI_OemSecureFlash (byBiosReturn != OLMIC_SUCCESS)\n"));
  EXPECT_EQ(firmware.Count(0x4C), 2u) << "4Ch is never retried";

  // An image that needs more than one page of descriptors is refused.
  firmware.ClearCalls();
  EXPECT_FALSE(SMI_OemSecureFlash(image.data(), 255u * 0x80000 + 1, TRUE, &result));
  EXPECT_EQ(firmware.Count(0x4C), 0u);
  EXPECT_TRUE(LogHas("<=== SMI_OemSecureFlash (CallDriver OemSecureFlash fail)\n"));
}

// Any status but EFh sets the OEM secure flash mode (05h as well as 00h);
// no SMI raised (FEh: no port, no page) is no answer and sets nothing.
TEST_F(OemCallsTest, TheOemSecurePlatformIsAnythingButNotSupported) {
  struct Case {
    const char* name;
    std::optional<bool> platform;  // a virtual platform with or without 4Ch
    std::function<void()> setUp;
    size_t calls;
    bool mode;
    const char* reason;
  };
  const Case cases[] = {
      {"supported", true, [] {}, 1, true, "IsOemSecurePlatformCheck"},
      {"not supported", false, [] {}, 1, false, "IsOemSecurePlatformCheck (BIOS not support 4Ch)"},
      {"status 05h", std::nullopt, [&] { firmware.Status(0x4C, 0x05); }, 1, true,
       "IsOemSecurePlatformCheck"},
      {"no port", std::nullopt, [] { g_wSmiPort = 0; }, 0, false,
       "IsOemSecurePlatformCheck (CallDriver OemSecureFlash fail)"},
      {"no page", std::nullopt, [&] { FailPages(); }, 0, false,
       "IsOemSecurePlatformCheck (CallDriver OemSecureFlash fail)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetOemCallsState();
    if (c.platform) {
      PlatformConfig config;
      if (*c.platform) config.oemSecureFlash = sim::vfw::OemSecureFlashConfig{};
      UsePlatform(config);
    } else {
      firmware.Install();
      firmware.ClearCalls();
    }
    c.setUp();
    ClearLog();
    EXPECT_EQ(IsOemSecurePlatformCheck(), c.mode);
    RestoreAllocations();
    g_wSmiPort = smitest::kPort;
    EXPECT_EQ(m_bOemSecureFlashMode, c.mode);
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
    if (c.platform) {
      ASSERT_EQ(Platform().CallCount(0x4C), c.calls);
      EXPECT_EQ(Platform().Calls().back().rdi, 1u);  // validate only
    } else {
      ASSERT_EQ(firmware.Count(0x4C), c.calls);
      if (c.calls != 0) {
        EXPECT_EQ(firmware.Calls().back().in.rdi, 1u);
      }
    }
  }
}

}  // namespace
