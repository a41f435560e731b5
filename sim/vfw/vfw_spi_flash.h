// The virtual platform's SPI flash part: its bytes, its erase blocks and
// what erasing, programming and reading cost (sim/vfw/vfw_timing.h). Also the
// flash descriptor at the start of an Intel-layout image, which the
// firmware reads for its region map and which a platform can have written
// into a ROM that is otherwise only a fill byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/vfw/vfw_timing.h"

namespace sim::vfw {

// `count` erase blocks of `size` bytes each.
struct BlockRun {
  uint32_t size = 0;
  uint32_t count = 0;
};

// One descriptor region: type 0 DESC, 1 BIOS, 2 ME, 3 GbE, 4 Platform Data
// (other types only in explicit region maps). Offset and size in bytes of
// the ROM; access not 0 means the BIOS master may write the region, read
// not 0 that it may read it.
struct RegionEntry {
  uint8_t type = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t access = 1;
  uint8_t read = 1;
};

class SpiFlash {
 public:
  struct Block {
    uint32_t offset;
    uint32_t size;
  };

  // A part of `size` bytes divided as `runs` say (their sizes must add up
  // to `size`; the platform validation sees to it), every byte `fill`.
  SpiFlash(uint32_t size, const std::vector<BlockRun>& runs, uint8_t fill);

  uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }
  // Physical address of the first byte: the part ends at 4 GiB.
  uint32_t Base() const { return static_cast<uint32_t>(0x100000000ull - bytes_.size()); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // Direct access for setting a platform up; not counted as work.
  std::vector<uint8_t>& MutableBytes() { return bytes_; }

  const std::vector<Block>& Blocks() const { return blocks_; }
  // Index of the block that holds `offset` (offset < Size()).
  size_t BlockAt(uint32_t offset) const;
  bool IsBlockStart(uint32_t offset) const;
  uint64_t EraseCount(size_t block) const { return eraseCounts_.at(block); }

  // A block whose programming has no effect: after a write it reads erased
  // (all FFh) while the write reports success, as a worn-out sector does.
  void SetFailing(size_t block, bool failing);

  // The timed operations. Ranges must lie within the part (callers check).
  void Read(uint32_t offset, uint8_t* out, uint32_t length);
  // Erases and programs every block that [offset, offset + length) touches.
  // A block the range covers only in part is read first and its other bytes
  // are programmed back unchanged.
  void Write(uint32_t offset, const uint8_t* data, uint32_t length);

  const FlashCounters& Counters() const { return counters_; }
  void ResetCounters() { counters_ = {}; }

  // Power cut. Every erase and program of one block is one block write,
  // counted from 1 over the part's life (setup through MutableBytes is not
  // work). Block write `n` is torn: the block is erased and only its lower
  // half programmed, as a cut in the middle of programming leaves it (the
  // upper half reads erased, FFh). Blocks before it in the same write are
  // complete, the ones after it untouched, and no later write changes a byte.
  // 0 switches the cut off.
  void CutPowerAtWrite(uint64_t n) { cutAtWrite_ = n; }
  uint64_t BlockWrites() const { return blockWrites_; }
  // The block write at which the power went, 0 while it is on.
  uint64_t PowerLostAtWrite() const { return powerLostAt_; }
  bool PowerLost() const { return powerLostAt_ != 0; }
  // The offset of the block the cut left half programmed, while the power is off.
  std::optional<uint32_t> TornBlockOffset() const { return tornOffset_; }

 private:
  // Erases block `b` and programs `data` (the block's size) into it, or
  // tears it when this is the write the power goes at.
  void ProgramBlock(size_t b, const uint8_t* data);

  std::vector<uint8_t> bytes_;
  std::vector<Block> blocks_;
  std::vector<uint64_t> eraseCounts_;
  std::vector<bool> failing_;
  FlashCounters counters_;
  uint64_t blockWrites_ = 0;
  uint64_t cutAtWrite_ = 0;
  uint64_t powerLostAt_ = 0;
  std::optional<uint32_t> tornOffset_;
};

// Flash descriptor of an Intel-layout image: signature 0FF0A55Ah at offset
// 10h, the region base address in FLMAP0, the master base in FLMAP1, one
// FLREG per region (base and limit in 4 KiB units) and the BIOS master's
// access word FLMSTR1 (write access to region r in bit 20 + r).
constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;
constexpr size_t kDescriptorSize = 0x1000;
constexpr size_t kDescriptorRegions = 5;

// 4 KiB with a descriptor for `regions` (types 0 to 4, offsets and sizes in
// whole 4 KiB units), the rest FFh. Absent regions are marked unused.
std::vector<uint8_t> BuildFlashDescriptor(const std::vector<RegionEntry>& regions);
// The regions of a descriptor in type order, absent ones left out; empty
// when `length` bytes hold no descriptor. Without a master section every
// region counts as readable and writable.
std::vector<RegionEntry> ParseFlashDescriptor(const uint8_t* bytes, size_t length);

}  // namespace sim::vfw
