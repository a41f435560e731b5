// The secure update flow on the test bed with the virtual firmware: the
// image written block by block with the reserved blocks kept, the firmware
// hooks and the waits around the flash, the copy of the handed image and
// its limits, the EC step, and every failure on its way to the ROM.
//
// The fixture does what "DriverInit" and the interface preparation leave
// behind through the firmware calls that do it (10h, 11h, 1Ch, 12h, the
// Secure Boot query, 13h) and the image buffers; the whole flow behind
// slot 5 then runs on top of the initialisation itself.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "console/progress.h"
#include "flash/initialize.h"
#include "flash/secure_capsule.h"
#include "flash/secure_update.h"
#include "flash/shell_update.h"
#include "settings/functional_switch.h"
#include "sim/uefi/console_in.h"
#include "settings/ini_settings.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/rom_maps.h"
#include "base/bytes.h"
#include "sim/dryrun/dry_run.h"
#include "tests/support/smi_test_fixture.h"

namespace {

using sim::vfw::BiosMapEntry;
using sim::vfw::PlatformConfig;
using sim::vfw::RegionEntry;
using sim::vfw::RomLocation;
using smitest::BedBuffer;

constexpr uint32_t kRom = 0x40000;  // 64 blocks of 4 KiB
constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kBase = 0x100000000ull - kRom;
// Reserved by the firmware's maps: a private range, a protected range and,
// under Secure Boot, the NV storage of the internal BIOS map.
constexpr uint32_t kPrivateOffset = 0x3000;
constexpr uint32_t kProtectedOffset = 0x8000;
constexpr uint32_t kNvStorageOffset = 0x20000;
constexpr uint32_t kNvStorageSize = 0x2000;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>((i * 7 + seed) ^ (i >> 11));
  return v;
}

void PutText(std::vector<uint8_t>& v, size_t at, const std::string& text) {
  std::memcpy(v.data() + at, text.data(), text.size());
}

// A new BIOS image: pattern bytes with a BVDT (version and model) and the
// image marker that interfaces from 0x1806 on ask for.
std::vector<uint8_t> NewImage(size_t size = kRom, bool bvdt = true, uint8_t seed = 0x5A) {
  std::vector<uint8_t> v = Pattern(size, seed);
  if (bvdt) {
    const size_t at = size / 2 + 0x100;
    std::memset(v.data() + at, 0, 64);
    PutText(v, at, "$BVDT$");
    PutText(v, at + 13, "$2.00");
    PutText(v, at + 38, "$VFW-PLAIN");
  }
  PutText(v, size / 2 + 0x40, "pTA$");
  return v;
}

struct Waits {
  std::vector<uint64_t> stalls;
};

class SecureUpdateTest : public smitest::SmiTest {
 protected:
  void TearDown() override {
    m_pfnProgress = nullptr;
    SmiTest::TearDown();
  }

  static PlatformConfig Board() {
    PlatformConfig c;
    c.flash.size = kRom;
    c.flash.blockSize = kBlock;
    c.maps.privateMap = {{RomLocation::Offset(kPrivateOffset), kBlock}};
    c.maps.protection = {{0x02, RomLocation::Offset(kProtectedOffset), kBlock}};
    c.maps.bios = {{6, RomLocation::Offset(kNvStorageOffset), kNvStorageSize, 0}};
    c.secureBoot.setupMode = 0;
    // Anti-theft present, not enrolled: the check passes, so images must
    // carry the image marker.
    c.identity.antiTheft = 0x80;
    c.ec = sim::vfw::EcConfig{};
    return c;
  }

  // The platform with the old ROM content, and what initialisation and the
  // interface preparation set up.
  sim::vfw::VirtualPlatform& Prepare(PlatformConfig config = Board()) {
    auto& platform = UsePlatform(std::move(config));
    if (!platform.Config().flash.descriptor) platform.WriteRom(0, old_);
    EXPECT_EQ(AllocateNewBiosImageBuffer(), EFI_SUCCESS);
    EXPECT_EQ(AllocateEcImageBuffer(), EFI_SUCCESS);
    EXPECT_TRUE(FuncOlmic_10h());
    EXPECT_TRUE(FuncOlmic_11h());
    EXPECT_EQ(FuncOlmic_1Ch(), EFI_SUCCESS);
    EXPECT_TRUE(FuncOlmic_12h());
    UINT8 mapFailed = 0;
    IsSecureBootSupport(&mapFailed);
    EXPECT_TRUE(FuncOlmic_13h());
    platform.ClearCalls();
    ClearLog();
    return platform;
  }

  // Offsets of the blocks the maps reserve on Board().
  static std::set<uint32_t> ReservedBlocks() {
    return {kPrivateOffset, kProtectedOffset, kNvStorageOffset, kNvStorageOffset + kBlock};
  }

  // Offsets of the blocks whose ROM bytes are neither the old nor the
  // expected ones: every block in `newBlocks` must hold `image`, every other
  // the old content.
  std::vector<uint32_t> WrongBlocks(const std::vector<uint8_t>& image,
                                    const std::set<uint32_t>& newBlocks) {
    std::vector<uint32_t> wrong;
    for (uint32_t at = 0; at < kRom; at += kBlock) {
      const std::vector<uint8_t>& want = newBlocks.count(at) ? image : old_;
      if (Platform().RomBytes(at, kBlock) !=
          std::vector<uint8_t>(want.begin() + at, want.begin() + at + kBlock))
        wrong.push_back(at);
    }
    return wrong;
  }
  static std::set<uint32_t> AllBlocksBut(const std::set<uint32_t>& kept) {
    std::set<uint32_t> blocks;
    for (uint32_t at = 0; at < kRom; at += kBlock)
      if (!kept.count(at)) blocks.insert(at);
    return blocks;
  }
  static std::set<uint32_t> BlocksBelow(uint32_t end, const std::set<uint32_t>& kept) {
    std::set<uint32_t> blocks;
    for (uint32_t at = 0; at < end; at += kBlock)
      if (!kept.count(at)) blocks.insert(at);
    return blocks;
  }

  // The 1Ah notices the firmware received, as (phase, result).
  std::vector<std::pair<int, int>> Notices() {
    std::vector<std::pair<int, int>> out;
    for (const auto& h : Platform().Hooks())
      if (h.function == 0x1A) out.push_back({h.cl, h.ch});
    return out;
  }

  // A freshly loaded driver between the rows of a table, set up as the
  // fixture sets up each test.
  static void FreshDriver() {
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
  }

  static void EFIAPI RecordProgress(UINTN percent) { progress_.push_back(percent); }

  std::vector<uint8_t> old_ = Pattern(kRom, 0xC3);
  static inline std::vector<UINTN> progress_;
};

BOOLEAN EFIAPI CarriesEcImage() {
  return TRUE;
}
BOOLEAN EFIAPI CarriesNoEcImage() {
  return FALSE;
}

// ---------------------------------------------------------------------------
// The flash itself.

TEST_F(SecureUpdateTest, WritesEveryBlockButTheReservedOnesBetweenTheFirmwareNotices) {
  Prepare();
  const std::vector<uint8_t> image = NewImage();
  BedBuffer handed(image);
  progress_.clear();
  m_pfnProgress = RecordProgress;
  DisableAllCheck();

  ASSERT_TRUE(LoadImage_S(handed.data(), kRom, nullptr, 0));
  ASSERT_TRUE(GetNewBiosImage_S(kRom));
  ASSERT_TRUE(GetNewImageInfo());
  const uint64_t before = Now();
  EXPECT_EQ(FlashROM_S(), kFlashRomFlashed);

  EXPECT_EQ(WrongBlocks(image, AllBlocksBut(ReservedBlocks())), std::vector<uint32_t>{});
  for (uint32_t at : ReservedBlocks()) EXPECT_EQ(Platform().EraseCount(at), 0u) << std::hex << at;
  // The image went to the firmware before the flash, unit by unit.
  ASSERT_EQ(Platform().PreFlashUnits().size(), kRom / 4096);
  EXPECT_EQ(Platform().PreFlashUnits()[5].target, kBase + 5 * 4096);
  EXPECT_EQ(Platform().PreFlashUnits()[5].data,
            std::vector<uint8_t>(image.begin() + 5 * 4096, image.begin() + 6 * 4096));
  EXPECT_EQ(Notices(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}}));
  EXPECT_EQ(Platform().CallCount(0x19), 0u) << "Confirm is off";
  EXPECT_EQ(Platform().CompletionCount(), 0u) << "the final action is the launcher's";
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front(), 0u);
  EXPECT_EQ(progress_.back(), 100u);
  // Reboot set, Shutdown clear (the defaults): the 2 s wait alone.
  EXPECT_EQ(Now() - before, kAfterFlashWait + 0u);
  EXPECT_EQ(Console(), "");
}

TEST_F(SecureUpdateTest, ARegionImageReplacesItsRegionOnly) {
  PlatformConfig c = Board();
  c.flash.descriptor = std::vector<RegionEntry>{
      {0, 0x0000, 0x1000, 1}, {2, 0x1000, 0x1F000, 1}, {1, 0x20000, 0x20000, 1}};
  c.maps = {};
  c.secureBoot.setupMode.reset();
  auto& platform = Prepare(c);
  old_ = platform.Rom();
  g_sFunctionalSwitch.Bios = 1;
  DisableAllCheck();
  std::vector<uint8_t> region = NewImage(0x20000);
  BedBuffer handed(region);

  ASSERT_TRUE(LoadImage_S(handed.data(), 0x20000, nullptr, 0));
  ASSERT_TRUE(GetNewBiosImage_S(0x20000));
  EXPECT_EQ(FlashROM_S(), kFlashRomFlashed);

  std::vector<uint8_t> expected = old_;
  std::copy(region.begin(), region.end(), expected.begin() + 0x20000);
  EXPECT_EQ(platform.Rom(), expected);
}

TEST_F(SecureUpdateTest, FsaWritesItsRangeFromTheFittedImage) {
  Prepare();
  const std::vector<uint8_t> image = NewImage();
  BedBuffer handed(image);
  DisableAllCheck();
  ASSERT_TRUE(LoadImage_S(handed.data(), kRom, nullptr, 0));
  ASSERT_TRUE(GetNewBiosImage_S(kRom));
  // The fitted image differs from the handed one from here on.
  m_pbyNewBiosImage[0x10] ^= 0xFF;
  handed.data()[0x11] ^= 0xFF;
  g_sFunctionalSwitch.UpdateFSA = 1;
  g_sFunctionalSwitch.UpdateAddress = kBase + 0x10000;
  g_sFunctionalSwitch.UpdateSize = 0x2000;

  EXPECT_EQ(FlashROM_S(), kFlashRomFlashed);
  std::vector<uint8_t> expected = old_;
  std::copy(m_pbyNewBiosImage, m_pbyNewBiosImage + 0x2000, expected.begin() + 0x10000);
  EXPECT_EQ(Platform().Rom(), expected);
}

TEST_F(SecureUpdateTest, WaitsAndFactoryRestoreFollowTheSwitches) {
  struct Case {
    const char* name;
    uint8_t reboot, shutdown, restore;
    bool firmwareRestores;
    INT32 result;
    uint64_t waited;
    const char* console;
  };
  const char* restoreFailed =
      "Flash process will be terminated!\r\nRestoring factory copy failed.\r\nIt may cause by "
      "onboard BIOS doesn't support the OLMIC interface of factory copy restore.\r\nPlease "
      "contact OEM BIOS engineer to add the feature.\r\n\r\nPress any key to end flash "
      "process.\r\n";
  const Case cases[] = {
      {"reboot", 1, 0, 0, false, kFlashRomFlashed, kAfterFlashWait, ""},
      {"no final action", 0, 0, 0, false, kFlashRomFlashed, kAfterFlashWait + 50, ""},
      {"shutdown wins over reboot", 1, 1, 0, false, kFlashRomFlashed, kAfterFlashWait + 50, ""},
      {"factory copy restored", 1, 0, 1, true, kFlashRomFlashed, kAfterFlashWait, ""},
      {"factory copy not restored", 1, 0, 1, false, kFlashRomFailed, kAfterFlashWait,
       restoreFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDriver();
    PlatformConfig config = Board();
    if (c.firmwareRestores) config.factoryRestore = sim::vfw::FactoryRestoreConfig{};
    Prepare(config);
    Bed().conOut().ClearTranscript();
    const std::vector<uint8_t> image = NewImage();
    BedBuffer handed(image);
    DisableAllCheck();
    g_sFunctionalSwitch.Reboot = c.reboot;
    g_sFunctionalSwitch.Shutdown = c.shutdown;
    g_sFunctionalSwitch.RestoreFactoryCopy = c.restore;
    ASSERT_TRUE(LoadImage_S(handed.data(), kRom, nullptr, 0));
    ASSERT_TRUE(GetNewBiosImage_S(kRom));
    if (!c.firmwareRestores && c.restore) Bed().conIn().PushKey(u'x');
    const uint64_t before = Now();
    EXPECT_EQ(FlashROM_S(), c.result);
    // The retries of a refused 49h wait too; only the flow's own waits
    // count here.
    const uint64_t retries = c.restore && !c.firmwareRestores
                                 ? uint64_t{g_sFunctionalSwitch.SMIErrorRetryCount} *
                                       g_sFunctionalSwitch.SMIErrorRetryDelay
                                 : 0;
    EXPECT_GE(Now() - before, c.waited + retries);
    if (c.console[0] == 0) {
      EXPECT_EQ(Now() - before, c.waited);
    }
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(Platform().FactoryRestores(), c.firmwareRestores ? 1u : 0u);
    EXPECT_EQ(Bed().conIn().Pending(), 0u);
    EXPECT_EQ(WrongBlocks(image, AllBlocksBut(ReservedBlocks())), std::vector<uint32_t>{})
        << "the flash itself is done before the restore";
  }
}

// A firmware that refuses the check before the confirmation: nothing is
// written, and the flow goes on as after a flash.
TEST_F(SecureUpdateTest, ARefusedConfirmationHookFlashesNothing) {
  auto& platform = Prepare();
  const std::vector<uint8_t> image = NewImage();
  BedBuffer handed(image);
  DisableAllCheck();
  ASSERT_TRUE(LoadImage_S(handed.data(), kRom, nullptr, 0));
  ASSERT_TRUE(GetNewBiosImage_S(kRom));
  g_sFunctionalSwitch.Confirm = 1;
  platform.InjectFaultAlways(0x19, 0x01);

  EXPECT_EQ(FlashROM_S(), kFlashRomNotConfirmed);
  EXPECT_EQ(platform.CallCount(0x19), g_sFunctionalSwitch.SMIErrorRetryCount + 0u);
  EXPECT_EQ(platform.CallCount(0x15), 0u);
  EXPECT_EQ(platform.CallCount(0x1A), 0u);
  EXPECT_EQ(platform.Rom(), old_);

  // The same hook answered 00h (or absent, EFh) lets the flash go on.
  platform.ClearFaults();
  platform.ClearCalls();
  EXPECT_EQ(FlashROM_S(), kFlashRomFlashed);
  ASSERT_EQ(platform.Hooks().front().function, 0x19);
  EXPECT_EQ(platform.Hooks().front().request.size(), 100u);
  EXPECT_EQ(platform.Hooks().front().request[1], 0xFF);
}

// ---------------------------------------------------------------------------
// Failures on the way to the ROM.

TEST_F(SecureUpdateTest, EveryFailureBeforeOrWhileWritingIsReportedAndStopsThere) {
  enum Stage { kLoad, kFit, kInfo, kFlash };
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    uint8_t biosSwitch;
    uint8_t faultFunction, faultStatus;
    uint64_t faultFrom;
    Stage failsAt;
    const char* reason;
    const char* console;
    // Blocks below this offset are written when the flash fails on the way.
    uint32_t writtenBelow;
    std::vector<std::pair<int, int>> notices;
  };
  const Case cases[] = {
      {"image without a BVDT",
       NewImage(kRom, false),
       0,
       0,
       0,
       0,
       kInfo,
       "GetNewImageInfo (can't find BVDT)",
       "",
       0,
       {}},
      {"region image that fits no region of the map",
       NewImage(0x10000),
       1,
       0,
       0,
       0,
       kFit,
       "AloneFlashRegionMap_S (Size not correct)",
       "Region size (0x10000) not match with current (0x0).\r\n",
       0,
       {}},
      {"image of another size",
       NewImage(kRom - kBlock),
       0,
       0,
       0,
       0,
       kFit,
       "NewROMFileCheck_S (size not match)",
       "",
       0,
       {}},
      {"image without the marker the interface asks for",
       Pattern(kRom, 1),
       0,
       0,
       0,
       0,
       kFit,
       "GetNewBiosImage_S (CheckNewRomFVPlatformInfo fail (2))",
       "",
       0,
       {}},
      {"firmware refuses the pre-flash hand-over",
       NewImage(),
       0,
       0x1B,
       0x01,
       1,
       kFlash,
       "FlashROM_S (FuncOlmic_1Bh fail)",
       "",
       0,
       {}},
      {"firmware refuses the start of flashing",
       NewImage(),
       0,
       0x1A,
       0x01,
       1,
       kFlash,
       "FlashROM_S (SMI_OemOdmCustom2 before flash fail)",
       "",
       0,
       {}},
      // Block 0x10 is the 15th write (blocks 3 and 8 are reserved); every
      // retry of it fails.
      {"write fails at block 0x10",
       NewImage(),
       0,
       0x15,
       0x01,
       15,
       kFlash,
       "FlashROM_S (Write block failed)",
       "",
       0x10000,
       {{1, 0}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDriver();
    PlatformConfig config = Board();
    if (c.faultFunction != 0) config.faults = {{c.faultFunction, c.faultStatus, c.faultFrom, {}}};
    auto& platform = Prepare(config);
    Bed().conOut().ClearTranscript();
    g_sFunctionalSwitch.Bios = c.biosSwitch;
    DisableAllCheck();
    BedBuffer handed(c.image);
    const UINT32 size = static_cast<UINT32>(c.image.size());

    ASSERT_TRUE(LoadImage_S(handed.data(), size, nullptr, 0));
    const bool fitted = GetNewBiosImage_S(size);
    EXPECT_EQ(fitted, c.failsAt > kFit);
    if (fitted) {
      const bool info = GetNewImageInfo();
      EXPECT_EQ(info, c.failsAt > kInfo);
      if (info) {
        EXPECT_EQ(FlashROM_S(), kFlashRomFailed);
      }
    }
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(WrongBlocks(NewImage(), BlocksBelow(c.writtenBelow, ReservedBlocks())),
              std::vector<uint32_t>{})
        << "the ROM is left as far as it was written";
    EXPECT_EQ(Notices(), c.notices);
    if (c.failsAt == kFlash && c.faultFunction == 0x15) {
      EXPECT_TRUE(LogHas("Write block failed."));
    }
    EXPECT_EQ(platform.CompletionCount(), 0u);
  }
}

// ---------------------------------------------------------------------------
// The copy of the handed image and the EC image.

TEST_F(SecureUpdateTest, TheCopyIsMadeOnceAndNeverTakesALargerImage) {
  Prepare();
  const std::vector<uint8_t> first = NewImage(kRom - kBlock, true, 1);
  BedBuffer firstBuffer(first);
  ASSERT_TRUE(LoadImage_S(firstBuffer.data(), kRom - kBlock, nullptr, 0));
  UINT8* copy = m_pbyLoadImage;
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + first.size()), first);

  // A larger image would run past the copy (the pool block of exactly the
  // first size, so AddressSanitizer would stop a copy past it).
  const std::vector<uint8_t> larger = NewImage(kRom, true, 2);
  BedBuffer largerBuffer(larger);
  EXPECT_FALSE(LoadImage_S(largerBuffer.data(), kRom, nullptr, 0));
  EXPECT_EQ(Console(),
            "Error: BIOS image size 0x40000 is bigger than the image buffer (0x3f000)!\r\n");
  EXPECT_TRUE(LogHas("<=== LoadImage_S (Image bigger than the image buffer)\n"));
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + first.size()), first);
  // Neither may the checks read the larger size from it.
  EXPECT_FALSE(GetNewBiosImage_S(kRom));

  // A smaller image reuses the same copy.
  const std::vector<uint8_t> smaller = NewImage(0x1000, false, 3);
  BedBuffer smallerBuffer(smaller);
  EXPECT_TRUE(LoadImage_S(smallerBuffer.data(), 0x1000, nullptr, 0));
  EXPECT_EQ(m_pbyLoadImage, copy);
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + 0x1000), smaller);

  // No image at all is refused before anything is allocated or copied.
  EXPECT_FALSE(LoadImage_S(nullptr, kRom, nullptr, 0));
  EXPECT_FALSE(LoadImage_S(smallerBuffer.data(), 0, nullptr, 0));
  EXPECT_FALSE(LoadImage_S(smallerBuffer.data(), 0x1000, nullptr, 0x10000));
}

TEST_F(SecureUpdateTest, AnEcImageTheBufferCannotHoldIsRefusedAndTheCopyFreed) {
  struct Case {
    const char* name;
    uint32_t ecSize;
    bool withEcPart;
    const char* reason;
    const char* console;
  };
  const Case cases[] = {
      {"larger than the EC buffer", kEcImageBufferSize + 0x10000, true,
       "LoadImage_S (EC image bigger than the EC buffer)",
       "Error: EC image size 0x210000 is bigger than the EC buffer (0x200000)!\r\n"},
      {"twice the EC buffer", 2 * kEcImageBufferSize, true,
       "LoadImage_S (EC image bigger than the EC buffer)",
       "Error: EC image size 0x400000 is bigger than the EC buffer (0x200000)!\r\n"},
      {"a platform without an EC part", 0x10000, false, "LoadImage_S (FuncOlmic_21h fail)",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDriver();
    PlatformConfig config = Board();
    if (!c.withEcPart) config.ec.reset();
    auto& platform = Prepare(config);
    Bed().conOut().ClearTranscript();
    const std::vector<uint8_t> image = NewImage();
    BedBuffer handed(image);
    BedBuffer ec(c.ecSize, 0xEC);
    const size_t live = LiveAllocations();
    FillBytes(m_pbyEcImage, kEcImageBufferSize, 0x11);

    EXPECT_FALSE(LoadImage_S(handed.data(), kRom, ec.data(), c.ecSize));
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
    if (c.console != nullptr) {
      EXPECT_EQ(Console(), c.console);
      EXPECT_EQ(platform.CallCount(0x21), 0u) << "refused before the firmware is asked";
    }
    EXPECT_EQ(m_pbyLoadImage, nullptr);
    EXPECT_EQ(m_dwEcImageSize, 0u);
    EXPECT_EQ(LiveAllocations(), live) << "the copy is freed";
    EXPECT_EQ(std::vector<uint8_t>(m_pbyEcImage, m_pbyEcImage + kEcImageBufferSize),
              std::vector<uint8_t>(kEcImageBufferSize, 0x11));
  }
}

TEST_F(SecureUpdateTest, WithoutACarriedEcImageTheEcStepDoesNothing) {
  struct Case {
    const char* name;
    CARRIED_EC_IMAGE_QUERY query;
    uint32_t ecSize;
  };
  const Case cases[] = {
      {"no query installed", nullptr, 0x10000},
      {"core carries none", CarriesNoEcImage, 0x10000},
      {"none loaded", CarriesEcImage, 0},
  };
  Prepare();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCarriedEcImageQuery(c.query);
    m_dwEcImageSize = c.ecSize;
    Platform().ClearCalls();
    const uint64_t before = Now();
    EXPECT_TRUE(FunctionsAfterFlash_S());
    EXPECT_EQ(Now(), before) << "no 1-second wait";
    EXPECT_TRUE(Platform().Calls().empty());
  }
}

// ---------------------------------------------------------------------------
// Switches the flow changes.

TEST_F(SecureUpdateTest, DisableAllCheckSurvivesALaterInitialisation) {
  FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  sw.Confirm = 1;
  sw.bVerifyChecksum = 1;
  sw.SkipModelCheck = 1;
  sw.AllowSameVersionUpdate = 0;
  m_bSwitchInitialized = FALSE;
  DisableAllCheck();
  InitialFunctionalSwitch(FALSE);
  EXPECT_EQ(sw.Confirm, 0);
  EXPECT_EQ(sw.bVerifyChecksum, 0);
  EXPECT_EQ(sw.SkipModelCheck, 0);
  EXPECT_EQ(sw.CheckModelName, 0);
  EXPECT_EQ(sw.CheckVersion, 0);
  EXPECT_EQ(sw.AllowSameVersionUpdate, 1);
}

// ---------------------------------------------------------------------------
// The whole flow behind slot 5, on top of the initialisation.

class SecureFlowTest : public SecureUpdateTest {
 protected:
  // Initialisation as "DriverInit" runs it.
  void Initialise(PlatformConfig config = Board()) {
    auto& platform = UsePlatform(std::move(config));
    platform.WriteRom(0, old_);
    EXPECT_EQ(Initialize(), EFI_SUCCESS) << Log();
    platform.ClearCalls();
    ClearLog();
  }
};

TEST_F(SecureFlowTest, FlashesTheHandedImageAndLeavesTheFinalActionToTheLauncher) {
  struct Case {
    const char* name;
    uint16_t vendorId;
    // ME switch on with SkipMeInSecureUpdate: the switch goes before the
    // image is fitted, so the whole image is written (with it on, only the
    // ME region would be, and this board has none).
    uint8_t skipMe;
    std::optional<sim::vfw::Completion> completion;
  };
  const Case cases[] = {
      {"plain vendor", kVendorIdDefault, 0, std::nullopt},
      {"Quorne, ME skipped: the end of the update after the flash", kVendorIdQuorne, 1,
       sim::vfw::Completion{0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDriver();
    PlatformConfig config = Board();
    config.interface.vendorId = c.vendorId;
    Initialise(config);
    g_sFunctionalSwitch.ME = c.skipMe;
    g_sFunctionalSwitch.SkipMeInSecureUpdate = c.skipMe;
    const std::vector<uint8_t> image = NewImage();
    BedBuffer handed(image);

    EXPECT_TRUE(RunSecureUpdate(handed.data(), kRom, nullptr, 0)) << Log();
    EXPECT_EQ(WrongBlocks(image, AllBlocksBut(ReservedBlocks())), std::vector<uint32_t>{});
    EXPECT_EQ(g_sFunctionalSwitch.ME, 0);
    ASSERT_EQ(Platform().LastCompletion().has_value(), c.completion.has_value());
    if (c.completion) {
      EXPECT_EQ(Platform().LastCompletion()->action, c.completion->action);
      EXPECT_EQ(Platform().LastCompletion()->completeStatus, c.completion->completeStatus);
    }
  }
}

// The dry run's verdict holds against the core's own block table: after the
// same update on the same board, the blocks that differ from the image are
// exactly the blocks the core reserved (those whose old bytes differ), each
// with the reason of the map that keeps it, and none is unexpected.
TEST_F(SecureFlowTest, TheDryRunsVerdictAgreesWithTheCoresBlockTable) {
  FreshDriver();
  Initialise();
  const std::vector<uint8_t> image = NewImage();
  BedBuffer handed(image);
  ASSERT_TRUE(RunSecureUpdate(handed.data(), kRom, nullptr, 0)) << Log();

  sim::vfw::VirtualPlatform& p = Platform();
  std::set<uint32_t> reservedAndDiffering;
  for (UINT32 i = 0; i < GetBlockCount(); ++i) {
    const uint32_t at = g_FlashBlockTable[i].Address - kBase;
    if (g_FlashBlockTable[i].Reserved != 0 &&
        p.RomBytes(at, kBlock) !=
            std::vector<uint8_t>(image.begin() + at, image.begin() + at + kBlock))
      reservedAndDiffering.insert(at);
  }
  ASSERT_EQ(reservedAndDiffering, ReservedBlocks()) << "the board's kept blocks hold old bytes";

  const flashsim::Verdict v =
      flashsim::JudgeRom(p, flashsim::ClassifyPlatformBlocks(p, &image), &image, true, "");
  ASSERT_TRUE(v.known);
  EXPECT_FALSE(v.unexpectedDifference);
  std::map<uint32_t, std::string> reasons;
  for (const flashsim::BlockVerdict& b : v.differing) reasons[b.offset] = b.reason;
  const std::map<uint32_t, std::string> expected = {
      {kPrivateOffset, flashsim::kReasonPrivateMap},
      {kProtectedOffset, flashsim::kReasonProtectionMap},
      {kNvStorageOffset, flashsim::kReasonNvStorage},
      {kNvStorageOffset + kBlock, flashsim::kReasonNvStorage},
  };
  EXPECT_EQ(reasons, expected);
}

// A region image without the BIOS (here the ME region) carries no BVDT:
// the secure flow flashes it as the shell flow does, instead of refusing
// it for want of one.
TEST_F(SecureFlowTest, ARegionImageWithoutTheBiosIsFlashedWithoutABvdt) {
  FreshDriver();
  PlatformConfig config = Board();
  config.regionMap.current = std::vector<RegionEntry>{
      {0, 0x0000, 0x1000, 1}, {2, 0x1000, 0x1F000, 1}, {1, 0x20000, 0x20000, 1}};
  config.maps = {};
  config.secureBoot.setupMode.reset();
  Initialise(config);
  g_sFunctionalSwitch.ME = 1;
  std::vector<uint8_t> me(0x1F000, 0x3C);
  BedBuffer handed(me);

  EXPECT_TRUE(RunSecureUpdate(handed.data(), 0x1F000, nullptr, 0)) << Log();
  std::vector<uint8_t> expected = old_;
  std::copy(me.begin(), me.end(), expected.begin() + 0x1000);
  EXPECT_EQ(Platform().Rom(), expected);
}

TEST_F(SecureFlowTest, EveryFailureIsReportedAsFailure) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    uint8_t faultFunction;
    uint64_t faultFrom;
    const char* reason;
    uint32_t writtenBelow;
  };
  const Case cases[] = {
      {"image without a BVDT", NewImage(kRom, false), 0, 0,
       "RunSecureUpdate (Get new image info fail)", 0},
      {"image that does not fit", NewImage(kRom - kBlock), 0, 0,
       "RunSecureUpdate (Get new BIOS image fail)", 0},
      {"pre-flash hand-over refused", NewImage(), 0x1B, 1, "RunSecureUpdate (Update BIOS fail)", 0},
      {"write failure", NewImage(), 0x15, 15, "RunSecureUpdate (Update BIOS fail)", 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDriver();
    PlatformConfig config = Board();
    if (c.faultFunction != 0) config.faults = {{c.faultFunction, 0x01, c.faultFrom, {}}};
    Initialise(config);
    BedBuffer handed(c.image);
    EXPECT_FALSE(RunSecureUpdate(handed.data(), static_cast<UINT32>(c.image.size()), nullptr, 0));
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
    EXPECT_EQ(WrongBlocks(NewImage(), BlocksBelow(c.writtenBelow, ReservedBlocks())),
              std::vector<uint32_t>{});
  }
}

}  // namespace
