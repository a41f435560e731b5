// Interface status (10h), platform identity (11h) and anti-theft state (1Ch)
// against the virtual platform: the records kept, the switch fields set,
// the version gates, the filter block, the failure reasons and the
// register contract as the firmware saw it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "build_settings.h"
#include "settings/filter_block.h"
#include "smi/interface_status.h"
#include "tests/support/smi_test_fixture.h"

namespace {

using sim::vfw::PlatformConfig;

class InterfaceStatusTest : public smitest::SmiTest {};

TEST_F(InterfaceStatusTest, StatusIsKeptAndLoggedAndSetsTheSwitch) {
  PlatformConfig c;
  c.interface.majorVersion = 0x18;
  c.interface.minorVersion = 0x08;
  c.interface.ac = 1;
  c.interface.batteryCharge = 77;
  c.interface.bound = 30;
  c.interface.help1 = 7;
  c.interface.help2 = 9;
  c.interface.vendorId = kVendorIdOrla;
  c.interface.structSize = 38;
  c.interface.skipCheck = 1;
  auto& platform = UsePlatform(c);
  g_sFunctionalSwitch.OLMICVersion = 0;

  ASSERT_TRUE(FuncOlmic_10h());

  OLMIC_STATUS s;
  GetInterfaceStatus(&s);
  EXPECT_EQ(s.MinorVersion, 0x08);
  EXPECT_EQ(s.MajorVersion, 0x18);
  EXPECT_EQ(s.ReturnCode, 0);
  EXPECT_EQ(s.Permission, 1);
  EXPECT_EQ(s.Ac, 1);
  EXPECT_EQ(s.Dc, 77);
  EXPECT_EQ(s.Bound, 30);
  EXPECT_EQ(+s.VendorID, +kVendorIdOrla);
  EXPECT_TRUE(IsVendorId(kVendorIdOrla));
  EXPECT_FALSE(IsVendorId(kVendorIdDefault));
  EXPECT_EQ(+g_sFunctionalSwitch.VendorID, +kVendorIdOrla);
  EXPECT_EQ(+g_sFunctionalSwitch.OLMICVersion, 0x1808);
  GetInterfaceStatus(nullptr);  // allowed

  // The tool information the firmware received, and where.
  const uint8_t tool[19] = {'$', 'V', 'E', 'R', 4,   0,   '1', '2', 't', '$',
                            'O', 'L', 'M', 'I', 'C', '2', '0', '3', 0xFF};
  EXPECT_EQ(std::memcmp(platform.LastToolInfo().data(), tool, sizeof(tool)), 0);
  ASSERT_EQ(platform.CallCount(0x10), 1u);
  EXPECT_LT(platform.Calls()[0].rdi, 0x100000000u);

  EXPECT_TRUE(LogHas("===> Olmic_10h ["));
  EXPECT_TRUE(LogHas("===== Tool Information ===== \n"));
  EXPECT_TRUE(LogHas("===== 10h Info ===== \n"));
  EXPECT_TRUE(LogHas(
      "\r\n Platform Status (10h)\r\n------------------+-----------\r\n       Permission | 1 "
      "\r\n      return code | 0x0 \r\n    Major version | 0x18 \r\n    Minor version | 0x8 "
      "\r\n               Ac | 1 \r\n               Dc | 77 \r\n            Bound | 30 \r\n "
      "          Help 1 | 7 \r\n           Help 2 | 9 \r\n         VendorID | 0x2c41 \r\n      "
      "Struct size | 38 \r\n       Skip Check | 1 \r\n\r\n"))
      << Log();
  EXPECT_TRUE(LogHas("<=== Olmic_10h\n"));
  EXPECT_TRUE(LogHas("<=== FuncOlmic_10h\n"));
}

TEST_F(InterfaceStatusTest, PermissionAndVersionGateTheFirmware) {
  struct Case {
    uint8_t major, minor, permission;
    bool accepted;
    const char* reason;
  };
  const Case cases[] = {
      {0x15, 0x03, 1, false, "FuncOlmic_10h (BIOS OLMIC version too old)"},
      {0x15, 0x04, 1, true, "FuncOlmic_10h"},
      {0x16, 0x00, 1, true, "FuncOlmic_10h"},
      {0x18, 0x08, 1, true, "FuncOlmic_10h"},
      {0x14, 0x10, 1, false, "FuncOlmic_10h (BIOS OLMIC version too old)"},
      {0x18, 0x08, 0, false, "FuncOlmic_10h (Not support OLMIC)"},
      {0x18, 0x08, 2, false, "FuncOlmic_10h (Not support OLMIC)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.major) << int(c.minor) << " permission "
                                    << int(c.permission));
    PlatformConfig config;
    config.interface.majorVersion = c.major;
    config.interface.minorVersion = c.minor;
    config.interface.permission = c.permission;
    config.interface.vendorId = kVendorIdKestra;
    UsePlatform(config);
    Bed().conOut().ClearTranscript();
    g_sFunctionalSwitch.VendorID = 0;
    EXPECT_EQ(FuncOlmic_10h(), c.accepted);
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
    // The status takes effect also when the firmware is refused.
    EXPECT_EQ(+g_sFunctionalSwitch.VendorID, +kVendorIdKestra);
    EXPECT_EQ(+g_sFunctionalSwitch.OLMICVersion, c.major * 256 + c.minor);
    const bool refused = c.permission != 1;
    EXPECT_EQ(Console(), refused ? "\r\nError: Update failed!\r\nCurrent system cannot support "
                                   "this version of flash utility.\r\n"
                                 : "");
  }
}

TEST_F(InterfaceStatusTest, TheFilterBlockIsKeptOnlyWhenItFitsTheBuffer) {
  struct Case {
    const char* name;
    bool block;
    uint32_t offset;
    std::optional<uint32_t> declared;
    bool kept;
  };
  const std::vector<uint8_t> table(16, 0x5A);
  const Case cases[] = {
      {"none", false, 0, std::nullopt, false},
      {"ends at byte 128", true, 100, 28, true},
      {"one byte past the buffer", true, 100, 29, false},
      {"shorter than its header", true, 40, 11, false},
      {"default placement", true, 40, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFilterBlockState();
    PlatformConfig config;
    if (c.block) {
      sim::vfw::CommandFilterConfig filter;
      filter.table = table;
      filter.offset = c.offset;
      filter.declaredLength = c.declared;
      config.interface.commandFilter = filter;
    }
    UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_10h());
    UINT8* copy = reinterpret_cast<UINT8*>(uintptr_t{0x1234});
    GetFilterTable(&copy);
    if (!c.kept) {
      EXPECT_EQ(copy, reinterpret_cast<UINT8*>(uintptr_t{0x1234})) << "the copy was touched";
      continue;
    }
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, reinterpret_cast<UINT8*>(uintptr_t{0x1234}));
    EXPECT_EQ(FilterTableLength(copy), 16u);
    EXPECT_EQ(std::memcmp(copy + 12, table.data(), 16), 0);
    gBS->FreePool(copy);
  }
}

TEST_F(InterfaceStatusTest, AFailing10hKeepsTheEarlierStatus) {
  PlatformConfig config;
  config.interface.vendorId = kVendorIdMorvain;
  auto& platform = UsePlatform(config);
  ASSERT_TRUE(FuncOlmic_10h());
  platform.InjectFaultAlways(0x10, 0x01);
  platform.ClearCalls();
  ClearLog();
  g_sFunctionalSwitch.SMIErrorRetryCount = 2;
  EXPECT_FALSE(FuncOlmic_10h());
  EXPECT_EQ(platform.CallCount(0x10), 3u);
  EXPECT_TRUE(LogHas("<=== Olmic_10h (not suppport)\n<=== FuncOlmic_10h\n")) << Log();
  EXPECT_EQ(g_wVendorId, kVendorIdMorvain);
  OLMIC_STATUS s;
  GetInterfaceStatus(&s);
  EXPECT_EQ(s.MajorVersion, 0x18);
}

TEST_F(InterfaceStatusTest, NoBufferNoCall) {
  auto& platform = UsePlatform();
  FailPages();
  EXPECT_FALSE(FuncOlmic_10h());
  EXPECT_FALSE(FuncOlmic_11h());
  RestoreAllocations();
  EXPECT_EQ(platform.Calls().size(), 0u);
  EXPECT_TRUE(LogHas("<=== FuncOlmic_10h (Allocate memory failed)\n"));
  EXPECT_TRUE(LogHas("<=== FuncOlmic_11h (Olmic_11h fail)\n"));
}

TEST_F(InterfaceStatusTest, IdentityTakesTheTextsAndTheFlagBits) {
  struct Case {
    uint8_t ah;
    uint32_t ecx;
    uint8_t bits[9];
  };
  const Case cases[] = {
      {0x00, 0xFFFFFFFF, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x7F, 0x00000001, {1, 1, 1, 1, 1, 1, 1, 0, 0}},
      {0x80, 0x00000001, {0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {0x80, 0xFFFFFFFE, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {0xA5, 0x00000003, {1, 0, 1, 0, 0, 1, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "AH " << std::hex << int(c.ah) << " ECX " << c.ecx);
    PlatformConfig config;
    config.identity.modelName = u"K4N-QEMU-Q35-MODEL-NAME-32-CHARS";  // 32 units
    config.identity.modelVersion = std::u16string(127, u'V');
    config.identity.policy = c.ah;
    config.identity.extension = c.ecx;
    UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_11h());
    PLATFORM_IDENTITY id;
    std::memset(&id, 0xCC, sizeof(id));
    GetPlatformIdentity(&id);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(bytes[i], c.bits[i]) << "byte " << i;
    std::u16string name(256, 0), version(256, 0);
    std::memcpy(name.data(), bytes + 9, 512);
    std::memcpy(version.data(), bytes + 521, 512);
    EXPECT_EQ(name.substr(0, 33), std::u16string(u"K4N-QEMU-Q35-MODEL-NAME-32-CHARS") + u'\0');
    EXPECT_EQ(name.find_first_not_of(u'\0', 32), std::u16string::npos) << "beyond 64 bytes";
    EXPECT_EQ(version.substr(0, 127), std::u16string(127, u'V'));
    EXPECT_EQ(version.find_first_not_of(u'\0', 127), std::u16string::npos);
  }
  EXPECT_TRUE(LogHas("===== 11h Info ===== \n"));
  EXPECT_TRUE(LogHas(
      "\r\n platform information (11h)\r\n-------------------------+-----------\r\n          "
      "    Model Name | K4N-QEMU-Q35-MODEL-NAME-32-CHARS \r\n           Model Version | " +
      std::string(127, 'V') +
      " \r\n                         | \r\n        Model name check | 1 \r\n     Model version "
      "check | 0 \r\n      Allow same version | 1 \r\n    Verify file checksum | 0 \r\n    "
      "Disable display name | 0 \r\n Disable display version | 1 \r\n      Disable comparison | "
      "0 \r\n         Enable extended | 1 \r\n                         | \r\n       Allow ALP "
      "command | 1 \r\n\r\n"))
      << Log();
  EXPECT_TRUE(LogHas("<=== FuncOlmic_11h\n"));
}

// Only 64 bytes of the name and 255 of the version are taken, whatever the
// firmware left in the rest of its buffer.
TEST_F(InterfaceStatusTest, IdentityTextsAreCutToTheirFields) {
  firmware.On(0x11, [](sim::IoTrapFrame& f) {
    uint8_t* b = smitest::At(f.rdi);
    std::memset(b, 'x', 319);
    smitest::SetAl(f, 0);
    smitest::SetAh(f, 0);
  });
  ASSERT_TRUE(FuncOlmic_11h());
  PLATFORM_IDENTITY id;
  GetPlatformIdentity(&id);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[9 + i], 'x');
  for (int i = 64; i < 512; ++i) ASSERT_EQ(bytes[9 + i], 0) << i;
  for (int i = 0; i < 255; ++i) ASSERT_EQ(bytes[521 + i], 'x');
  for (int i = 255; i < 512; ++i) ASSERT_EQ(bytes[521 + i], 0) << i;
}

TEST_F(InterfaceStatusTest, AFailing11hKeepsTheEarlierIdentity) {
  PlatformConfig config;
  config.identity.modelName = u"FIRST";
  auto& platform = UsePlatform(config);
  ASSERT_TRUE(FuncOlmic_11h());
  platform.InjectFaultAlways(0x11, 0x07);
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  EXPECT_FALSE(FuncOlmic_11h());
  EXPECT_TRUE(LogHas("Olmic_11h fail. (0x7)\n"));
  PLATFORM_IDENTITY id;
  GetPlatformIdentity(&id);
  char16_t first[6];
  std::memcpy(first, reinterpret_cast<const uint8_t*>(&id) + 9, sizeof(first));
  EXPECT_EQ(std::u16string(first, 5), u"FIRST");

  // A count of 255 makes no attempt: the log shows FFh.
  platform.ClearCalls();
  ClearLog();
  g_sFunctionalSwitch.SMIErrorRetryCount = 255;
  EXPECT_FALSE(FuncOlmic_11h());
  EXPECT_EQ(platform.CallCount(0x11), 0u);
  EXPECT_TRUE(LogHas("Olmic_11h fail. (0xff)\n")) << Log();
}

TEST_F(InterfaceStatusTest, AntiTheftStateDecidesTheStatus) {
  struct Case {
    uint8_t major, minor, state;
    bool called;
    EFI_STATUS status;
    bool passed;
  };
  const Case cases[] = {
      {0x18, 0x04, 0x81, false, EFI_SUCCESS, false},
      {0x18, 0x05, 0x00, true, EFI_SUCCESS, false},
      {0x18, 0x08, 0x7F, true, EFI_SUCCESS, false},
      {0x18, 0x08, 0x80, true, EFI_SUCCESS, true},
      {0x18, 0x08, 0x81, true, EFI_INVALID_PARAMETER, false},
      {0x18, 0x08, 0x83, true, EFI_BAD_BUFFER_SIZE, false},
      {0x18, 0x08, 0xC3, true, EFI_UNSUPPORTED, false},
      {0x18, 0x08, 0xC7, true, EFI_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "version " << int(c.major) << int(c.minor)
                                    << " state " << int(c.state));
    ResetInterfaceStatusState();
    PlatformConfig config;
    config.interface.majorVersion = c.major;
    config.interface.minorVersion = c.minor;
    config.identity.antiTheft = c.state;
    auto& platform = UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_10h());
    EXPECT_EQ(FuncOlmic_1Ch(), c.status);
    EXPECT_EQ(platform.CallCount(0x1C), c.called ? 1u : 0u);
    EXPECT_EQ(IsAtCheckPassed(), c.passed);
  }
}

TEST_F(InterfaceStatusTest, AFailing1ChIsALoadError) {
  auto& platform = UsePlatform();
  ASSERT_TRUE(FuncOlmic_10h());
  platform.InjectFaultAlways(0x1C, 0x33);
  g_sFunctionalSwitch.SMIErrorRetryCount = 1;
  EXPECT_EQ(FuncOlmic_1Ch(), EFI_LOAD_ERROR);
  EXPECT_EQ(platform.CallCount(0x1C), 2u);
  EXPECT_TRUE(LogHas("Olmic_1Ch fail. (0x33)\n"));
  EXPECT_FALSE(IsAtCheckPassed());
}

}  // namespace
