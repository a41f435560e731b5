// ROM reads and block writes on the virtual platform's flash: the whole-ROM
// read with its progress and ME lock state, one block's compare, write and
// verify with every way it can end, the whole-image write that never
// touches a reserved block and makes the fewest calls its policy allows,
// and the FSA range write.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/progress.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/rom_io.h"
#include "tests/support/smi_test_fixture.h"

namespace {

using sim::vfw::PlatformConfig;

std::vector<UINTN> g_progress;

VOID EFIAPI RecordProgress(UINTN Percent) {
  g_progress.push_back(Percent);
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return v;
}

class RomIoTest : public smitest::SmiTest {
 protected:
  void SetUp() override {
    SmiTest::SetUp();
    g_progress.clear();
    m_pfnProgress = RecordProgress;
  }
  void TearDown() override {
    m_pfnProgress = nullptr;
    SmiTest::TearDown();
  }
  // A ROM of `blocks` blocks of `blockSize` bytes, its content a pattern,
  // with the table built by 13h.
  sim::vfw::VirtualPlatform& Rom(uint32_t blocks, uint32_t blockSize,
                                 std::function<void(PlatformConfig&)> adjust = {}) {
    PlatformConfig c;
    c.flash.size = blocks * blockSize;
    c.flash.blockSize = blockSize;
    c.flash.image = Pattern(c.flash.size, 1);
    if (adjust) adjust(c);
    auto& p = UsePlatform(c);
    EXPECT_TRUE(FuncOlmic_13h());
    p.ClearCalls();
    ClearLog();
    return p;
  }
  // Calls of `fn` the platform received, by the address in EDI.
  static std::vector<uint32_t> Addresses(const sim::vfw::VirtualPlatform& p, uint8_t fn) {
    std::vector<uint32_t> out;
    for (const auto& c : p.Calls())
      if (c.function == fn) out.push_back(static_cast<uint32_t>(c.rdi));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Reading.

TEST_F(RomIoTest, TheWholeRomIsReadBlockByBlockWithProgress) {
  auto& platform = Rom(4, 0x200000);
  std::vector<uint8_t> buffer(0x800000, 0);
  ASSERT_TRUE(ReadRomData(buffer.data(), TRUE));
  EXPECT_EQ(buffer, platform.Rom());
  EXPECT_EQ(g_progress, (std::vector<UINTN>{0, 0, 25, 50, 75, 100}));
  EXPECT_EQ(Addresses(platform, 0x14),
            (std::vector<uint32_t>{0xFF800000, 0xFFA00000, 0xFFC00000, 0xFFE00000}));
  for (const auto& c : platform.Calls()) EXPECT_EQ(c.rcx, 0x200000u);
  EXPECT_FALSE(GetMeLockStatus());
  EXPECT_TRUE(LogHas("ME lock status = 0\r\n<=== ReadRomData\n")) << Log();

  // Without progress nothing is reported; reserved rows are read all the same.
  g_progress.clear();
  g_FlashBlockTable[1].Reserved = 1;
  platform.ClearCalls();
  ASSERT_TRUE(ReadRomData(buffer.data(), FALSE));
  EXPECT_TRUE(g_progress.empty());
  EXPECT_EQ(platform.CallCount(0x14), 4u);
}

// On a machine with memory above 4 GiB pool lies there, as in the test
// bed: reads, compares and verifies into pool buffers still work, and the
// firmware is handed nothing at or above 4 GiB.
TEST_F(RomIoTest, WithPoolAbove4GiBReadsComparesAndVerifiesWork) {
  auto& platform = Rom(16, 0x1000);
  g_sFunctionalSwitch.CompareBeforeWrite = 1;
  g_sFunctionalSwitch.VerifyAfterWrite = 1;
  smitest::BedBuffer rom(0x10000);
  ASSERT_GE(reinterpret_cast<uintptr_t>(rom.data()), uint64_t{1} << 32);

  UINT32 size = 0x10000;
  ASSERT_EQ(ReadRomToBuffer(rom.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(rom.bytes(), platform.Rom());

  UINT8* block = nullptr;
  ASSERT_TRUE(FuncOlmic_14h(0xFFFF3000, 0x1000, &block, nullptr));
  EXPECT_GE(reinterpret_cast<uintptr_t>(block), uint64_t{1} << 32) << "the caller's pool";
  EXPECT_TRUE(std::equal(block, block + 0x1000, platform.Rom().begin() + 0x3000));
  gBS->FreePool(block);

  std::vector<uint8_t> image = platform.Rom();
  for (uint32_t b : {1u, 6u, 11u}) image[b * 0x1000 + 5] ^= 0x5A;
  smitest::BedBuffer buffer(image);
  platform.ClearCalls();
  ASSERT_TRUE(UpdateProcEntire(buffer.data()));
  EXPECT_EQ(platform.Rom(), image);
  EXPECT_EQ(platform.CallCount(0x14), 16u + 3u) << "a compare read per block, a verify per write";
  EXPECT_EQ(platform.CallCount(0x15), 3u);
  EXPECT_TRUE(LogHas("<=== FuncOlmic_15h (Verified)\n"));
  EXPECT_TRUE(LogHas("<=== FuncOlmic_15h (same data)\n"));

  EXPECT_TRUE(platform.HighAddresses().empty());
  EXPECT_LT(platform.HighestAddress(), uint64_t{1} << 32);
  EXPECT_GT(platform.HighestAddress(), 0u);
}

TEST_F(RomIoTest, AnMeLockedBlockIsReadOnceAndSetsTheLockState) {
  auto& platform = Rom(16, 0x1000, [](PlatformConfig& c) {
    c.flash.meLockedRanges = {{0x3000, 0x1000}};
  });
  g_sFunctionalSwitch.SMIErrorRetryDelay = 500;
  std::vector<uint8_t> buffer(0x10000, 0);
  const uint64_t start = Now();
  ASSERT_TRUE(ReadRomData(buffer.data(), FALSE));
  EXPECT_EQ(Now() - start, 0u) << "a wait after 2Ah";
  EXPECT_EQ(platform.CallCount(0x14), 16u) << "2Ah was retried";
  EXPECT_TRUE(GetMeLockStatus());
  EXPECT_TRUE(m_bMeLockStatus);
  EXPECT_TRUE(LogHas("Olmic_14h fail. (0x2a)\n"));
  EXPECT_TRUE(LogHas("ME lock status = 1\r\n"));
  // The locked block reads as the firmware answered, the others as the ROM.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 0x3000, buffer.begin() + 0x4000),
            std::vector<uint8_t>(0x1000, 0xFF));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 0x3000, platform.Rom().begin()));
}

TEST_F(RomIoTest, ReadRomToBufferChecksItsArguments) {
  auto& platform = Rom(16, 0x1000);
  std::vector<uint8_t> buffer(0x10000, 0);
  UINT32 size = 0x10000 - 1;
  EXPECT_EQ(ReadRomToBuffer(buffer.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 0xFFFFu);
  EXPECT_TRUE(LogHas("<=== ReadRomToBuffer (Buffer too small)\n"));
  EXPECT_EQ(ReadRomToBuffer(nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(LogHas("<=== ReadRomToBuffer (Buffer for output is NULL)\n"));
  EXPECT_EQ(ReadRomToBuffer(buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.Calls().size(), 0u);

  size = 0x10000;
  EXPECT_EQ(ReadRomToBuffer(buffer.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(buffer, platform.Rom());
  EXPECT_EQ(g_progress.front(), 0u);
  EXPECT_EQ(g_progress.back(), 100u);

  platform.InjectFault(0x14, 0x01, 5);  // the fifth read on fails
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  ClearLog();
  EXPECT_EQ(ReadRomToBuffer(buffer.data(), &size), EFI_UNSUPPORTED);
  EXPECT_TRUE(
      LogHas("Olmic_14h fail. (0x1)\n<=== FuncOlmic_14h (Olmic fail)\n<=== ReadRomData "
             "(FuncOlmic_14h fail)\n<=== ReadRomToBuffer (Read ROM failed)\n"))
      << Log();
}

TEST_F(RomIoTest, AFailedReadLeavesNoBufferAndFreesItsOwn) {
  auto& platform = Rom(16, 0x1000);
  platform.InjectFaultAlways(0x14, 0x06);
  g_sFunctionalSwitch.SMIErrorRetryCount = 3;
  UINT8* out = reinterpret_cast<UINT8*>(uintptr_t{0xDEAD0000});  // not the core's to free
  BOOLEAN locked = TRUE;
  EXPECT_FALSE(FuncOlmic_14h(0xFFFF0000, 0x1000, &out, &locked));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(platform.CallCount(0x14), 4u);
  EXPECT_TRUE(LogHas("Olmic_14h fail. (0x6)\n<=== FuncOlmic_14h (Olmic fail)\n"));

  // No pool for the read: no call at all.
  platform.ClearCalls();
  FailPool();
  EXPECT_FALSE(FuncOlmic_14h(0xFFFF0000, 0x1000, &out, nullptr));
  RestoreAllocations();
  EXPECT_EQ(platform.Calls().size(), 0u);
  EXPECT_TRUE(LogHas("<=== Olmic_14h (Allocate memory failed)\n"));
}

TEST_F(RomIoTest, ATableThatDoesNotCoverTheRomIsRefusedBeforeAnyCall) {
  auto& platform = Rom(16, 0x1000);
  std::vector<uint8_t> image(0x10000, 0);
  g_FlashBlockTable[15].Size = 0x2000;  // runs past the ROM's end
  EXPECT_FALSE(ReadRomData(image.data(), FALSE));
  EXPECT_FALSE(UpdateProcEntire(image.data()));
  g_FlashBlockTable[15].Size = 0;  // and a zero row never ends the walk
  EXPECT_FALSE(ReadRomData(image.data(), FALSE));
  EXPECT_FALSE(UpdateProcEntire(image.data()));
  EXPECT_EQ(platform.Calls().size(), 0u);
  EXPECT_TRUE(LogHas("<=== ReadRomData (Block table does not match the ROM size)\n"));
  EXPECT_TRUE(LogHas("<=== UpdateProcEntire (Block table does not match the ROM size)\n"));
}

// ---------------------------------------------------------------------------
// One block.

TEST_F(RomIoTest, OneBlockEndsAsCompareWriteAndVerifyDecide) {
  constexpr uint32_t kBlock = 0xFFFF4000;  // offset 0x4000
  struct Case {
    const char* name;
    uint8_t compare, verify;
    uint32_t verifyRetries;
    bool sameData;
    std::function<void(PlatformConfig&)> platform;
    std::function<void(sim::vfw::VirtualPlatform&)> faults;
    bool result;
    uint64_t reads, writes;
    const char* reason;  // the last trace line, or "" for none
    bool written;        // the ROM holds the new data afterwards
  };
  const std::vector<Case> cases = {
      {"same data", 1, 1, 3, true, {}, {}, true, 1, 0, "FuncOlmic_15h (same data)", true},
      {"changed, verified", 1, 1, 3, false, {}, {}, true, 2, 1, "FuncOlmic_15h (Verified)", true},
      {"no compare, no verify", 0, 0, 3, false, {}, {}, true, 0, 1, "", true},
      {"29h: not retried, not verified",
       1,
       1,
       3,
       false,
       [](PlatformConfig& c) {
         c.flash.writeProtectedRanges = {{0x4000, 0x1000}};
       },
       {},
       true,
       1,
       1,
       "",
       false},
      {"reads back wrong four times",
       1,
       1,
       3,
       false,
       [](PlatformConfig& c) { c.flash.failingBlocks = {0x4000}; },
       {},
       false,
       1 + 4,
       1,
       "FuncOlmic_15h (Verify error)",
       false},
      {"a retry count of -1 allows no verify read",
       1,
       1,
       0xFFFFFFFF,
       false,
       {},
       {},
       false,
       1,
       1,
       "FuncOlmic_15h (Verify error)",
       true},
      {"compare read fails",
       1,
       1,
       3,
       false,
       {},
       [](sim::vfw::VirtualPlatform& p) { p.InjectFaultAlways(0x14, 0x01); },
       false,
       3,
       0,
       "FuncOlmic_15h (Read error while compare)",
       false},
      {"verify read fails",
       1,
       1,
       3,
       false,
       {},
       [](sim::vfw::VirtualPlatform& p) { p.InjectFault(0x14, 0x01, 2); },
       false,
       1 + 3,
       1,
       "FuncOlmic_15h (Read error while verify)",
       true},
      {"write fails",
       1,
       1,
       3,
       false,
       {},
       [](sim::vfw::VirtualPlatform& p) { p.InjectFaultAlways(0x15, 0x09); },
       false,
       1,
       3,
       "FuncOlmic_15h (Olmic failed)",
       false},
      {"verify succeeds on the third read",
       1,
       1,
       3,
       false,
       {},
       [](sim::vfw::VirtualPlatform& p) { p.InjectFault(0x14, 0x00, 2, 3); },
       true,
       1 + 3,
       1,
       "FuncOlmic_15h (Verified)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitialFunctionalSwitch(TRUE);
    g_sFunctionalSwitch.SMIErrorRetryCount = 2;
    g_sFunctionalSwitch.CompareBeforeWrite = c.compare;
    g_sFunctionalSwitch.VerifyAfterWrite = c.verify;
    g_sFunctionalSwitch.VerifyErrorRetryCount = c.verifyRetries;
    auto& platform = Rom(16, 0x1000, c.platform);
    std::vector<uint8_t> data =
        c.sameData ? platform.RomBytes(0x4000, 0x1000) : Pattern(0x1000, 0x77);
    smitest::BedBuffer buffer(data);
    if (c.faults) c.faults(platform);
    EXPECT_EQ(FuncOlmic_15h(kBlock, buffer.data(), 0x1000), c.result);
    EXPECT_EQ(platform.CallCount(0x14), c.reads);
    EXPECT_EQ(platform.CallCount(0x15), c.writes);
    EXPECT_TRUE(LogHas("Updating Block (0xffff4000)\n"));
    if (*c.reason != 0) {
      EXPECT_TRUE(LogHas(std::string("<=== ") + c.reason + "\n")) << Log();
    }
    EXPECT_EQ(platform.RomBytes(0x4000, 0x1000) == data, c.written);
    for (uint32_t address : Addresses(platform, 0x14)) EXPECT_EQ(address, kBlock);
  }
}

// A read-back that differs is read again, with no new write in between.
TEST_F(RomIoTest, AVerifyMismatchReadsAgainWithoutWriting) {
  int reads = 0;
  firmware.On(0x14, [&](sim::IoTrapFrame& f) {
    ++reads;
    std::memset(smitest::At(f.rsi), reads >= 3 ? 0x42 : 0x00, f.rcx);  // right on read 3
    smitest::SetAl(f, 0);
  });
  firmware.Status(0x15, 0);
  smitest::BedBuffer data(0x1000, 0x42);
  g_sFunctionalSwitch.CompareBeforeWrite = 1;  // read 1: differs
  EXPECT_TRUE(FuncOlmic_15h(0xFFFF0000, data.data(), 0x1000));
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(firmware.Count(0x15), 1u);
}

// ---------------------------------------------------------------------------
// The whole image.

TEST_F(RomIoTest, TheWholeImageSkipsReservedBlocksAndReportsWrittenOnes) {
  auto& platform = Rom(16, 0x1000);
  const std::vector<uint8_t> before = platform.Rom();
  std::vector<uint8_t> image = Pattern(0x10000, 0x33);
  // Block 2 already holds its data; blocks 5, 14 and 15 are reserved.
  std::memcpy(image.data() + 0x2000, before.data() + 0x2000, 0x1000);
  g_FlashBlockTable[5].Reserved = 1;
  g_FlashBlockTable[14].Reserved = 1;
  g_FlashBlockTable[15].Reserved = 1;
  smitest::BedBuffer buffer(image);
  ASSERT_TRUE(UpdateProcEntire(buffer.data()));

  const std::vector<uint8_t>& after = platform.Rom();
  for (uint32_t b = 0; b < 16; ++b) {
    SCOPED_TRACE(b);
    const auto from = [&](const std::vector<uint8_t>& v) {
      return std::vector<uint8_t>(v.begin() + b * 0x1000, v.begin() + (b + 1) * 0x1000);
    };
    const bool reserved = b == 5 || b == 14 || b == 15;
    EXPECT_EQ(from(after), reserved ? from(before) : from(image));
    EXPECT_EQ(platform.EraseCount(b * 0x1000), (reserved || b == 2) ? 0u : 1u);
  }
  for (uint8_t fn : {uint8_t{0x14}, uint8_t{0x15}}) {
    for (uint32_t address : Addresses(platform, fn)) {
      EXPECT_NE(address, 0xFFFF5000u);
      EXPECT_LT(address, 0xFFFFE000u) << "a reserved block was touched";
    }
  }
  // One report per block handed to FuncOlmic_15h, the same-data block too;
  // the last rows are reserved, so the last report stays below 100.
  EXPECT_EQ(g_progress, (std::vector<UINTN>{6, 12, 18, 25, 31, 43, 50, 56, 62, 68, 75, 81, 87}));
  EXPECT_TRUE(
      LogHas("===== Rom Table ===== \n[      0 ] ffff0000:  (  4K )     ....."
             "R.. - ......RR\n\n===== Rom Table ===== \n"))
      << Log();
}

TEST_F(RomIoTest, WritingStopsAtTheFirstFailingBlock) {
  auto& platform = Rom(16, 0x1000);
  const std::vector<uint8_t> before = platform.Rom();
  std::vector<uint8_t> image = Pattern(0x10000, 0x44);
  smitest::BedBuffer buffer(image);
  platform.InjectFault(0x15, 0x0B, 4);  // the fourth write and on
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  EXPECT_FALSE(UpdateProcEntire(buffer.data()));
  EXPECT_TRUE(LogHas("<=== FuncOlmic_15h (Olmic failed)\n<=== UpdateProcEntire (15h fail)\n"));
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x3000, platform.Rom().begin()));
  EXPECT_TRUE(std::equal(before.begin() + 0x3000, before.end(), platform.Rom().begin() + 0x3000));
  EXPECT_EQ(platform.CallCount(0x15), 4u);
  EXPECT_EQ(g_progress, (std::vector<UINTN>{6, 12, 18}));
}

// Compare and verify on: one compare read per block, and one write and one
// verify read per changed block, nothing more.
TEST_F(RomIoTest, TheWholeImageMakesTheFewestCallsItsPolicyAllows) {
  constexpr uint32_t kBlocks = 256;
  auto& platform = Rom(kBlocks, 0x1000);
  std::vector<uint8_t> image = platform.Rom();
  std::vector<uint32_t> changed;
  for (uint32_t b = 3; b < kBlocks; b += 20) {  // 13 blocks, about 5 %
    image[b * 0x1000 + 17] ^= 0xFF;
    changed.push_back(b);
  }
  ResetLogState();  // quiet: thousands of lines otherwise
  smitest::BedBuffer buffer(image);
  ASSERT_TRUE(UpdateProcEntire(buffer.data()));
  EXPECT_EQ(platform.CallCount(0x14), kBlocks + changed.size());
  EXPECT_EQ(platform.CallCount(0x15), changed.size());
  EXPECT_EQ(platform.Calls().size(), kBlocks + 2 * changed.size());
  EXPECT_EQ(platform.Rom(), image);
  std::vector<uint32_t> written;
  for (uint32_t address : Addresses(platform, 0x15))
    written.push_back((address - 0xFFF00000) >> 12);
  EXPECT_EQ(written, changed);
  EXPECT_EQ(g_progress.size(), kBlocks);
  EXPECT_EQ(g_progress.back(), 100u);
}

TEST_F(RomIoTest, NoPoolForTheTableCopyMeansNoWrite) {
  auto& platform = Rom(16, 0x1000);
  std::vector<uint8_t> image(0x10000, 0);
  ResetLogState();
  FailPool();
  EXPECT_FALSE(UpdateProcEntire(image.data()));
  RestoreAllocations();
  EXPECT_EQ(platform.Calls().size(), 0u);
}

// ---------------------------------------------------------------------------
// FSA range.

TEST_F(RomIoTest, TheFsaRangeIsWrittenInChunksExactlyAsRequested) {
  auto& platform = Rom(16, 0x1000);
  const std::vector<uint8_t> before = platform.Rom();
  const std::vector<uint8_t> data = Pattern(0x2800, 0x99);  // 10 KiB: chunks 4, 4 and 2 KiB
  smitest::BedBuffer buffer(data);
  g_sFunctionalSwitch.UpdateAddress = 0xFFFF3000;
  g_sFunctionalSwitch.UpdateSize = 0x2800;
  g_FlashBlockTable[4].Reserved = 1;  // the table is not consulted
  g_sFunctionalSwitch.VerifyAfterWrite = 0;
  ASSERT_TRUE(UpdateProcFsa(buffer.data()));
  EXPECT_EQ(Addresses(platform, 0x15), (std::vector<uint32_t>{0xFFFF3000, 0xFFFF4000, 0xFFFF5000}));
  std::vector<uint64_t> counts;
  for (const auto& c : platform.Calls())
    if (c.function == 0x15) counts.push_back(c.rcx);
  EXPECT_EQ(counts, (std::vector<uint64_t>{0x1000, 0x1000, 0x800}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), platform.Rom().begin() + 0x3000));
  EXPECT_TRUE(std::equal(before.begin() + 0x5800, before.end(), platform.Rom().begin() + 0x5800))
      << "bytes past the range were written";
  EXPECT_EQ(g_progress, (std::vector<UINTN>{40, 80, 100}));

  platform.ClearCalls();
  g_sFunctionalSwitch.UpdateSize = 0;
  EXPECT_TRUE(UpdateProcFsa(nullptr));
  EXPECT_EQ(platform.Calls().size(), 0u);

  g_sFunctionalSwitch.UpdateSize = 0x2800;
  g_sFunctionalSwitch.UpdateAddress = 0xFFFFF000;  // would run past 4 GiB
  EXPECT_FALSE(UpdateProcFsa(buffer.data()));
  EXPECT_EQ(platform.Calls().size(), 0u);
  g_sFunctionalSwitch.UpdateAddress = 0xFFFF3000;
  platform.InjectFault(0x15, 0x02, 2);
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  g_sFunctionalSwitch.CompareBeforeWrite = 0;  // the ROM holds the data by now
  EXPECT_FALSE(UpdateProcFsa(buffer.data()));
  EXPECT_TRUE(LogHas("<=== UpdateProcFsa (15h fail)\n"));
}

}  // namespace
