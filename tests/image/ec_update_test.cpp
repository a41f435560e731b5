// The EC update on the virtual platform's EC part: the size query (21h)
// with its size table, Ignore_21h and the dock warning, the block writes
// (20h) with their debug copies, both interface versions' block sequences,
// the four EC flashes of the update flows and protocol slot 10.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/containers.h"
#include "core/protocol_table.h"
#include "image/ec_update.h"
#include "image/rom_file_check.h"
#include "settings/ini_reader.h"
#include "sim/uefi/console_in.h"
#include "settings/ini_settings.h"
#include "smi/image_buffers.h"
#include "tests/support/smi_test_fixture.h"
#include "host/samples.h"

namespace {

using sim::vfw::PlatformConfig;

constexpr uint8_t kStale = 0xA5;  // what m_pbyEcImage holds behind an image
constexpr uint32_t k64K = 0x10000;
constexpr uint32_t k2M = 0x200000;
constexpr uint8_t kMore = 0xEF;
constexpr uint8_t kLast = 0x00;

// Bytes that differ from block to block and from byte to byte.
std::vector<uint8_t> EcImage(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 16) * 31);
  return image;
}

std::string DebugFile(int block) {
  return "Olmic20h_" + std::to_string(block) + ".bin";
}

struct Block {
  int number;
  uint8_t control;
  bool operator==(const Block&) const = default;
};

std::vector<Block> Sequence(int count, bool lastFlag) {
  std::vector<Block> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({i, static_cast<uint8_t>(lastFlag && i + 1 == count ? kLast : kMore)});
  }
  if (!lastFlag) out.push_back({count, kLast});
  return out;
}

class EcUpdateTest : public smitest::SmiTest {
 protected:
  sim::vfw::VirtualPlatform& UseEcPart(uint8_t sizeIndex) {
    PlatformConfig c;
    c.ec = sim::vfw::EcConfig{sizeIndex, 0xFF};
    return UsePlatform(c);
  }

  // m_pbyEcImage as the initialisation allocates it (the module reset
  // frees it), holding stale bytes.
  void AllocateEcBuffer() {
    ASSERT_EQ(AllocateEcImageBuffer(), EFI_SUCCESS);
    std::memset(m_pbyEcImage, kStale, kEcImageBufferSize);
  }
  // An EC image already in m_pbyEcImage, as a split or a container leaves it.
  void HoldEcImage(const std::vector<uint8_t>& image) {
    AllocateEcBuffer();
    std::memcpy(m_pbyEcImage, image.data(), image.size());
    m_dwEcImageSize = static_cast<UINT32>(image.size());
  }
  bool EcBufferStale() const {
    for (UINT32 i = 0; i < kEcImageBufferSize; ++i) {
      if (m_pbyEcImage[i] != kStale) return false;
    }
    return true;
  }
  // The shell front-end's input file (kept by the fixture).
  void SetInputFile(const std::vector<uint8_t>& bytes) {
    input_ = std::make_unique<smitest::BedBuffer>(bytes);
    m_pbyRunInputData = input_->data();
    m_dwRunInputDataSize = static_cast<UINT32>(bytes.size());
  }
  // Settings text in force, with its message table.
  void UseIniText(const std::string& text) {
    VOID* p = nullptr;
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, text.size() + 1, &p), EFI_SUCCESS);
    std::memcpy(p, text.c_str(), text.size() + 1);
    g_pbyIniBuffer = static_cast<CHAR8*>(p);
    g_dwIniBufferSize = static_cast<UINT32>(text.size());
    NormalizeIniText(g_pbyIniBuffer, &g_dwIniBufferSize);
  }
  void SetDockWarning(const std::string& name) {
    std::memset(g_sIniSettings.szEcDockWarning, 0, kIniTextBytes);
    std::memcpy(g_sIniSettings.szEcDockWarning, name.data(), name.size());
  }
  // One key for every block write to take.
  void Keys(size_t count) { Bed().conIn().PushKeys(std::u16string(count, u' ')); }

  std::vector<Block> Written() {
    std::vector<Block> out;
    for (const sim::vfw::EcWrite& w : Platform().EcWrites()) out.push_back({w.block, w.control});
    return out;
  }
  std::vector<uint8_t> EcPart(size_t bytes) {
    const std::vector<uint8_t>& rom = Platform().EcRom();
    return std::vector<uint8_t>(rom.begin(), rom.begin() + static_cast<long>(bytes));
  }
  // The size index the 21h calls carried in CH.
  std::vector<uint8_t> IndicesAsked() {
    std::vector<uint8_t> out;
    for (const sim::vfw::CallRecord& r : Platform().Calls()) {
      if (r.function == 0x21) out.push_back(static_cast<uint8_t>(r.rcx >> 8));
    }
    return out;
  }
  bool Traced(const std::string& reason) { return LogHas("<=== " + reason + "\n"); }

  std::unique_ptr<smitest::BedBuffer> input_;

  void TearDown() override {
    EXPECT_EQ(Bed().conIn().Pending(), 0u) << "a block write did not wait for its key";
    input_.reset();
    SmiTest::TearDown();
  }
  void Use(uint8_t sizeIndex) { UseEcPart(sizeIndex); }
};

// ---------------------------------------------------------------------------
// 21h.

TEST_F(EcUpdateTest, SizeQueryAnswersThePartSizeOrRefuses) {
  struct Case {
    const char* name;
    uint32_t ecSize;
    std::optional<uint8_t> part;  // the EC part's size index; none: no EC part
    bool ignore21h;
    bool fail21h;
    uint32_t result;
    std::vector<uint8_t> asked;  // the indices sent
    const char* console;         // part of the console text, or ""
    const char* reason;          // trace reason, or nullptr for none but the plain leave
  };
  const Case cases[] = {
      {"no index for 0x30000",
       0x30000,
       2,
       false,
       false,
       kNoEcPartSize,
       {},
       "Error - EC File size error (0x30000)\r\n",
       "FuncOlmic_21h (EC file size error)"},
      {"no index for 0",
       0,
       2,
       false,
       false,
       kNoEcPartSize,
       {},
       "Error - EC File size error (0x0)",
       "FuncOlmic_21h (EC file size error)"},
      {"no index above 16 MiB",
       0x2000000,
       2,
       false,
       false,
       kNoEcPartSize,
       {},
       "EC File size error (0x2000000)",
       "FuncOlmic_21h (EC file size error)"},
      {"128 KiB on a 64 KiB part",
       0x20000,
       0,
       false,
       false,
       kNoEcPartSize,
       {1},
       "",
       "FuncOlmic_21h (Ec file is larger than Ec rom part)"},
      {"128 KiB on a 128 KiB part", 0x20000, 1, false, false, 0x20000, {1}, "", nullptr},
      {"64 KiB on a 256 KiB part", 0x10000, 2, false, false, 0x40000, {0}, "", nullptr},
      {"2 MiB on a 2 MiB part", k2M, 5, false, false, k2M, {5}, "", nullptr},
      {"16 MiB on a 16 MiB part", 0x1000000, 8, false, false, 0x1000000, {8}, "", nullptr},
      {"firmware fails",
       0x20000,
       1,
       false,
       true,
       kNoEcPartSize,
       {1, 1, 1, 1, 1, 1},
       "Get EC part information fail.\r\n",
       "Olmic_21h (OLMIC Fail)"},
      {"no EC part (EFh)",
       0x20000,
       std::nullopt,
       false,
       false,
       kNoEcPartSize,
       {1, 1, 1, 1, 1, 1},
       "Get EC part information fail.",
       "FuncOlmic_21h (Get EC part information fail)"},
      // Ignore_21h: a failure counts as success and the image's own index stays.
      {"ignored failure", 0x20000, 1, true, true, 0x20000, {1, 1, 1, 1, 1, 1}, "", nullptr},
      {"ignored smaller answer", 0x20000, 0, true, false, 0x20000, {1}, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    if (c.part) {
      Use(*c.part);
    } else {
      UsePlatform(PlatformConfig{});
    }
    if (c.fail21h) Platform().InjectFaultAlways(0x21, 0x01);
    g_sIniSettings.byEcIgnore21h = c.ignore21h ? 1 : 0;
    Bed().conOut().ClearTranscript();

    EXPECT_EQ(FuncOlmic_21h(c.ecSize), c.result);
    EXPECT_EQ(IndicesAsked(), c.asked);
    EXPECT_NE(Console().find(c.console), std::string::npos) << Console();
    if (c.console[0] == 0) {
      EXPECT_EQ(Console(), "");
    }
    if (c.reason != nullptr) {
      EXPECT_TRUE(Traced(c.reason)) << Log();
    }
    if (c.result != kNoEcPartSize) {
      EXPECT_TRUE(Traced("FuncOlmic_21h")) << Log();
    }
    if (c.ignore21h) {
      EXPECT_TRUE(
          LogHas(c.fail21h ? "Ignore 21h enabled. (0x1)\r\n" : "Ignore 21h enabled. (0x0)\r\n"))
          << Log();
    }
  }
}

TEST_F(EcUpdateTest, SizeQueryLogsTheSizeAndBothIndices) {
  Use(3);
  ASSERT_EQ(FuncOlmic_21h(0x40000), 0x80000u);
  EXPECT_TRUE(LogHas("size  - 0x40000\nindex - 2\n")) << Log();
  EXPECT_TRUE(LogHas("Ec Size Index. (0x3)\n")) << Log();
  ClearLog();
  EXPECT_EQ(FuncOlmic_21h(0x30000), kNoEcPartSize);
  EXPECT_TRUE(LogHas("size  - 0x30000\nindex - 255\n")) << Log();
}

// A part index outside the size table stands for 0 bytes.
TEST_F(EcUpdateTest, PartIndexOutsideTheTableFitsNoImage) {
  firmware.On(0x21, [](sim::IoTrapFrame& f) {
    smitest::SetAl(f, 0);
    smitest::SetCl(f, 9);
  });
  EXPECT_EQ(FuncOlmic_21h(0x10000), kNoEcPartSize);
  EXPECT_TRUE(Traced("FuncOlmic_21h (Ec file is larger than Ec rom part)")) << Log();
}

TEST_F(EcUpdateTest, SizeQueryAttemptsFollowTheRetryCount) {
  struct Case {
    uint8_t retryCount;
    uint64_t attempts;
    const char* failLog;
  };
  const Case cases[] = {
      {0, 1, "Olmic_21h fail. (0x1)\n"},
      {2, 3, "Olmic_21h fail. (0x1)\n"},
      {255, 0, "Olmic_21h fail. (0xff)\n"},  // count + 1 wraps to none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.retryCount});
    Use(1);
    Platform().InjectFaultAlways(0x21, 0x01);
    g_sFunctionalSwitch.SMIErrorRetryCount = c.retryCount;
    UINT8 index = 1;
    EXPECT_FALSE(Olmic_21h(&index));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(Platform().CallCount(0x21), c.attempts);
    EXPECT_TRUE(LogHas(c.failLog)) << Log();
  }
  // A failure on the first attempts and success on a later one.
  Use(4);
  g_sFunctionalSwitch.SMIErrorRetryCount = 5;
  Platform().InjectFault(0x21, 0x01, 1, 2);
  UINT8 index = 0;
  EXPECT_TRUE(Olmic_21h(&index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(Platform().CallCount(0x21), 3u);
  EXPECT_FALSE(Olmic_21h(nullptr));
}

TEST_F(EcUpdateTest, FailedSizeQueryShowsTheDockWarning) {
  UseIniText("[MessageStringTable]\r\nDockMsg=\"Put the machine on its dock. 100%s %d\"\r\n");
  struct Case {
    const char* name;
    std::string warning;
    std::string console;
  };
  const Case cases[] = {
      // The text is shown as it is: it is no format.
      {"named message", "DockMsg", "Put the machine on its dock. 100%s %d\r\n"},
      {"name in other case", "DOCKMSG", "Put the machine on its dock. 100%s %d\r\n"},
      {"message not in the table", "Missing", "Get EC part information fail.\r\n"},
      {"no message named", "", "Get EC part information fail.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use(1);
    Platform().InjectFaultAlways(0x21, 0x01);
    SetDockWarning(c.warning);
    Bed().conOut().ClearTranscript();
    const size_t live = LiveAllocations();
    EXPECT_EQ(FuncOlmic_21h(0x20000), kNoEcPartSize);
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(LiveAllocations(), live) << "message text not freed";
    // The stored name keeps its case.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_sIniSettings.szEcDockWarning)),
              c.warning);
  }
}

// ---------------------------------------------------------------------------
// 20h.

TEST_F(EcUpdateTest, BlockWriteSendsTheImageBytesAndLeavesADebugCopy) {
  Use(2);  // 256 KiB
  const std::vector<uint8_t> image = EcImage(0x40000);
  HoldEcImage(image);
  Keys(2);
  ASSERT_TRUE(FuncOlmic_20h(2, k64K, FALSE));
  ASSERT_TRUE(FuncOlmic_20h(3, k64K, TRUE));

  EXPECT_EQ(Written(), (std::vector<Block>{{2, kMore}, {3, kLast}}));
  const std::vector<uint8_t> block2(image.begin() + 0x20000, image.begin() + 0x30000);
  const std::vector<uint8_t> block3(image.begin() + 0x30000, image.end());
  EXPECT_EQ(Platform().EcWrites()[0].data, block2);
  EXPECT_EQ(Platform().EcWrites()[0].length, k64K);
  EXPECT_EQ(Platform().EcWrites()[1].data, block3);
  EXPECT_EQ(Platform().EcUpdatesCompleted(), 1u);
  // Name on the console, a key, the file of the block.
  EXPECT_EQ(Console(), "Olmic20h_2.bin\r\nOlmic20h_3.bin\r\n");
  EXPECT_EQ(Bed().conIn().KeysRead(), 2u);
  ASSERT_TRUE(Bed().fs().HostFileExists(DebugFile(2)));
  EXPECT_EQ(Bed().fs().ReadHostFile(DebugFile(2)), std::string(block2.begin(), block2.end()));
  EXPECT_EQ(Bed().fs().ReadHostFile(DebugFile(3)), std::string(block3.begin(), block3.end()));
  // The copy handed over lies below 4 GiB, and it is not the image buffer.
  for (const sim::vfw::CallRecord& r : Platform().Calls()) {
    EXPECT_LE((r.rsi & 0xFFFFFFFF) + k64K, uint64_t{1} << 32);
    EXPECT_EQ(r.rsi >> 32, 0u);
    EXPECT_NE(r.rsi, reinterpret_cast<uintptr_t>(m_pbyEcImage) + 0x20000);
  }
  EXPECT_TRUE(Traced("FuncOlmic_20h")) << Log();
}

// The closing call of the earlier protocol asks for the 64 KiB behind a
// 2 MiB image, behind the whole buffer: it goes as zeros, and a block that
// only starts inside the buffer takes the bytes up to its end.
TEST_F(EcUpdateTest, BytesBehindTheEcBufferGoAsZeros) {
  Use(6);  // 4 MiB part, so that every block below is written
  const std::vector<uint8_t> image = EcImage(k2M);
  HoldEcImage(image);
  Keys(2);
  ASSERT_TRUE(FuncOlmic_20h(32, k64K, TRUE));
  ASSERT_TRUE(FuncOlmic_20h(1, 0x180000, TRUE));  // 0x180000 to 0x300000

  ASSERT_EQ(Platform().EcWrites().size(), 2u);
  EXPECT_EQ(Platform().EcWrites()[0].data, std::vector<uint8_t>(k64K, 0));
  std::vector<uint8_t> expected(image.begin() + 0x180000, image.end());
  expected.resize(0x180000, 0);
  EXPECT_EQ(Platform().EcWrites()[1].data, expected);
  EXPECT_TRUE(LogHas("EC block 32: 0x10000 bytes behind the EC buffer sent as zeros\r\n")) << Log();
  EXPECT_TRUE(LogHas("EC block 1: 0x100000 bytes behind the EC buffer sent as zeros\r\n")) << Log();
}

TEST_F(EcUpdateTest, BlockWriteFailures) {
  struct Case {
    const char* name;
    bool ecBuffer;
    bool failPages;
    bool fail20h;
    uint32_t length;
    uint64_t calls;
    const char* log;
    const char* reason;
  };
  const Case cases[] = {
      {"no EC buffer", false, false, false, k64K, 0, "EC buffer is NULL\r\n",
       "FuncOlmic_20h (EC buffer is NULL)"},
      {"no pages below 4 GiB", true, true, false, k64K, 0, "",
       "FuncOlmic_20h (Allocate memory failed)"},
      {"empty block", true, false, false, 0, 0, "", "FuncOlmic_20h (Empty block)"},
      {"firmware fails every attempt", true, false, true, k64K, 6,
       "Olmic_20h fail. (0x1), times=6\n", "Olmic_20h (OLMIC Fail)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    Use(2);
    if (c.ecBuffer) AllocateEcBuffer();
    if (c.fail20h) Platform().InjectFaultAlways(0x20, 0x01);
    const bool reachesFirmware = c.calls > 0;
    if (reachesFirmware) Keys(1);
    const size_t live = LiveAllocations();
    if (c.failPages) FailPages();
    EXPECT_FALSE(FuncOlmic_20h(0, c.length, TRUE));
    RestoreAllocations();
    EXPECT_EQ(Platform().CallCount(0x20), c.calls);
    EXPECT_EQ(LiveAllocations(), live) << "block copy not freed";
    if (c.log[0] != 0) {
      EXPECT_TRUE(LogHas(c.log)) << Log();
    }
    EXPECT_TRUE(Traced(c.reason)) << Log();
    EXPECT_TRUE(Platform().EcWrites().empty());
  }
}

// ---------------------------------------------------------------------------
// The block sequence of both interface versions, through the two flashes
// that use it.

TEST_F(EcUpdateTest, BlockSequenceOfBothInterfaceVersions) {
  struct Case {
    const char* name;
    UINT16 version;
    uint32_t size;
    std::vector<Block> blocks;
  };
  const Case cases[] = {
      {"256 KiB, 0x1808", 0x1808, 0x40000, Sequence(4, true)},
      {"256 KiB, 0x1807", 0x1807, 0x40000, Sequence(4, false)},
      {"64 KiB, 0x1808", 0x1808, k64K, Sequence(1, true)},
      {"64 KiB, 0x1800", 0x1800, k64K, Sequence(1, false)},
      {"128 KiB, 0x1901", 0x1901, 0x20000, Sequence(2, true)},
      {"2 MiB, 0x1808", 0x1808, k2M, Sequence(32, true)},
      {"2 MiB, 0x1807", 0x1807, k2M, Sequence(32, false)},
  };
  struct Flash {
    const char* name;
    BOOLEAN (*run)();
  };
  const Flash flashes[] = {{"FlashEc", FlashEc},
                           {"EcForceFlashWithPercentage", EcForceFlashWithPercentage}};
  for (const Flash& flash : flashes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(flash.name) + ", " + c.name);
      ResetModuleStates();
      InitialFunctionalSwitch(TRUE);
      SetEnableDbgLog(4);
      Use(5);  // 2 MiB part
      g_sFunctionalSwitch.OLMICVersion = c.version;
      const std::vector<uint8_t> image = EcImage(c.size, static_cast<uint8_t>(c.version));
      HoldEcImage(image);
      Keys(c.blocks.size());
      Bed().conOut().ClearTranscript();

      ASSERT_TRUE(flash.run()) << Log();
      EXPECT_EQ(Written(), c.blocks);
      EXPECT_EQ(EcPart(c.size), image);
      EXPECT_EQ(Platform().EcUpdatesCompleted(), 1u);
      for (const sim::vfw::EcWrite& w : Platform().EcWrites()) EXPECT_EQ(w.length, k64K);
      // The closing call's bytes lie behind the image: the buffer's stale
      // bytes, or zeros behind the buffer's end.
      if (c.version < 0x1808) {
        const std::vector<uint8_t>& closing = Platform().EcWrites().back().data;
        const uint8_t fill = c.size == k2M ? 0 : kStale;
        EXPECT_EQ(closing, std::vector<uint8_t>(k64K, fill));
      }
      EXPECT_NE(Console().find("\r\n                           Start EC Update "),
                std::string::npos);
      EXPECT_NE(Console().find("\r                           Updating EC complete.\r\n"),
                std::string::npos);
      EXPECT_TRUE(Traced(flash.name)) << Log();
      for (const Block& b : c.blocks) EXPECT_TRUE(Bed().fs().HostFileExists(DebugFile(b.number)));
    }
  }
}

// ---------------------------------------------------------------------------
// The four flashes.

struct FlashCase {
  const char* name;
  BOOLEAN (*run)();
  const char* traceName;
  bool ecOnly;  // the flash's EC-only switch
  UINT16 version;
  uint32_t inputSize;  // EC-only: the input file; else the held image
  uint8_t part;        // EC part size index
  std::optional<uint64_t> fail20hFrom;
  bool result;
  std::vector<uint32_t> lengths;  // of the 20h calls accepted
  std::vector<uint8_t> asked;     // 21h indices
  const char* reason;             // trace reason of a failure
  const char* consoleHas;
  const char* consoleLacks;
};

const char* const kStart = "Start EC Update ";
const char* const kComplete = "Updating EC complete.";
const char* const kCheckFail = "Check EC size fail. (OLMIC 21h)";

TEST_F(EcUpdateTest, FlashesOfTheUpdateFlows) {
  const FlashCase cases[] = {
      // EcForceFlash: the whole image in one call.
      {"EC-only input",
       EcForceFlash,
       "EcForceFlash",
       true,
       0x1808,
       0x20000,
       1,
       std::nullopt,
       true,
       {0x20000},
       {1},
       nullptr,
       kStart,
       kComplete},
      {"EC-only input, 21h refuses",
       EcForceFlash,
       "EcForceFlash",
       true,
       0x1808,
       0x20000,
       0,
       std::nullopt,
       false,
       {},
       {1},
       "EcForceFlash ()",
       kCheckFail,
       kStart},
      {"EC-only input, no size index",
       EcForceFlash,
       "EcForceFlash",
       true,
       0x1808,
       0x30000,
       2,
       std::nullopt,
       false,
       {},
       {},
       "EcForceFlash ()",
       kCheckFail,
       kStart},
      {"with the BIOS, 0x1806: no size query",
       EcForceFlash,
       "EcForceFlash",
       false,
       0x1806,
       0x20000,
       1,
       std::nullopt,
       true,
       {0x20000},
       {},
       nullptr,
       kStart,
       kComplete},
      {"with the BIOS, 0x1805: size query",
       EcForceFlash,
       "EcForceFlash",
       false,
       0x1805,
       0x20000,
       1,
       std::nullopt,
       true,
       {0x20000},
       {1},
       nullptr,
       kStart,
       kComplete},
      {"write fails",
       EcForceFlash,
       "EcForceFlash",
       true,
       0x1808,
       0x20000,
       1,
       1,
       false,
       {},
       {1},
       "EcForceFlash (EC write fail)",
       kStart,
       kComplete},
      // EcForceFlashWithPercentage: the block sequence.
      {"EC-only input in blocks",
       EcForceFlashWithPercentage,
       "EcForceFlashWithPercentage",
       true,
       0x1808,
       0x40000,
       2,
       std::nullopt,
       true,
       {k64K, k64K, k64K, k64K},
       {2},
       nullptr,
       kComplete,
       ""},
      {"in blocks, 21h refuses",
       EcForceFlashWithPercentage,
       "EcForceFlashWithPercentage",
       true,
       0x1808,
       0x40000,
       1,
       std::nullopt,
       false,
       {},
       {2},
       "EcForceFlashWithPercentage ()",
       "",
       kCheckFail},
      {"in blocks, third block fails",
       EcForceFlashWithPercentage,
       "EcForceFlashWithPercentage",
       true,
       0x1808,
       0x40000,
       2,
       3,
       false,
       {k64K, k64K},
       {2},
       "EcForceFlashWithPercentage (EC write fail)",
       kStart,
       kComplete},
      // FlashEc and FlashEcWithoutProcess: no size query.
      {"secure flow in blocks",
       FlashEc,
       "FlashEc",
       false,
       0x1807,
       0x20000,
       1,
       std::nullopt,
       true,
       {k64K, k64K, k64K},
       {},
       nullptr,
       kComplete,
       ""},
      {"secure flow in blocks, write fails",
       FlashEc,
       "FlashEc",
       false,
       0x1808,
       0x20000,
       1,
       2,
       false,
       {k64K},
       {},
       "FlashEc (EC write fail)",
       kStart,
       kComplete},
      {"secure flow in one call",
       FlashEcWithoutProcess,
       "FlashEcWithoutProcess",
       false,
       0x1807,
       0x40000,
       2,
       std::nullopt,
       true,
       {0x40000},
       {},
       nullptr,
       kStart,
       kComplete},
      {"secure flow in one call, write fails",
       FlashEcWithoutProcess,
       "FlashEcWithoutProcess",
       false,
       0x1808,
       0x40000,
       2,
       1,
       false,
       {},
       {},
       "FlashEcWithoutProcess (EC write fail)",
       kStart,
       kComplete},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    Use(c.part);
    g_sFunctionalSwitch.OLMICVersion = c.version;
    const std::vector<uint8_t> image = EcImage(c.inputSize, 0x40);
    if (c.ecOnly) {
      AllocateEcBuffer();
      SetInputFile(image);
      if (c.run == EcForceFlash) g_sFunctionalSwitch.UpdateEc = 1;
      if (c.run == EcForceFlashWithPercentage) g_sFunctionalSwitch.UpdateEcWithPercentage = 1;
    } else {
      HoldEcImage(image);
    }
    if (c.fail20hFrom) Platform().InjectFault(0x20, 0x01, *c.fail20hFrom);
    // A key for every block handed over, the retried ones once.
    const size_t blocks = c.lengths.size() + (c.fail20hFrom ? 1 : 0);
    Keys(blocks);
    Bed().conOut().ClearTranscript();

    EXPECT_EQ(c.run() != 0, c.result) << Log();
    std::vector<uint32_t> lengths;
    for (const sim::vfw::EcWrite& w : Platform().EcWrites()) lengths.push_back(w.length);
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(IndicesAsked(), c.asked);
    if (c.result) {
      EXPECT_EQ(EcPart(c.inputSize), image);
      EXPECT_EQ(Platform().EcUpdatesCompleted(), 1u);
      EXPECT_TRUE(Traced(c.traceName)) << Log();
    } else {
      EXPECT_EQ(Platform().EcUpdatesCompleted(), 0u);
      EXPECT_TRUE(Traced(c.reason)) << Log();
    }
    // The EC-only input is the image now held.
    EXPECT_EQ(m_dwEcImageSize, c.inputSize);
    EXPECT_EQ(std::memcmp(m_pbyEcImage, image.data(), image.size()), 0);
    if (c.consoleHas[0] != 0) {
      EXPECT_NE(Console().find(c.consoleHas), std::string::npos) << Console();
    }
    if (c.consoleLacks[0] != 0) {
      EXPECT_EQ(Console().find(c.consoleLacks), std::string::npos) << Console();
    }
  }
}

// The size checks come before anything is copied, asked or written.
TEST_F(EcUpdateTest, FlashesRefuseSizesTheyCannotWrite) {
  struct Case {
    const char* name;
    BOOLEAN (*run)();
    bool ecOnly;
    uint32_t size;
    const char* reason;
    // The shell flow's one line; the secure flow reports through its caller.
    const char* console = "";
  };
  const uint32_t tooBig = k2M + 1;
  const char* tooBigLine =
      "Error: the EC image (0x200001 bytes) is larger than the 2 MiB an EC image may have\r\n";
  const Case cases[] = {
      {"EC-only input above 2 MiB", EcForceFlash, true, tooBig,
       "EcForceFlash (EC size too big. bigger then 2M.)", tooBigLine},
      {"EC-only input above 2 MiB, in blocks", EcForceFlashWithPercentage, true, tooBig,
       "EcForceFlashWithPercentage (EC size too big. bigger then 2M.)", tooBigLine},
      {"held image above 2 MiB", EcForceFlash, false, tooBig,
       "EcForceFlash (EC size too big. bigger then 2M.)", tooBigLine},
      {"held image above 2 MiB, secure flow", FlashEc, false, tooBig,
       "FlashEc (EC size too big. bigger then 2M.)"},
      {"held image above 2 MiB, secure flow in one call", FlashEcWithoutProcess, false, tooBig,
       "FlashEcWithoutProcess (EC size too big. bigger then 2M.)"},
      {"empty EC-only input", EcForceFlash, true, 0, "EcForceFlash (No EC image)",
       "Error: there is no EC image to flash\r\n"},
      {"no held image", FlashEcWithoutProcess, false, 0, "FlashEcWithoutProcess (No EC image)"},
      {"no held image, in blocks", FlashEc, false, 0, "FlashEc (No EC image)"},
      // The sequence writes whole blocks only: a tail would be lost.
      {"part of a block, secure flow", FlashEc, false, 0x18000,
       "FlashEc (EC size not whole blocks)"},
      {"part of a block, shell flow", EcForceFlashWithPercentage, false, 0x10001,
       "EcForceFlashWithPercentage (EC size not whole blocks)",
       "Error: the EC image (0x10001 bytes) is not a whole number of 64 KiB blocks\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    g_sFunctionalSwitch.OLMICVersion = 0x1800;  // the shell flashes would ask 21h
    Use(5);
    AllocateEcBuffer();
    if (c.ecOnly) {
      SetInputFile(EcImage(c.size));
      g_sFunctionalSwitch.UpdateEc = 1;
      g_sFunctionalSwitch.UpdateEcWithPercentage = 1;
    } else {
      m_dwEcImageSize = c.size;  // the bytes held do not matter
    }
    const UINT32 sizeBefore = m_dwEcImageSize;
    Bed().conOut().ClearTranscript();
    EXPECT_FALSE(c.run());
    EXPECT_TRUE(Traced(c.reason)) << Log();
    EXPECT_TRUE(Platform().Calls().empty());
    EXPECT_EQ(Console(), c.console);
    if (c.ecOnly && c.size > k2M) {
      EXPECT_TRUE(EcBufferStale()) << "copied before the size check";
      EXPECT_EQ(m_dwEcImageSize, sizeBefore);
    }
  }
}

TEST_F(EcUpdateTest, EcOnlyFlashWithoutBuffers) {
  Use(1);
  g_sFunctionalSwitch.UpdateEc = 1;
  SetInputFile(EcImage(0x20000));
  EXPECT_FALSE(EcForceFlash());  // no m_pbyEcImage
  EXPECT_TRUE(Traced("EcForceFlash (No EC buffer)")) << Log();
  AllocateEcBuffer();
  m_pbyRunInputData = nullptr;
  EXPECT_FALSE(EcForceFlash());
  EXPECT_TRUE(EcBufferStale());
  EXPECT_TRUE(Platform().Calls().empty());
}

// ---------------------------------------------------------------------------
// The sample EC image, alone and split off the EC-prefixed sample by the
// ROM file check, onto the plain sample platform's 128 KiB EC part.
TEST_F(EcUpdateTest, SampleEcImagesFlashOntoThePlainPlatform) {
  const samples::Bytes ec = samples::MakeEcImage();
  struct Case {
    const char* name;
    bool ecOnly;
    BOOLEAN (*run)();
    size_t keys;
  };
  const Case cases[] = {
      {"EC-only file in one call", true, EcForceFlash, 1},
      {"EC-only file in blocks", true, EcForceFlashWithPercentage, 2},
      {"EC part of the prefixed file, one call", false, EcForceFlash, 1},
      {"EC part of the prefixed file, in blocks", false, FlashEc, 2},
  };
  const samples::Bytes prefixed = samples::MakeEcPrefixedBios(ec, samples::MakeBiosImage());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    UsePlatform(sim::vfw::LoadPlatformFile(FLASH_SOURCE_DIR "/sim/platforms/plain.json"));
    AllocateEcBuffer();
    if (c.ecOnly) {
      SetInputFile(ec);
      g_sFunctionalSwitch.UpdateEc = 1;
      g_sFunctionalSwitch.UpdateEcWithPercentage = 1;
    } else {
      // The ROM file check splits the EC part off the prefixed file.
      ASSERT_EQ(AllocateNewBiosImageBuffer(), EFI_SUCCESS);
      SetInputFile(prefixed);
      g_sFunctionalSwitch.UpdateEcWithBios = 1;
      ASSERT_TRUE(NewROMFileCheck(UINT32(samples::kBiosSize), UINT32(prefixed.size()))) << Log();
      ASSERT_EQ(m_dwEcImageSize, ec.size());
    }
    Keys(c.keys);
    ASSERT_TRUE(c.run()) << Log();
    EXPECT_EQ(Platform().EcRom(), ec);
    EXPECT_EQ(Platform().EcUpdatesCompleted(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Slot 10: the part size for the core's own EC container. The core is
// built without an EC area, so its container is empty and holds no size
// of the table; a DataSize the area cannot hold is never asked about.
TEST_F(EcUpdateTest, Slot10SizesTheCarriedEcImage) {
  Use(1);
  ASSERT_EQ(g_sFlashCoreProtocol.GetEcSizeIndex, &GetEcSizeIndex);
  UINTN value = 77;
  EXPECT_FALSE(g_sFlashCoreProtocol.GetEcSizeIndex(&value));
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(Console(), "Error - EC File size error (0x0)\r\n");
  EXPECT_TRUE(Platform().Calls().empty());

  const UINT32 saved = g_sEcImageContainer.DataSize;
  g_sEcImageContainer.DataSize = 0x10000;
  EXPECT_FALSE(g_sFlashCoreProtocol.GetEcSizeIndex(&value));
  g_sEcImageContainer.DataSize = saved;
  EXPECT_TRUE(Platform().Calls().empty());
  EXPECT_FALSE(g_sFlashCoreProtocol.GetEcSizeIndex(nullptr));
}

}  // namespace
