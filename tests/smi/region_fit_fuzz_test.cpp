// Deterministic fuzzing of region fitting: a fixed-seed generator of ROMs
// whose flash descriptor (or, for hostile firmware, whose reported region
// map) holds random regions (overlapping, beyond the ROM, offsets and sizes
// that wrap 32 bits), with random region and EC switches, input sizes near
// the region sizes, EC prefixes and RBU headers. AloneFlashRegionMap, then
// NewROMFileCheck where it asks for one, run on the virtual firmware with
// the image buffers and the input in pool of exactly their sizes, under
// AddressSanitizer. Each call must return one of its results, a placed
// region image must be the input's bytes at a region inside the ROM, no
// block outside that region may stay writable, and no pool may be left.
//
// Built with -DFLASH_LIBFUZZER (and -fsanitize=fuzzer) the file instead
// provides LLVMFuzzerTestOneInput, which takes the ROM, the regions, the
// switches and the input file from the fuzzer's bytes.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/log.h"
#include "core/module_state.h"
#include "console/efi_globals.h"
#include "image/rom_file_check.h"
#include "settings/functional_switch.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "sim/vfw/vfw_spi_flash.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/rom_maps.h"
#include "smi/smi_port.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"

namespace {

using sim::vfw::RegionEntry;

constexpr const char* kLogName = "TarvexFlash.Log";

// One run: the platform, the switches and the input file.
struct FitCase {
  uint32_t romSize = 0x10000;
  bool reportedMap = false;  // regions given to 17h instead of a descriptor
  std::vector<RegionEntry> regions;
  uint8_t bios = 0, gbe = 0, me = 0, desc = 0, pd = 0;
  uint8_t ecWithBios = 0;
  std::vector<uint8_t> file;
};

UINT8* Pool(size_t size, uint8_t fill) {
  VOID* p = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, size, &p))) return nullptr;
  std::memset(p, fill, size);
  return static_cast<UINT8*>(p);
}

// Reads "name - %x" from the log; false when absent.
bool LoggedHex(const std::string& log, const std::string& name, uint32_t* value) {
  const size_t at = log.rfind(name);
  if (at == std::string::npos) return false;
  return std::sscanf(log.c_str() + at + name.size(), "%x", value) == 1;
}

// Runs one case on the test bed; an empty result means every check held.
// *Fit receives AloneFlashRegionMap's result.
std::string RunCase(sim::TestBed& bed, const FitCase& c, INT32* Fit = nullptr) {
  ResetModuleStates();
  static UINT8* newImage = Pool(kNewBiosImageBufferSize, 0xA5);
  static UINT8* ecImage = Pool(kEcImageBufferSize, 0xE5);
  const sim::MemoryStats before = bed.memory().Stats();
  InitialFunctionalSwitch(TRUE);
  SetEnableDbgLog(4);
  std::string error;
  {
    sim::vfw::PlatformConfig config;
    config.flash.size = c.romSize;
    config.flash.blockSize = 0x1000;
    if (c.reportedMap) {
      config.regionMap.current = c.regions;
      config.regionMap.next = c.regions;
    } else {
      // The descriptor as ROM bytes: regions the configuration would refuse
      // (past the ROM's end) are what a damaged ROM may hold.
      config.flash.image.assign(c.romSize, 0xFF);
      const std::vector<uint8_t> descriptor = sim::vfw::BuildFlashDescriptor(c.regions);
      std::memcpy(config.flash.image.data(), descriptor.data(), descriptor.size());
    }
    sim::vfw::VirtualPlatform platform(config);
    platform.Install(bed);
    if (!FindSMICommadPort() || !FuncOlmic_13h()) return "no firmware";
    bed.fs().WriteHostFile(kLogName, "");

    FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
    sw.Bios = c.bios;
    sw.GbE = c.gbe;
    sw.ME = c.me;
    sw.DESC = c.desc;
    sw.PlatformData = c.pd;
    sw.UpdateEcWithBios = c.ecWithBios;
    sw.SMIErrorRetryCount = 0;
    // The image buffers live for the whole run (18 MiB of pool a case
    // would be most of its time); the ROM's part is refilled.
    std::memset(newImage, 0xA5, c.romSize);
    m_pbyNewBiosImage = newImage;
    m_pbyEcImage = ecImage;
    UINT8* input = Pool(c.file.empty() ? 1 : c.file.size(), 0);
    if (!c.file.empty()) std::memcpy(input, c.file.data(), c.file.size());
    m_pbyRunInputData = input;
    m_dwRunInputDataSize = static_cast<UINT32>(c.file.size());

    const INT32 fit = AloneFlashRegionMap(c.romSize, m_dwRunInputDataSize);
    if (Fit != nullptr) *Fit = fit;
    if (fit < -1 || fit > 1) error = "AloneFlashRegionMap gave " + std::to_string(fit);
    if (fit == 0 && error.empty()) {
      const std::string log = bed.fs().ReadHostFile(kLogName);
      uint32_t start = 0, size = 0, from = 0;
      if (!LoggedHex(log, " Region Start Offset - ", &start) ||
          !LoggedHex(log, " Input Image Size - ", &size) ||
          !LoggedHex(log, " Buffer Offset - ", &from)) {
        error = "placement not logged";
      } else if (uint64_t{start} + size > c.romSize || uint64_t{from} + size > c.file.size()) {
        error = "placed outside the ROM or the file";
      } else if (std::memcmp(m_pbyNewBiosImage + start, c.file.data() + from, size) != 0) {
        error = "placed bytes differ from the input";
      } else {
        // The placed region: a selected type at that offset. Every writable
        // block lies inside it.
        const uint8_t switches[kRegionTypes] = {c.desc, c.bios, c.me, c.gbe, c.pd};
        bool inside = false;
        for (UINT8 t = 0; t < kRegionTypes && !inside; ++t) {
          const REGION_RECORD& r = *CurrentRegionRecord(t);
          if (switches[t] == 0 || r.Offset != start || r.Size < size) continue;
          inside = true;
          for (UINT32 i = 0; i < GetBlockCount(); ++i) {
            if (g_FlashBlockTable[i].Reserved != 0) continue;
            const uint64_t offset = g_FlashBlockTable[i].Address - uint64_t{GetRomBase()};
            if (offset < r.Offset || offset >= uint64_t{r.Offset} + r.Size) inside = false;
          }
        }
        if (!inside) error = "blocks outside the placed region stay writable";
      }
    }
    if (fit == 1 && error.empty()) (void)NewROMFileCheck(c.romSize, m_dwRunInputDataSize);
    if (m_dwEcImageSize > kEcImageBufferSize) error = "EC size beyond its buffer";

    m_pbyRunInputData = nullptr;
    m_pbyNewBiosImage = nullptr;
    m_pbyEcImage = nullptr;
    gBS->FreePool(input);
    sim::SetIoHandler(nullptr);
  }
  ResetModuleStates();
  const sim::MemoryStats after = bed.memory().Stats();
  if (error.empty() &&
      (after.livePoolBlocks != before.livePoolBlocks || after.livePages != before.livePages)) {
    error = "pool or pages left allocated";
  }
  return error;
}

// Takes bytes from a buffer as the fuzzer hands them, zero past its end.
class ByteSource {
 public:
  ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> v(data_ + (at_ < size_ ? at_ : size_), data_ + size_);
    at_ = size_;
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

using testfuzz::Rng;

constexpr uint32_t kRomSizes[] = {0x10000, 0x20000, 0x40000, 0x100000};

uint32_t AnySize(Rng& rng, uint32_t romSize) {
  switch (rng.Below(6)) {
    case 0:
      return 0;
    case 1:
      return 0xFFFFFFFFu - rng.Below(0x2000);
    case 2:
      return rng.Below(romSize * 2 + 1);
    default:
      return (rng.Below(romSize / 0x1000) + 1) * 0x1000;
  }
}

// A random case for the GoogleTest run (the fuzzer entry uses CaseFromBytes).
[[maybe_unused]] FitCase RandomCase(Rng& rng) {
  FitCase c;
  c.romSize = kRomSizes[rng.Below(4)];
  c.reportedMap = rng.OneIn(2);
  const uint32_t count = rng.Below(7);
  for (uint32_t i = 0; i < count; ++i) {
    RegionEntry e;
    e.type = static_cast<uint8_t>(rng.OneIn(8) ? rng.Below(256) : rng.Below(5));
    if (c.reportedMap) {
      e.offset = rng.OneIn(4) ? 0xFFFFFFFFu - rng.Below(0x3000) : rng.Below(c.romSize * 2);
      e.size = AnySize(rng, c.romSize);
    } else {
      // What a descriptor can say: 4 KiB units, inside 128 MiB.
      e.offset = rng.Below(c.romSize / 0x1000 * 2) * 0x1000;
      e.size = (rng.Below(c.romSize / 0x1000) + 1) * 0x1000;
    }
    e.access = static_cast<uint8_t>(rng.Below(2));
    c.regions.push_back(e);
  }
  auto flag = [&] { return static_cast<uint8_t>(rng.OneIn(3) ? rng.Below(3) : 0); };
  c.bios = flag();
  c.gbe = flag();
  c.me = flag();
  c.desc = flag();
  c.pd = flag();
  if (c.bios == 0 && c.gbe == 0 && c.me == 0 && c.desc == 0 && c.pd == 0) c.me = 1;
  c.ecWithBios = static_cast<uint8_t>(rng.Below(2));

  // An input near one region's size, plus an EC prefix now and then.
  uint32_t size = rng.Below(c.romSize + 0x2000);
  if (!c.regions.empty() && !rng.OneIn(4)) {
    const RegionEntry& r = c.regions[rng.Below(static_cast<uint32_t>(c.regions.size()))];
    if (r.size <= c.romSize * 2) size = r.size - std::min<uint32_t>(r.size, rng.Below(3) * 0x1000);
    if (rng.OneIn(3)) size += rng.Below(0x4000);
  }
  c.file.resize(size);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = rng.Next();
    std::memcpy(c.file.data() + i, &v, std::min<size_t>(8, size - i));
  }
  if (size >= 8 && rng.OneIn(5)) {
    const uint8_t rbu[] = {0x24, 0x52, 0x42, 0x55};
    std::memcpy(c.file.data(), rbu, 4);
    c.file[4] = static_cast<uint8_t>(rng.Below(256));
  }
  return c;
}

// The same case built from fuzzer bytes.
FitCase CaseFromBytes(const uint8_t* data, size_t size) {
  ByteSource in(data, size);
  FitCase c;
  c.romSize = kRomSizes[in.Byte() % 4];
  c.reportedMap = (in.Byte() & 1) != 0;
  const uint8_t count = in.Byte() % 7;
  for (uint8_t i = 0; i < count; ++i) {
    RegionEntry e;
    e.type = in.Byte() % 6;
    e.offset = in.Word();
    e.size = in.Word();
    e.access = in.Byte() & 1;
    if (!c.reportedMap) {
      e.offset = (e.offset % 0x8000) * 0x1000;
      e.size = (e.size % 0x8000 + 1) * 0x1000;
    }
    c.regions.push_back(e);
  }
  const uint8_t switches = in.Byte();
  c.bios = switches & 1;
  c.gbe = (switches >> 1) & 1;
  c.me = (switches >> 2) & 1;
  c.desc = (switches >> 3) & 1;
  c.pd = (switches >> 4) & 1;
  c.ecWithBios = (switches >> 5) & 1;
  // The fitting compares sizes exactly, which a fuzzer's short inputs never
  // reach: the next byte may stretch the file to the ROM's size, a region's
  // size or the ROM's size plus an EC prefix, repeating the rest of the bytes.
  const uint8_t shape = in.Byte();
  const uint8_t pick = in.Byte();
  c.file = in.Rest();
  uint32_t stretch = 0;
  switch (shape % 4) {
    case 1:
      stretch = c.romSize;
      break;
    case 2:
      if (!c.regions.empty() && c.regions[pick % c.regions.size()].size <= c.romSize * 2)
        stretch = c.regions[pick % c.regions.size()].size;
      break;
    case 3:
      stretch = c.romSize + pick * 0x100u;
      break;
    default:
      break;
  }
  if (stretch != 0) {
    const size_t given = c.file.size();
    c.file.resize(stretch, 0);
    for (size_t i = given; given != 0 && i < stretch; ++i) c.file[i] = c.file[i % given];
  }
  return c;
}

using testfuzz::SharedBed;

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("region fitting", RunCase(SharedBed(), CaseFromBytes(data, size)));
}

#else

TEST(RegionFitFuzzTest, RandomDescriptorsAndRegionMapsStayInsideTheirBuffers) {
  sim::TestBed& bed = SharedBed();
  Rng rng(0x5EED0917);
  bool seen[3] = {false, false, false};  // results -1, 0 and 1
  for (int i = 0; i < 400; ++i) {
    INT32 fit = -2;
    const std::string error = RunCase(bed, RandomCase(rng), &fit);
    ASSERT_TRUE(error.empty()) << "case " << i << ": " << error;
    if (fit >= -1 && fit <= 1) seen[fit + 1] = true;
  }
  // The generator reaches refusal, placement and the full-image path.
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

TEST(RegionFitFuzzTest, FuzzerBytesBuildCasesTheSameWay) {
  sim::TestBed& bed = SharedBed();
  Rng rng(0xB17E5);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> bytes(rng.Below(0x3000));
    for (auto& b : bytes) b = static_cast<uint8_t>(rng.Next());
    const std::string error = RunCase(bed, CaseFromBytes(bytes.data(), bytes.size()));
    ASSERT_TRUE(error.empty()) << "case " << i << ": " << error;
  }
}

#endif
