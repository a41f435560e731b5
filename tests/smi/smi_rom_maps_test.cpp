// The ROM maps: protection and private maps (12h) with their end-of-list
// rules and listings, region maps (17h) with the region records, the region
// checks and the region marking of the block table, and the internal BIOS
// map (1Eh) with the Secure Boot areas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "settings/ini_settings.h"
#include "sim/uefi/variable_store.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/rom_maps.h"
#include "tests/support/smi_test_fixture.h"
#include "base/byte_order.h"

namespace {

using sim::vfw::PlatformConfig;
using sim::vfw::RegionEntry;
using sim::vfw::RomLocation;
using smitest::At;
using smitest::SetAl;

class RomMapsTest : public smitest::SmiTest {
 protected:
  void SetUp() override {
    SmiTest::SetUp();
    image_.assign(0x2000, 0x5A);
    m_pbyNewBiosImage = image_.data();
  }
  void TearDown() override {
    m_pbyNewBiosImage = nullptr;
    std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
    SmiTest::TearDown();
  }
  static std::string Flags() {
    std::string s;
    for (UINT32 i = 0; i < GetBlockCount(); ++i) s += g_FlashBlockTable[i].Reserved ? 'R' : '.';
    return s;
  }
  // A 64 KiB ROM of sixteen 4 KiB blocks with five regions:
  // DESC 0x0000-0x0FFF, GbE 0x1000-0x1FFF, ME 0x2000-0x5FFF,
  // PD 0x6000-0x6FFF, BIOS 0x8000-0xFFFF.
  static std::vector<RegionEntry> Regions() {
    return {{0, 0x0000, 0x1000, 1},
            {3, 0x1000, 0x1000, 1},
            {2, 0x2000, 0x4000, 1},
            {4, 0x6000, 0x1000, 1},
            {1, 0x8000, 0x8000, 1}};
  }
  sim::vfw::VirtualPlatform& RegionPlatform(std::vector<RegionEntry> current,
                                            std::vector<RegionEntry> next) {
    PlatformConfig c;
    c.flash.size = 0x10000;
    c.flash.blockSize = 0x1000;
    c.regionMap.current = std::move(current);
    c.regionMap.next = std::move(next);
    auto& p = UsePlatform(c);
    EXPECT_TRUE(FuncOlmic_13h());
    ClearLog();
    return p;
  }

  std::vector<uint8_t> image_;
};

// ---------------------------------------------------------------------------
// 12h.

TEST_F(RomMapsTest, ProtectionAndPrivateMapsEndAsTheirRulesSay) {
  struct Case {
    const char* name;
    std::function<void(uint8_t* protect, uint8_t* priv)> fill;
    uint32_t protectCount, privateCount;
  };
  const std::vector<Case> cases = {
      {"both empty",
       [](uint8_t* protect, uint8_t* priv) {
         protect[0] = 0xFF;
         WriteLe32(priv, 0xFF);
       },
       0, 0},
      {"private end marker with a size",
       [](uint8_t* protect, uint8_t* priv) {
         protect[0] = 0xFF;
         WriteLe32(priv, 0xFFFF0000);
         WriteLe32(priv + 4, 0x1000);
         WriteLe32(priv + 8, 0xFF);
         WriteLe32(priv + 12, 0x5000);  // the end marker's size does not matter
         WriteLe32(priv + 16, 0xFFFF8000);
       },
       0, 1},
      {"two protection entries",
       [](uint8_t* protect, uint8_t* priv) {
         protect[0] = 6;
         WriteLe32(protect + 1, 0xFFFF2000);
         WriteLe32(protect + 5, 0x1000);
         protect[9] = 30;
         WriteLe32(protect + 10, 0xFFFF3000);
         WriteLe32(protect + 14, 0x800);
         protect[18] = 0xFF;
         WriteLe32(priv, 0xFF);
       },
       2, 0},
      {"maps filling their buffers",
       [](uint8_t* protect, uint8_t* priv) {
         std::memset(protect, 0x01, 1024);  // no end marker: the buffer ends it
         std::memset(priv, 0x01, 1024);
       },
       1024 / 9, 1024 / 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRomMapsState();
    firmware.On(0x12, [&](sim::IoTrapFrame& f) {
      c.fill(At(f.rdi), At(f.rsi));
      SetAl(f, 0);
    });
    ASSERT_TRUE(FuncOlmic_12h());
    UINT32 protectCount = 99, privateCount = 99;
    ROM_PROTECT_ENTRY* protect = nullptr;
    ROM_PRIVATE_ENTRY* priv = nullptr;
    GetProtectMaps(&privateCount, &priv, &protectCount, &protect);
    EXPECT_EQ(protectCount, c.protectCount);
    EXPECT_EQ(privateCount, c.privateCount);
    EXPECT_EQ(protect == nullptr, c.protectCount == 0);
    EXPECT_EQ(priv == nullptr, c.privateCount == 0);
    if (c.privateCount == 1) {
      EXPECT_EQ(+priv[0].Address, 0xFFFF0000u);
      EXPECT_EQ(+priv[0].Size, 0x1000u);
    }
    if (c.protectCount == 2) {
      EXPECT_EQ(protect[1].Type, 30);
      EXPECT_EQ(+protect[1].Address, 0xFFFF3000u);
      EXPECT_EQ(+protect[1].Size, 0x800u);
    }
    if (protect != nullptr) gBS->FreePool(protect);
    if (priv != nullptr) gBS->FreePool(priv);
  }
}

TEST_F(RomMapsTest, TheMapsAreListedInTheLogAndOnTheConsole) {
  PlatformConfig c;
  c.flash.size = 0x10000;
  c.maps.privateMap = {{RomLocation::Offset(0), 0x1000}};
  c.maps.protection = {{6, RomLocation::Offset(0x2000), 0x1000},
                       {30, RomLocation::Offset(0x3000), 0x800}};
  UsePlatform(c);
  ASSERT_TRUE(FuncOlmic_12h());
  EXPECT_TRUE(LogHas(
      "\nGet Platform ROM map protection. (12h)\nPrivate Map\n      |   Addr    |    E.Addr |    "
      "Size   \n------+-----------+-----------+-----------\n      |  ffff0000 |  ffff0fff |     "
      "1000\n\nProtection Map\n TYPE |   Addr    |    E.Addr |    Size   | Meaning\n------+---"
      "--------+-----------+-----------+----------\n   6h |  ffff2000 |  ffff2fff |     1000  | "
      "NV Storage\n  1eh |  ffff3000 |  ffff37ff |      800  | Undefined\n<=== FuncOlmic_12h\n"))
      << Log();
  PrintProtectMap();
  EXPECT_EQ(
      Console(),
      "        ROM MAP Protection\r\n        TYPE:     DESP:                Addrss         "
      "Size\r\n          6          NV Storage      ffff2000          1000\r\n         30     "
      "      Undefined      ffff3000           800\r\n");
}

TEST_F(RomMapsTest, ForceFlashAlpSkipsTheCallAndLeavesTheMapsEmpty) {
  auto& platform = UsePlatform();
  g_sFunctionalSwitch.ForceFlashAlp = 1;
  EXPECT_TRUE(FuncOlmic_12h());
  EXPECT_EQ(platform.CallCount(0x12), 0u);
  EXPECT_TRUE(LogHas("<=== FuncOlmic_12h (Flash all with protect area)\n"));
  UINT32 protect = 9, priv = 9;
  GetProtectMaps(&priv, nullptr, &protect, nullptr);
  EXPECT_EQ(protect, 0u);
  EXPECT_EQ(priv, 0u);
}

TEST_F(RomMapsTest, A12hFailureReportsAndFreesItsBuffers) {
  auto& platform = UsePlatform();
  platform.InjectFaultAlways(0x12, 0x0C);
  g_sFunctionalSwitch.SMIErrorRetryCount = 2;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 10;
  const uint64_t start = Now();
  EXPECT_FALSE(FuncOlmic_12h());
  EXPECT_EQ(Now() - start, 30u);
  EXPECT_TRUE(
      LogHas("Olmic_12h fail. (0xc), times=3\n<=== Olmic_12h (Olmic failed)\n"
             "<=== FuncOlmic_12h\n"))
      << Log();
  EXPECT_EQ(LiveAllocations(), 1u) << "only the log's buffer";  // the fixture checks the rest

  FailPages(1);  // the second buffer cannot be had
  EXPECT_FALSE(FuncOlmic_12h());
  EXPECT_TRUE(LogHas("<=== Olmic_12h (Allocate memory failed)\n"));
}

// ---------------------------------------------------------------------------
// 17h.

TEST_F(RomMapsTest, RegionMapsBecomeRecordsAndAreListed) {
  auto& platform = RegionPlatform(Regions(), Regions());
  ASSERT_TRUE(FuncOlmic_17h());
  ASSERT_EQ(platform.CallCount(0x17), 1u);
  EXPECT_EQ(platform.Calls().back().rcx, 0x1000u);

  REGION_RECORD records[6];
  std::memset(records, 0xCC, sizeof(records));
  GetCurrentRegionRecords(records);
  EXPECT_EQ(+records[kRegionBios].Offset, 0x8000u);
  EXPECT_EQ(+records[kRegionBios].Size, 0x8000u);
  EXPECT_EQ(records[kRegionBios].Access, 1);
  EXPECT_EQ(+records[kRegionMe].Offset, 0x2000u);
  EXPECT_EQ(+records[5].Offset, 0u);
  EXPECT_EQ(+records[5].Size, 0u);
  EXPECT_EQ(records[5].Access, 0);

  EXPECT_TRUE(LogHas("===== 17h Info ===== \r\n"));
  EXPECT_TRUE(LogHas(
      "\r\nExternal ROM map (17h)(current)\r\nTYPE |    S.Addr |    E.Addr |    Size   |  Offset  "
      " | Access | Meaning\r\n-----+-----------+-----------+-----------+-----------+--------+----"
      "------\r\n  0h |  ffff0000 |  ffff0fff |      1000 |         0 |      1 | DESC\r\n  3h |  "
      "ffff1000 |  ffff1fff |      1000 |      1000 |      1 | GBE\r\n"))
      << Log();
  EXPECT_TRUE(LogHas("\r\nExternal ROM map (17h)(new)\r\n"));

  PrintRegionMap();
  EXPECT_EQ(
      Console(),
      "        Region map\r\n        TYPE  DESP                Offset        Size  "
      "Access\r\n          0            DESC            0        1000       1\r\n          3  "
      "           GBE         1000        1000       1\r\n          2              ME         "
      "2000        4000       1\r\n          4   PLATFORM_DATA         6000        1000       "
      "1\r\n          1            BIOS         8000        8000       1\r\n");
}

TEST_F(RomMapsTest, RegionListsTakeAtMostFiveEntries) {
  firmware.On(0x17, [](sim::IoTrapFrame& f) {
    uint8_t* map = At(f.rdi);
    for (int list = 0; list < 2; ++list) {
      uint8_t* p = map + list * 0x100;
      for (int i = 0; i < 6; ++i) {  // six entries, no end marker
        p[10 * i] = static_cast<uint8_t>(i == 5 ? 1 : 0x10 + i);
        WriteLe32(p + 10 * i + 1, 0x1000u * (i + 1));
        WriteLe32(p + 10 * i + 5, 0x1000);
        p[10 * i + 9] = 1;
      }
    }
    SetAl(f, 0);
  });
  EXPECT_TRUE(FuncOlmic_17h());  // no region switch: 1
  PrintRegionMap();
  const std::string console = Console();
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 2 + 5);
  REGION_RECORD records[6];
  GetCurrentRegionRecords(records);
  EXPECT_EQ(+records[kRegionBios].Size, 0u) << "the sixth entry was read";
}

TEST_F(RomMapsTest, EmptyListsKeepTheHeldMapsAndRecords) {
  RegionPlatform(Regions(), Regions());
  ASSERT_TRUE(FuncOlmic_17h());
  firmware.On(0x17, [](sim::IoTrapFrame& f) {
    At(f.rdi)[0] = 0xFF;
    At(f.rdi)[0x100] = 0xFF;
    SetAl(f, 0);
  });
  firmware.Install();
  g_sFunctionalSwitch.ME = 2;  // the check runs on the kept records
  ClearLog();
  EXPECT_TRUE(FuncOlmic_17h());
  EXPECT_TRUE(LogHas("===> SetReservedTbl_17h"));
  EXPECT_FALSE(LogHas("External ROM map (17h)"));
  Bed().conOut().ClearTranscript();
  PrintRegionMap();
  EXPECT_NE(Console().find("BIOS         8000"), std::string::npos) << Console();
}

TEST_F(RomMapsTest, AMapWithoutATypeKeepsItsEarlierRecord) {
  RegionPlatform(Regions(), Regions());
  ASSERT_TRUE(FuncOlmic_17h());
  firmware.On(0x17, [](sim::IoTrapFrame& f) {
    uint8_t* map = At(f.rdi);
    map[0] = 2;  // ME only, moved
    WriteLe32(map + 1, 0x3000);
    WriteLe32(map + 5, 0x2000);
    map[9] = 1;
    map[10] = 0xFF;
    map[0x100] = 0xFF;
    SetAl(f, 0);
  });
  firmware.Install();
  ASSERT_TRUE(FuncOlmic_17h());
  REGION_RECORD records[6];
  GetCurrentRegionRecords(records);
  EXPECT_EQ(+records[kRegionMe].Offset, 0x3000u);
  EXPECT_EQ(+records[kRegionBios].Offset, 0x8000u) << "BIOS record lost";
}

TEST_F(RomMapsTest, RegionChecksGiveTheirResults) {
  auto with = [](std::vector<RegionEntry> list, uint8_t type, std::function<void(RegionEntry&)> f) {
    for (RegionEntry& e : list)
      if (e.type == type) f(e);
    return list;
  };
  auto without = [](std::vector<RegionEntry> list, uint8_t type) {
    std::erase_if(list, [&](const RegionEntry& e) { return e.type == type; });
    return list;
  };
  struct Case {
    const char* name;
    std::vector<RegionEntry> current, next;
    uint8_t bios, me;
    uint8_t iniMe;
    INT64 result;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"switch 1: replanned", Regions(), Regions(), 0, 1, 0, 1, "update Region. (skip)\r\n"},
      {"ini region: skipped", Regions(), Regions(), 0, 0, 1, 1, "[region] enabled. (skip)\r\n"},
      {"no region switch", Regions(), Regions(), 0, 0, 0, 1, "<=== FuncOlmic_17h\n"},
      {"same layout", Regions(), Regions(), 2, 2, 0, 1, "<=== FuncOlmic_17h\n"},
      {"current BIOS missing", without(Regions(), 1), Regions(), 2, 0, 0, -4,
       "FuncOlmic_17h(): Current BIOS region not found. \n"},
      {"new ME missing", Regions(), without(Regions(), 2), 0, 2, 0, -4,
       "FuncOlmic_17h(): New ME region not found. \n"},
      {"ME moved", Regions(), with(Regions(), 2, [](RegionEntry& e) { e.offset = 0x3000; }), 0, 2,
       0, -1, "(Region layout differs)"},
      {"ME resized", Regions(), with(Regions(), 2, [](RegionEntry& e) { e.size = 0x2000; }), 0, 2,
       0, -1, "(Region layout differs)"},
      {"current ME locked", with(Regions(), 2, [](RegionEntry& e) { e.access = 0; }), Regions(), 0,
       2, 0, 0, "(No full access)"},
      {"new BIOS locked goes on", Regions(),
       with(Regions(), 1, [](RegionEntry& e) { e.access = 0; }), 2, 0, 0, 1,
       "FuncOlmic_17h(): New BIOS region do not have full access right."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRomMapsState();
    InitialFunctionalSwitch(TRUE);
    g_sIniSettings.byRegionMe = c.iniMe;
    RegionPlatform(c.current, c.next);
    g_sFunctionalSwitch.Bios = c.bios;
    g_sFunctionalSwitch.ME = c.me;
    EXPECT_EQ(FuncOlmic_17h(), c.result == 1);
    EXPECT_TRUE(LogHas(c.log)) << Log();
    EXPECT_EQ(SetReservedTbl_17h(), c.result);
  }
}

TEST_F(RomMapsTest, RegionMarkingLeavesOnlyTheChosenRegionsWritable) {
  struct Case {
    const char* name;
    uint8_t bios, me, gbe, desc, pd;
    std::string replan, alone;
  };
  // Blocks: 0 DESC, 1 GbE, 2-5 ME, 6 PD, 7 none, 8-15 BIOS.
  const Case cases[] = {
      {"ME only", 0, 1, 0, 0, 0, "RR....RRRRRRRRRR", "RR....RRRRRRRRRR"},
      {"BIOS only", 1, 0, 0, 0, 0, "RRRRRRRR........", "RRRRRRRR........"},
      {"BIOS and GbE", 1, 0, 1, 0, 0, "R.RRRRRR........", "R.RRRRRR........"},
      {"DESC and PD", 0, 0, 0, 1, 1, ".RRRRR.RRRRRRRRR", ".RRRRR.RRRRRRRRR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFirmwareInterfaceModules();
    RegionPlatform(Regions(), Regions());
    ASSERT_TRUE(FuncOlmic_17h());  // no switch yet: the records only
    g_sFunctionalSwitch.Bios = c.bios;
    g_sFunctionalSwitch.ME = c.me;
    g_sFunctionalSwitch.GbE = c.gbe;
    g_sFunctionalSwitch.DESC = c.desc;
    g_sFunctionalSwitch.PlatformData = c.pd;
    MarkBlocks(0, 0xFFFFFFFF, 0);
    ReplanFlashTableForRegions();
    EXPECT_EQ(Flags(), c.replan);
    MarkBlocks(0, 0xFFFFFFFF, 0);
    SetAloneFlashTableForRegionsMap();
    EXPECT_EQ(Flags(), c.alone);
    InitialFunctionalSwitch(TRUE);
  }
}

TEST_F(RomMapsTest, Olmic17hHandsTheImageStartAndFreesOnFailure) {
  std::vector<uint8_t> seen;
  firmware.On(0x17, [&](sim::IoTrapFrame& f) {
    seen.assign(At(f.rsi), At(f.rsi) + 0x1000);
    SetAl(f, 0x21);
  });
  for (size_t i = 0; i < 0x1000; ++i) image_[i] = static_cast<uint8_t>(i * 7);
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  EXPECT_FALSE(FuncOlmic_17h());
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), image_.begin()));
  EXPECT_TRUE(LogHas("<=== Olmic_17h (OLMIC fail)\n\n<=== FuncOlmic_17h\n")) << Log();

  m_pbyNewBiosImage = nullptr;
  firmware.ClearCalls();
  EXPECT_FALSE(FuncOlmic_17h());
  EXPECT_TRUE(firmware.Calls().empty());
  EXPECT_TRUE(LogHas("<=== Olmic_17h (No new image)\n"));
}

// ---------------------------------------------------------------------------
// 1Eh and Secure Boot.

TEST_F(RomMapsTest, TheInternalMapGivesTheLastNvStorageAndFactoryCopyRows) {
  PlatformConfig c;
  c.flash.size = 0x100000;
  c.maps.bios = {{6, RomLocation::Offset(0x10000), 0x4000, 1},
                 {22, RomLocation::Offset(0x20000), 0x1000, 0},
                 {6, RomLocation::Offset(0x30000), 0x8000, 2},
                 {3, RomLocation::Offset(0x40000), 0x10000, 0}};
  c.secureBoot.setupMode = 0;
  UsePlatform(c);
  ASSERT_TRUE(FuncOlmic_13h());
  UINT8 failed = 9;
  EXPECT_TRUE(IsSecureBootSupport(&failed));
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(g_bSecureBootSupported);
  UINT32 start = 0, end = 0;
  GetNvStorageRange(&start, &end);
  EXPECT_EQ(start, 0xFFF30000u);
  EXPECT_EQ(end, 0xFFF37FFFu);
  GetFactoryCopyRange(&start, &end);
  EXPECT_EQ(start, 0xFFF20000u);
  EXPECT_EQ(end, 0xFFF20FFFu);
  EXPECT_TRUE(LogHas(
      "\nInternal BIOS map (1Eh)\nTYPE |    S.Addr |    E.Addr |    Size   | Meaning\n-----+----"
      "-------+-----------+-----------+---------\n  6h |  fff10000 |  fff13fff |     4000  | NV "
      "Storage\n 16h |  fff20000 |  fff20fff |     1000  | Factory copy\n"))
      << Log();
  EXPECT_TRUE(LogHas("<=== IsSecureBootSupport (Support)\n"));

  BIOS_MAP_ROW rows[3] = {};
  ASSERT_TRUE(FuncOlmic_1Eh(rows, 2));
  EXPECT_EQ(+rows[1].Offset, 0x20000u);
  EXPECT_EQ(+rows[1].EndAddress, 0xFFF20FFFu);
  EXPECT_EQ(rows[2].Type, 0) << "MaxRows exceeded";
}

TEST_F(RomMapsTest, SecureBootSupportFollowsTheSetupModeVariable) {
  struct Case {
    const char* name;
    std::optional<uint8_t> setupMode;
    bool mapFails;
    bool result, supported;
    uint8_t failed;
    const char* reason;
  };
  const Case cases[] = {
      {"no variable", std::nullopt, false, false, false, 0, "IsSecureBootSupport (Not support)"},
      {"any value", 0x37, false, true, true, 0, "IsSecureBootSupport (Support)"},
      {"map fails", 1, true, false, true, 1, "IsSecureBootSupport (Support, call 1E fail)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_GUID global = EFI_GLOBAL_VARIABLE;
    Bed().variables().Remove(u"SetupMode", global);
    PlatformConfig config;
    config.secureBoot.setupMode = c.setupMode;
    auto& platform = UsePlatform(config);
    if (c.mapFails) platform.InjectFaultAlways(0x1E, 0x05);
    UINT8 failed = 9;
    EXPECT_EQ(IsSecureBootSupport(&failed), c.result);
    EXPECT_EQ(g_bSecureBootSupported, c.supported);
    EXPECT_EQ(failed, c.failed);
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
    if (c.mapFails) {
      EXPECT_TRUE(LogHas("<=== Olmic_1Eh (OLMIC Fail)\n"));
      EXPECT_TRUE(LogHas("(Get whole ROM map from OLMIC failed)"));
    }
  }
}

TEST_F(RomMapsTest, TheInternalMapEndsAtAZeroRowOrTheBuffer) {
  firmware.On(0x1E, [](sim::IoTrapFrame& f) {
    uint8_t* map = At(f.rdi);
    for (int i = 0; i < 315; ++i) {  // the whole buffer, no end
      map[13 * i] = 1;
      WriteLe32(map + 13 * i + 1, 0xFF000000u + 0x1000u * i);
      WriteLe32(map + 13 * i + 5, 0x1000);
    }
    SetAl(f, 0);
  });
  std::vector<BIOS_MAP_ROW> rows(400);
  std::memset(rows.data(), 0, rows.size() * sizeof(BIOS_MAP_ROW));
  ASSERT_TRUE(FuncOlmic_1Eh(rows.data(), 400));
  EXPECT_EQ(+rows[314].Address, 0xFF000000u + 0x1000u * 314);
  EXPECT_EQ(+rows[315].Address, 0u) << "read past the 4 KiB buffer";
}

}  // namespace
