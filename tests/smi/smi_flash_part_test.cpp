// The flash part (13h) and the flash block table: ROM size and base from the
// size code, the rows built from the block map, the 4096-row limit, the
// reserved flags of the protection maps and the switches, the table's log
// picture and the guards of the ROM walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/uefi/variable_store.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/rom_maps.h"
#include "tests/support/smi_test_fixture.h"

namespace {

using sim::vfw::PlatformConfig;
using sim::vfw::RomLocation;

class FlashPartTest : public smitest::SmiTest {
 protected:
  // Reserved flags of the first GetBlockCount() rows as "R" and ".".
  static std::string Flags() {
    std::string s;
    for (UINT32 i = 0; i < GetBlockCount(); ++i) s += g_FlashBlockTable[i].Reserved ? 'R' : '.';
    return s;
  }
  // A 64 KiB ROM of 16 blocks of 4 KiB at 0xFFFF0000.
  static PlatformConfig SmallRom() {
    PlatformConfig c;
    c.flash.size = 0x10000;
    c.flash.blockSize = 0x1000;
    return c;
  }
};

TEST_F(FlashPartTest, RomSizeAndBaseComeFromTheSizeCode) {
  struct Case {
    const char* name;
    uint32_t flashSize;
    std::optional<uint8_t> index;
    std::optional<uint32_t> specified;
    uint32_t size, base;
  };
  const Case cases[] = {
      {"index 7", 0x800000, 7, std::nullopt, 0x800000, 0xFF800000},
      {"index 0", 0x10000, 0, std::nullopt, 0x10000, 0xFFFF0000},
      {"index 8", 0x1000000, 8, std::nullopt, 0x1000000, 0xFF000000},
      {"index FFh with a size", 0x2000000, 0xFF, 0x2000000, 0x2000000, 0xFE000000},
      {"index 9", 0x800000, 9, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config;
    config.flash.size = c.flashSize;
    config.flash.blockSize = 0x10000;
    config.flash.sizeIndex = c.index;
    config.flash.sizeSpecified = c.specified;
    UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_13h());
    EXPECT_EQ(GetRomSize(), c.size);
    EXPECT_EQ(GetRomBase(), c.base);
    EXPECT_EQ(GetBlockCount(), c.flashSize / 0x10000);
  }
}

TEST_F(FlashPartTest, TheTableFollowsTheBlockMapUpTo4096Rows) {
  using Map = std::vector<sim::vfw::ReportedMapEntry>;
  struct Case {
    const char* name;
    Map map;
    bool accepted;
    uint32_t rows;
    uint32_t firstSize, lastSize;
  };
  const Case cases[] = {
      {"2048 blocks of 4 KiB", {{0x10, 2048}}, true, 2048, 0x1000, 0x1000},
      {"128 blocks of 64 KiB", {{0x100, 128}}, true, 128, 0x10000, 0x10000},
      {"exactly 4096 rows", {{0x10, 4096}}, true, 4096, 0x1000, 0x1000},
      {"4097 rows in one entry", {{0x10, 4097}}, false, 0, 0, 0},
      {"4200 rows in two entries", {{0x10, 4000}, {0x100, 200}}, false, 0, 0, 0},
      {"FFFFh ends the map", {{0x100, 2}, {0xFFFF, 5}, {0x100, 3}}, true, 2, 0x10000, 0x10000},
      {"0 ends the map", {{0x10, 1}, {0, 5}, {0x10, 3}}, true, 1, 0x1000, 0x1000},
      {"mixed sizes", {{0x100, 1}, {0x10, 16}}, true, 17, 0x10000, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFlashPartState();
    PlatformConfig config;
    config.flash.size = 0x1000000;
    config.flash.blockSize = 0x10000;
    config.flash.reportedBlockMap = c.map;
    UsePlatform(config);
    ASSERT_EQ(FuncOlmic_13h(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(LogHas("<=== FuncOlmic_13h (Block count > 0x1000)\n")) << Log();
      EXPECT_EQ(GetBlockCount(), 0u) << "a refused map changed the table";
      EXPECT_EQ(+g_FlashBlockTable[0].Size, 0u);
      continue;
    }
    ASSERT_EQ(GetBlockCount(), c.rows);
    EXPECT_EQ(+g_FlashBlockTable[0].Address, 0xFF000000u);
    EXPECT_EQ(+g_FlashBlockTable[0].Size, c.firstSize);
    EXPECT_EQ(+g_FlashBlockTable[c.rows - 1].Size, c.lastSize);
    for (UINT32 i = 1; i < c.rows; ++i) {
      ASSERT_EQ(+g_FlashBlockTable[i].Address,
                +g_FlashBlockTable[i - 1].Address + g_FlashBlockTable[i - 1].Size)
          << "row " << i;
    }
    if (c.rows < kMaxFlashBlocks) {
      EXPECT_EQ(+g_FlashBlockTable[c.rows].Size, 0u) << "a row past the map";
    }
    EXPECT_EQ(Flags(), std::string(c.rows, '.'));
  }
}

TEST_F(FlashPartTest, ARefusedOrFailedCallKeepsThePreviousTable) {
  PlatformConfig config = SmallRom();
  config.flash.reportedBlockMap = {{0x10, 16}};
  auto& platform = UsePlatform(config);
  ASSERT_TRUE(FuncOlmic_13h());
  g_FlashBlockTable[3].Reserved = 1;

  platform.InjectFaultAlways(0x13, 0x44);
  g_sFunctionalSwitch.SMIErrorRetryCount = 1;
  ClearLog();
  EXPECT_FALSE(FuncOlmic_13h());
  EXPECT_TRUE(LogHas("Olmic_13h fail. (0x44), times=2\n")) << Log();
  EXPECT_TRUE(LogHas("<=== Olmic_13h (OLMIC Fail)\n<=== FuncOlmic_13h\n"));
  EXPECT_EQ(GetBlockCount(), 16u);
  EXPECT_EQ(GetRomSize(), 0x10000u);
  EXPECT_EQ(Flags(), "...R............");
}

TEST_F(FlashPartTest, TheCallCarriesTheFlashDeviceAndIsLogged) {
  auto& platform = UsePlatform(SmallRom());
  g_sFunctionalSwitch.FlashDevice = 3;
  ASSERT_TRUE(FuncOlmic_13h());
  ASSERT_EQ(platform.CallCount(0x13), 1u);
  const sim::vfw::CallRecord& call = platform.Calls().back();
  EXPECT_EQ(call.rcx, 3u);
  EXPECT_EQ(call.rsi, call.rdi + 0x200);
  EXPECT_TRUE(LogHas("===== 13h Info ===== \n"));
  EXPECT_TRUE(LogHas(
      "\r\nFlash part information (13h)\n----------------+---------------\n     Size Index | 0x0 "
      "\n         Vendor | (31-bytes) \n           Type | (32-bytes) \n      Device ID | "
      "0x564657 \n Size Specified | 0x0 \n                | \n     Block size | 10 \n    "
      "Block times | 10  \n                | \n       Rom Size | 0x10000 \n      Base Addr | "
      "0xffff0000 \n    Block Count | 0x10 \n\n"))
      << Log();
}

// A block map that fills the whole 1 KiB buffer ends at the buffer, not at
// the 255th entry, which would lie past it.
TEST_F(FlashPartTest, TheBlockMapWalkStaysInsideTheBuffer) {
  firmware.On(0x13, [](sim::IoTrapFrame& f) {
    uint8_t* info = smitest::At(f.rdi);
    info[0] = 2;  // 256 KiB
    uint8_t* map = smitest::At(f.rsi);
    for (int i = 0; i < 128; ++i) {
      map[4 * i] = 0x10;  // 4 KiB
      map[4 * i + 1] = 0;
      map[4 * i + 2] = 1;
      map[4 * i + 3] = 0;
    }
    smitest::SetAl(f, 0);
  });
  ASSERT_TRUE(FuncOlmic_13h());
  EXPECT_EQ(GetBlockCount(), 128u);
}

TEST_F(FlashPartTest, ProtectionMapsAndSwitchesSetTheReservedFlags) {
  // 16 blocks of 4 KiB at 0xFFFF0000; the offsets below are in the ROM.
  struct Case {
    const char* name;
    uint8_t forceAll;
    int forceType;  // -1: none
    uint8_t updateNv, updateFactory;
    bool secureBoot;
    std::string flags;
  };
  const Case cases[] = {
      {"maps only", 0, -1, 0, 0, false, "RR.R...R..R....."},
      {"force all: only the private map", 1, -1, 0, 0, false, "RR.............."},
      {"force type 6", 0, 6, 0, 0, false, "RR.R...R........"},
      {"secure boot protects NV storage", 1, -1, 0, 0, true, "RR........RR...."},
      {"NV storage update clears it", 0, -1, 1, 0, true, "RR.R...R........"},
      {"factory copy update clears it", 0, -1, 0, 1, false, "RR.R......R....."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFirmwareInterfaceModules();
    EFI_GUID global = EFI_GLOBAL_VARIABLE;
    Bed().variables().Remove(u"SetupMode", global);  // an earlier case's platform put it
    InitialFunctionalSwitch(TRUE);
    PlatformConfig config = SmallRom();
    config.maps.privateMap = {{RomLocation::Offset(0x0000), 0x2000}};
    config.maps.protection = {
        {6, RomLocation::Offset(0xA000), 0x1000},  // over the NV storage
        {22, RomLocation::Offset(0x7000), 0x800},  // the factory copy
        {2, RomLocation::Offset(0x2800), 0x1000},  // from inside block 2: only block 3
    };
    config.maps.bios = {
        {6, RomLocation::Offset(0xA000), 0x2000, 0},
        {22, RomLocation::Offset(0x7000), 0x1000, 0},
    };
    if (c.secureBoot) config.secureBoot.setupMode = 1;
    UsePlatform(config);
    g_sFunctionalSwitch.ForceFlashAll = c.forceAll;
    if (c.forceType >= 0) g_sFunctionalSwitch.ForceFlashType[c.forceType] = 1;
    g_sFunctionalSwitch.UpdateNvStorage = c.updateNv;
    g_sFunctionalSwitch.UpdateFactoryCopy = c.updateFactory;
    UINT8 mapFailed = 0xAA;
    EXPECT_EQ(IsSecureBootSupport(&mapFailed), c.secureBoot);
    EXPECT_EQ(mapFailed, 0);
    if (!c.secureBoot) {
      ASSERT_TRUE(GetProtectRegionInfoForSecureBootFeature());
    }
    ASSERT_TRUE(FuncOlmic_12h());
    ASSERT_TRUE(FuncOlmic_13h());
    EXPECT_EQ(Flags(), c.flags);
    EXPECT_TRUE(LogHas(" bFlashAll - " + std::to_string(c.forceAll) + "\n bType - 0\n"));
    EXPECT_EQ(LogHas("protect NV storage (Secure Boot supports.) \n"),
              c.secureBoot && c.updateNv == 0);
  }
}

TEST_F(FlashPartTest, MarkBlocksTakesRowsWhoseStartLiesInTheRange) {
  UsePlatform(SmallRom());
  ASSERT_TRUE(FuncOlmic_13h());
  struct Case {
    const char* name;
    uint32_t start, end;
    std::string flags;
  };
  const Case cases[] = {
      {"one block exactly", 0xFFFF1000, 0xFFFF1FFF, ".R.............."},
      {"start inside a block", 0xFFFF1001, 0xFFFF3000, "..RR............"},
      {"end on a block start", 0xFFFF0000, 0xFFFF2000, "RRR............."},
      {"empty (end before start)", 0xFFFF2000, 0xFFFF1FFF, "................"},
      {"whole window", 0, 0xFFFFFFFF, "RRRRRRRRRRRRRRRR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkBlocks(0, 0xFFFFFFFF, 0);
    MarkBlocks(c.start, c.end, 1);
    EXPECT_EQ(Flags(), c.flags);
  }
  MarkBlocks(0, 0xFFFFFFFF, 0);
  MarkRange(0xFFFF0000, 0, 1);       // nothing
  MarkRange(0xFFFFF000, 0x2000, 1);  // past 4 GiB: cut there
  EXPECT_EQ(Flags(), "...............R");
}

TEST_F(FlashPartTest, TheTableIsDumpedSixteenRowsALine) {
  FLASH_BLOCK table[40] = {};
  for (UINT32 i = 0; i < 40; ++i) table[i] = {0xFF800000 + i * 0x1000, 0x1000, 0};
  table[3].Reserved = 1;
  table[9].Reserved = 1;
  table[39].Reserved = 1;
  DumpBlockTable(table, 20);
  EXPECT_EQ(Log(),
            "[      0 ] ff800000:  (  4K )     ...R.... - .R......\n"
            "[     16 ] ff810000:  (  4K )     ....\n\n");

  // 17 lines: the first 16 go out together, the last one on its own.
  FLASH_BLOCK* big = CopyBlockTable();
  ASSERT_NE(big, nullptr);
  for (UINT32 i = 0; i < 16 * 17; ++i) big[i] = {0xFE000000 + i * 0x1000, 0x1000, 0};
  ClearLog();
  DumpBlockTable(big, 16 * 16 + 9);
  gBS->FreePool(big);
  const std::string log = Log();
  const size_t flush = log.find("\n\n");
  ASSERT_NE(flush, std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.begin() + flush + 1, '\n'), 16);
  EXPECT_EQ(log.substr(flush + 2), "[    256 ] fe100000:  (  4K )     ........ - .\n\n") << log;
}

TEST_F(FlashPartTest, CopyBlockTableIsAWholeTableCopy) {
  UsePlatform(SmallRom());
  ASSERT_TRUE(FuncOlmic_13h());
  g_FlashBlockTable[5].Reserved = 1;
  FLASH_BLOCK* copy = CopyBlockTable();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, g_FlashBlockTable, sizeof(g_FlashBlockTable)), 0);
  copy[0].Reserved = 1;
  EXPECT_EQ(+g_FlashBlockTable[0].Reserved, 0);
  gBS->FreePool(copy);
}

TEST_F(FlashPartTest, SizeCodes) {
  EXPECT_EQ(SizeToSizeIndex(0x200000), 5);
  EXPECT_EQ(SizeToSizeIndex(0x300000), 0xFF);
  EXPECT_EQ(SizeToSizeIndex(0), 0xFF);
  EXPECT_EQ(SizeToSizeIndex(0x10000), 0);
  EXPECT_EQ(SizeToSizeIndex(0x1000000), 8);
  EXPECT_EQ(SizeIndexToSize(0), 0x10000u);
  EXPECT_EQ(SizeIndexToSize(8), 0x1000000u);
  EXPECT_EQ(SizeIndexToSize(9), 0u);
  EXPECT_EQ(SizeIndexToSize(0xFF), 0u);
}

TEST_F(FlashPartTest, WalksNeedATableThatEndsExactlyAtTheRomEnd) {
  FLASH_BLOCK t[4] = {{0, 0x1000, 0}, {0, 0x1000, 0}, {0, 0x2000, 0}, {0, 0, 0}};
  EXPECT_TRUE(BlockTableCoversRom(t, 3, 0x4000));
  EXPECT_TRUE(BlockTableCoversRom(t, 3, 0x2000));   // the walk stops at the ROM end
  EXPECT_FALSE(BlockTableCoversRom(t, 3, 0x3000));  // the last row runs past it
  EXPECT_FALSE(BlockTableCoversRom(t, 3, 0x5000));  // rows missing
  EXPECT_FALSE(BlockTableCoversRom(t, 4, 0x5000));  // a row of size 0
  EXPECT_TRUE(BlockTableCoversRom(t, 3, 0));
  EXPECT_TRUE(BlockTableCoversRom(nullptr, 0, 0));
  EXPECT_FALSE(BlockTableCoversRom(nullptr, 0, 0x1000));
}

}  // namespace
