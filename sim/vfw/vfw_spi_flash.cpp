#include "sim/vfw/vfw_spi_flash.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace sim::vfw {
namespace {

// Offsets of this tree's descriptors: component section at 30h, regions at
// 40h, masters at 80h.
constexpr uint32_t kComponentBase = 0x30;
constexpr uint32_t kRegionBase = 0x40;
constexpr uint32_t kMasterBase = 0x80;
constexpr uint32_t kUnusedRegion = 0x00007FFF;  // base above limit

}  // namespace

SpiFlash::SpiFlash(uint32_t size, const std::vector<BlockRun>& runs, uint8_t fill)
    : bytes_(size, fill) {
  uint32_t offset = 0;
  for (const BlockRun& run : runs) {
    for (uint32_t i = 0; i < run.count && run.size != 0 && offset < size; ++i) {
      blocks_.push_back({offset, run.size});
      offset += run.size;
    }
  }
  eraseCounts_.assign(blocks_.size(), 0);
  failing_.assign(blocks_.size(), false);
}

size_t SpiFlash::BlockAt(uint32_t offset) const {
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                             [](uint32_t o, const Block& b) { return o < b.offset; });
  return it == blocks_.begin() ? 0 : static_cast<size_t>(it - blocks_.begin() - 1);
}

bool SpiFlash::IsBlockStart(uint32_t offset) const {
  if (blocks_.empty() || offset >= Size()) return false;
  return blocks_[BlockAt(offset)].offset == offset;
}

void SpiFlash::SetFailing(size_t block, bool failing) {
  failing_.at(block) = failing;
}

void SpiFlash::Read(uint32_t offset, uint8_t* out, uint32_t length) {
  std::memcpy(out, bytes_.data() + offset, length);
  counters_.readBytes += length;
}

void SpiFlash::Write(uint32_t offset, const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  const uint64_t end = uint64_t{offset} + length;
  for (size_t b = BlockAt(offset); b < blocks_.size() && blocks_[b].offset < end; ++b) {
    if (PowerLost()) return;  // a part without power programs nothing
    const Block& block = blocks_[b];
    const uint64_t blockEnd = uint64_t{block.offset} + block.size;
    const uint32_t from = std::max(offset, block.offset);
    const uint32_t to = static_cast<uint32_t>(std::min(end, blockEnd));
    // Read-modify-write: the bytes of the block outside the range survive.
    std::vector<uint8_t> merged(bytes_.begin() + block.offset, bytes_.begin() + blockEnd);
    if (from != block.offset || to != blockEnd) counters_.readBytes += block.size;
    std::memcpy(merged.data() + (from - block.offset), data + (from - offset), to - from);
    ProgramBlock(b, merged.data());
  }
}

void SpiFlash::ProgramBlock(size_t b, const uint8_t* data) {
  const Block& block = blocks_[b];
  uint8_t* at = bytes_.data() + block.offset;
  std::fill(at, at + block.size, 0xFF);
  ++counters_.erases;
  ++eraseCounts_[b];
  ++blockWrites_;
  const bool torn = cutAtWrite_ != 0 && blockWrites_ == cutAtWrite_;
  const uint32_t programmed = torn ? block.size / 2 : block.size;
  counters_.programmedBytes += programmed;
  if (!failing_[b]) std::copy(data, data + programmed, at);
  if (torn) {
    powerLostAt_ = blockWrites_;
    tornOffset_ = block.offset;
  }
}

std::vector<uint8_t> BuildFlashDescriptor(const std::vector<RegionEntry>& regions) {
  std::vector<uint8_t> d(kDescriptorSize, 0xFF);
  WriteLe32(&d[0x10], kDescriptorSignature);
  // FLMAP0: component base, one component; region base, five regions.
  WriteLe32(&d[0x14], (kComponentBase >> 4) | ((kRegionBase >> 4) << 16) | (4u << 24));
  // FLMAP1: master base, three masters.
  WriteLe32(&d[0x18], (kMasterBase >> 4) | (2u << 8));
  WriteLe32(&d[0x1C], 0);
  for (size_t r = 0; r < kDescriptorRegions; ++r) WriteLe32(&d[kRegionBase + 4 * r], kUnusedRegion);
  uint32_t read = 0, write = 0;
  for (const RegionEntry& region : regions) {
    if (region.type >= kDescriptorRegions || region.size == 0) continue;
    const uint32_t base = region.offset >> 12;
    const uint32_t limit = (region.offset + region.size - 1) >> 12;
    WriteLe32(&d[kRegionBase + 4 * region.type], (base & 0x7FFF) | ((limit & 0x7FFF) << 16));
    if (region.read != 0) read |= 1u << (8 + region.type);
    if (region.access != 0) write |= 1u << (20 + region.type);
  }
  WriteLe32(&d[kMasterBase], read | write);    // FLMSTR1: the BIOS
  WriteLe32(&d[kMasterBase + 4], 0xFFFFFF00);  // FLMSTR2: ME, everything
  WriteLe32(&d[kMasterBase + 8], 0xFFFFFF00);  // FLMSTR3: GbE, everything
  return d;
}

std::vector<RegionEntry> ParseFlashDescriptor(const uint8_t* bytes, size_t length) {
  std::vector<RegionEntry> out;
  if (bytes == nullptr || length < 0x20 || ReadLe32(bytes + 0x10) != kDescriptorSignature)
    return out;
  const uint32_t regionBase = ((ReadLe32(bytes + 0x14) >> 16) & 0xFF) << 4;
  const uint32_t masterBase = (ReadLe32(bytes + 0x18) & 0xFF) << 4;
  bool haveMaster = masterBase != 0 && masterBase + 4 <= length;
  const uint32_t biosMaster = haveMaster ? ReadLe32(bytes + masterBase) : 0;
  // The older descriptor layout, marked by a 20 MHz read clock in FLCOMP
  // (bits 17-19 zero), keeps a master's write access in bits 24-31; the
  // newer one in bits 20-31.
  const uint32_t componentBase = (ReadLe32(bytes + 0x14) & 0xFF) << 4;
  const bool older = componentBase != 0 && componentBase + 4 <= length &&
                     ((ReadLe32(bytes + componentBase) >> 17) & 7) == 0;
  const uint32_t writeShift = older ? 24 : 20;
  const uint32_t readShift = older ? 16 : 8;
  for (uint32_t r = 0; r < kDescriptorRegions; ++r) {
    const size_t at = regionBase + 4 * r;
    if (at + 4 > length) break;
    const uint32_t reg = ReadLe32(bytes + at);
    const uint32_t base = (reg & 0x7FFF) << 12;
    const uint32_t limit = (((reg >> 16) & 0x7FFF) << 12) | 0xFFF;
    if (limit < base) continue;  // unused
    RegionEntry e;
    e.type = static_cast<uint8_t>(r);
    e.offset = base;
    e.size = limit - base + 1;
    e.access = haveMaster ? static_cast<uint8_t>((biosMaster >> (writeShift + r)) & 1) : 1;
    e.read = haveMaster ? static_cast<uint8_t>((biosMaster >> (readShift + r)) & 1) : 1;
    out.push_back(e);
  }
  return out;
}

}  // namespace sim::vfw
