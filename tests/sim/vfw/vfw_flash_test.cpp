// The virtual platform's flash part on its own: erase blocks, the
// read-modify-write of a write that covers blocks in part, failing blocks,
// the flash descriptor it builds and reads, and the timing arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/vfw/vfw_spi_flash.h"
#include "sim/vfw/vfw_timing.h"
#include "host/samples.h"

namespace {

using sim::vfw::BlockRun;
using sim::vfw::RegionEntry;
using sim::vfw::SpiFlash;

TEST(VfwSpiFlash, BlocksFollowTheRunsAndEndAtFourGiB) {
  SpiFlash flash(0x30000, {{0x1000, 16}, {0x10000, 2}}, 0xFF);
  ASSERT_EQ(flash.Blocks().size(), 18u);
  EXPECT_EQ(flash.Base(), 0xFFFD0000u);
  EXPECT_EQ(flash.Blocks()[15].offset, 0xF000u);
  EXPECT_EQ(flash.Blocks()[16].offset, 0x10000u);
  EXPECT_EQ(flash.Blocks()[16].size, 0x10000u);
  EXPECT_EQ(flash.BlockAt(0x1FFFF), 16u);
  EXPECT_EQ(flash.BlockAt(0x20000), 17u);
  EXPECT_TRUE(flash.IsBlockStart(0x20000));
  EXPECT_FALSE(flash.IsBlockStart(0x20001));
  EXPECT_FALSE(flash.IsBlockStart(0x30000));
}

TEST(VfwSpiFlash, AWriteErasesAndProgramsEveryBlockItTouchesAndKeepsTheRest) {
  SpiFlash flash(0x10000, {{0x1000, 16}}, 0x5A);
  // Three blocks touched: 0x0800 into block 0, all of block 1, 0x10 of block 2.
  const std::vector<uint8_t> data(0x1810, 0x11);
  flash.Write(0x800, data.data(), static_cast<uint32_t>(data.size()));
  const std::vector<uint8_t>& rom = flash.Bytes();
  EXPECT_EQ(rom[0x7FF], 0x5A);
  EXPECT_EQ(rom[0x800], 0x11);
  EXPECT_EQ(rom[0x200F], 0x11);
  EXPECT_EQ(rom[0x2010], 0x5A);
  EXPECT_EQ(rom[0x2FFF], 0x5A);
  EXPECT_EQ(rom[0x3000], 0x5A);
  EXPECT_EQ(flash.Counters().erases, 3u);
  EXPECT_EQ(flash.Counters().programmedBytes, 0x3000u);
  EXPECT_EQ(flash.Counters().readBytes, 0x2000u);  // blocks 0 and 2 only in part
  EXPECT_EQ(flash.EraseCount(0), 1u);
  EXPECT_EQ(flash.EraseCount(1), 1u);
  EXPECT_EQ(flash.EraseCount(3), 0u);

  uint8_t out[4];
  flash.Read(0x7FE, out, 4);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[2], 0x11);
  EXPECT_EQ(flash.Counters().readBytes, 0x2004u);
  flash.ResetCounters();
  EXPECT_EQ(flash.Counters().erases, 0u);
  EXPECT_EQ(flash.EraseCount(0), 1u) << "wear is not reset with the work counters";
}

TEST(VfwSpiFlash, AFailingBlockReadsErasedAfterAWrite) {
  SpiFlash flash(0x3000, {{0x1000, 3}}, 0x00);
  flash.SetFailing(1, true);
  const std::vector<uint8_t> data(0x3000, 0x42);
  flash.Write(0, data.data(), 0x3000);
  EXPECT_EQ(flash.Bytes()[0x0FFF], 0x42);
  EXPECT_EQ(flash.Bytes()[0x1000], 0xFF);
  EXPECT_EQ(flash.Bytes()[0x1FFF], 0xFF);
  EXPECT_EQ(flash.Bytes()[0x2000], 0x42);
}

TEST(VfwDescriptor, BuiltRegionsParseBackWithTheirAccess) {
  const std::vector<RegionEntry> regions = {
      {0, 0x0, 0x1000, 0}, {2, 0x1000, 0x2FF000, 0}, {1, 0x300000, 0x500000, 1}};
  const std::vector<uint8_t> d = sim::vfw::BuildFlashDescriptor(regions);
  ASSERT_EQ(d.size(), sim::vfw::kDescriptorSize);
  const std::vector<RegionEntry> parsed = sim::vfw::ParseFlashDescriptor(d.data(), d.size());
  ASSERT_EQ(parsed.size(), 3u);  // GbE and Platform Data are marked unused
  const RegionEntry expected[] = {
      {0, 0x0, 0x1000, 0}, {1, 0x300000, 0x500000, 1}, {2, 0x1000, 0x2FF000, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed[i].type, expected[i].type);
    EXPECT_EQ(parsed[i].offset, expected[i].offset);
    EXPECT_EQ(parsed[i].size, expected[i].size);
    EXPECT_EQ(parsed[i].access, expected[i].access);
  }
}

// The sample BIOS carries a descriptor of the older layout (20 MHz read
// clock), whose BIOS master keeps write access in bits 24-31: the BIOS
// region is writable, descriptor and ME are not. Read with the newer bit
// positions, the BIOS region would count as read-only.
TEST(VfwDescriptor, OlderLayoutReadsWriteAccessFromItsOwnBits) {
  const std::vector<uint8_t> bios = samples::MakeBiosImage();
  const std::vector<RegionEntry> parsed =
      sim::vfw::ParseFlashDescriptor(bios.data(), sim::vfw::kDescriptorSize);
  struct Want {
    uint8_t type;
    uint8_t access;
  };
  const Want want[] = {{0, 0}, {1, 1}, {2, 0}};
  for (const Want& w : want) {
    SCOPED_TRACE(int{w.type});
    const auto it = std::find_if(parsed.begin(), parsed.end(),
                                 [&](const RegionEntry& e) { return e.type == w.type; });
    ASSERT_NE(it, parsed.end());
    EXPECT_EQ(it->access, w.access);
  }
}

TEST(VfwDescriptor, ImagesWithoutADescriptorOrMasterSection) {
  std::vector<uint8_t> d = sim::vfw::BuildFlashDescriptor({{1, 0x10000, 0x10000, 0}});
  // Damaged signature: no regions at all.
  std::vector<uint8_t> broken = d;
  broken[0x10] ^= 1;
  EXPECT_TRUE(sim::vfw::ParseFlashDescriptor(broken.data(), broken.size()).empty());
  // Too short to hold the maps.
  EXPECT_TRUE(sim::vfw::ParseFlashDescriptor(d.data(), 0x18).empty());
  EXPECT_TRUE(sim::vfw::ParseFlashDescriptor(nullptr, 0x1000).empty());
  // No master section (FMBA 0): every region counts as writable.
  d[0x18] = 0;
  const std::vector<RegionEntry> parsed = sim::vfw::ParseFlashDescriptor(d.data(), d.size());
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].access, 1);
  // Regions at the very end of the bytes: the four that fit are read (all
  // marked unused here), the fifth would lie past the end and is not (the
  // vector's end is guarded by AddressSanitizer).
  d[0x16] = 0xFF;  // region base 0FF0h
  for (size_t at = 0xFF0; at < 0x1000; at += 4) {
    d[at] = 0xFF;
    d[at + 1] = 0x7F;
    d[at + 2] = 0;
    d[at + 3] = 0;
  }
  EXPECT_TRUE(sim::vfw::ParseFlashDescriptor(d.data(), d.size()).empty());
  d[0xFFC] = 0;  // region 3 now: base 0, limit 0, one 4 KiB unit
  d[0xFFD] = 0;
  const std::vector<RegionEntry> last = sim::vfw::ParseFlashDescriptor(d.data(), d.size());
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].type, 3);
  EXPECT_EQ(last[0].size, 0x1000u);
}

TEST(VfwTiming, TheEstimateAddsCallsErasesProgramsAndReads) {
  sim::vfw::SpiTiming timing;
  timing.eraseMicrosecondsPerBlock = 45000;
  timing.programBytesPerSecond = 400000;
  timing.readBytesPerSecond = 5000000;
  timing.callOverheadMicroseconds = 20;
  sim::vfw::FlashCounters work;
  work.erases = 3;
  work.programmedBytes = 0x3000;  // 12288 bytes: 30720 us
  work.readBytes = 3;             // 0.6 us, rounded up to 1
  const sim::vfw::TimingEstimate e = sim::vfw::Estimate(timing, 4, work);
  EXPECT_EQ(e.callMicroseconds, 80u);
  EXPECT_EQ(e.eraseMicroseconds, 135000u);
  EXPECT_EQ(e.programMicroseconds, 30720u);
  EXPECT_EQ(e.readMicroseconds, 1u);
  EXPECT_EQ(e.TotalMicroseconds(), 80u + 135000u + 30720u + 1u);
  EXPECT_EQ(sim::vfw::TransferMicroseconds(0, 1), 0u);
  EXPECT_EQ(sim::vfw::TransferMicroseconds(UINT64_MAX, 1), UINT64_MAX);  // saturates
}

}  // namespace
