// Fuzzing of PFAT update files: recognition (IsPfatImage), the block plan
// (GetPfatBlockTbl) and the run that reads the file's tables and sends its
// blocks (RunPfatFlash), on a virtual platform with a 256 KiB ROM whose
// BIOS region starts at 64 KiB and holds one reserved block, with files in
// heap buffers of exactly their size, under AddressSanitizer.
//
// Each answer is compared with a model of the format: the first "$PFATHDR"
// and "$PFATCER", the byte sum, the geometry a run must refuse (tables or
// blocks past the file, no blocks, blocks of 0 bytes, more than 256 blocks,
// a packet over 4 GiB, blocks past the ROM). A plan lies inside the ROM,
// block after block from the BIOS region, and marks exactly the blocks that
// meet a reserved row. After a run, nothing outside the unprotected planned
// blocks has changed; a run of the firmware's geometry leaves each of them
// holding its data block, any other run fails and leaves the ROM alone.
//
// An input is the file. Built with -DFLASH_LIBFUZZER the file provides
// LLVMFuzzerTestOneInput; otherwise a fixed-seed run, the seed corpus and
// the edge cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#include "tests/support/pfat_file.h"
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "flash/pfat_flash.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/rom_maps.h"
#include "smi/smi_port.h"
#include "smi/smi_transport.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"

namespace {

using testfuzz::Rng;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRomSize = 0x40000;
constexpr uint32_t kBiosOffset = 0x10000;
constexpr uint32_t kBiosSize = 0x30000;
constexpr uint32_t kReservedOffset = 0x20000;  // one reserved 4 KiB block in the BIOS region
// The firmware's PFAT geometry: small blocks, so that whole files stay small.
constexpr uint32_t kHeaderSize = 0x10;
constexpr uint32_t kBlockSize = 0x100;
constexpr uint32_t kCertificateSize = 0x10;

struct Rig : testfuzz::PlatformRig {
  Bytes rom;  // the ROM before each input
};

Rig& SharedRig() {
  static Rig* rig = [] {
    auto* r = new Rig();
    sim::vfw::PlatformConfig c;
    c.flash.size = kRomSize;
    c.flash.blockSize = 0x1000;
    c.regionMap.current = {{0, 0, 0x1000, 1}, {1, kBiosOffset, kBiosSize, 1}};
    c.regionMap.next = c.regionMap.current;
    sim::vfw::PrivateEntry reserved;
    reserved.where = sim::vfw::RomLocation::Offset(kReservedOffset);
    reserved.size = 0x1000;
    c.maps.privateMap.push_back(reserved);
    c.pfat = sim::vfw::PfatConfig{};
    c.pfat->headerSize = kHeaderSize;
    c.pfat->blockSize = kBlockSize;
    c.pfat->certificateSize = kCertificateSize;
    c.pfat->verifyCertificate = false;
    r->Install(std::move(c));
    for (uint32_t i = 0; i < kRomSize; ++i) r->rom.push_back(static_cast<uint8_t>(i * 13 + 1));
    r->platform->WriteRom(0, r->rom);
    // The maps, the flash block table and the region records, as a flash
    // reads them before a PFAT run.
    if (!FindSMICommadPort() || !FuncOlmic_12h() || !FuncOlmic_13h() ||
        AllocateNewBiosImageBuffer() != EFI_SUCCESS)
      __builtin_trap();
    std::memset(m_pbyNewBiosImage, 0xFF, 0x1000);
    if (!FuncOlmic_17h()) __builtin_trap();
    ReleaseImageBuffers();
    return r;
  }();
  return *rig;
}

// ---------------------------------------------------------------------------
// The model.

uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

size_t Find(const Bytes& b, const char* text) {
  const auto at = std::search(b.begin(), b.end(), text, text + 8);
  return at == b.end() ? SIZE_MAX : static_cast<size_t>(at - b.begin());
}

struct Geometry {
  uint32_t count = 0, headerSize = 0, blockSize = 0, certificateSize = 0;
};

bool ModelPlanFits(uint64_t count, uint64_t blockSize, const Rig& rig) {
  return rig.platform->RomBase() + uint64_t{kBiosOffset} + count * blockSize <=
         uint64_t{rig.platform->RomBase()} + kRomSize;
}

// Whether a run must refuse the file before it sends anything.
bool ModelRefuses(const Bytes& f, size_t header, size_t certificate, Geometry* g, const Rig& rig) {
  if (header + 32 > f.size() || certificate + 32 > f.size()) return true;
  g->count = Le32(f, header + 12);
  g->headerSize = Le32(f, header + 16);
  g->blockSize = Le32(f, header + 20);
  g->certificateSize = Le32(f, certificate + 16);
  const uint64_t n = g->count;
  if (n == 0 || g->blockSize == 0 || n > kPfatMaxBlocks) return true;
  if (header + 32 + n * g->headerSize > f.size() ||
      certificate + 32 + n * g->certificateSize > f.size() || n * g->blockSize > f.size())
    return true;
  if (uint64_t{g->headerSize} + g->blockSize + g->certificateSize > 0xFFFFFFFFull) return true;
  return !ModelPlanFits(n, g->blockSize, rig);
}

// ---------------------------------------------------------------------------
// One file. Returns an empty string or what went wrong.

std::string CheckPlan(uint32_t count, uint32_t blockSize, const Rig& rig,
                      std::vector<bool>* protectedBlocks) {
  PFAT_BLOCK* plan = GetPfatBlockTbl(count, blockSize);
  const bool expected = count != 0 && count <= kPfatMaxBlocks && blockSize != 0 &&
                        ModelPlanFits(count, blockSize, rig);
  if ((plan != nullptr) != expected) return plan ? "a plan the model refuses" : "no plan";
  if (plan == nullptr) return "";
  FLASH_BLOCK* table = CopyBlockTable();
  const uint32_t rows = std::min(GetBlockCount(), kMaxFlashBlocks);
  std::string problem;
  const uint64_t start = uint64_t{rig.platform->RomBase()} + kBiosOffset;
  for (uint32_t j = 0; j < count && problem.empty(); ++j) {
    const uint64_t address = start + uint64_t{j} * blockSize;
    if (plan[j].Address != address || plan[j].Size != blockSize) problem = "a block out of place";
    bool reserved = false;
    for (uint32_t r = 0; r < rows; ++r)
      reserved = reserved || (table[r].Reserved != 0 && table[r].Address < address + blockSize &&
                              address < uint64_t{table[r].Address} + table[r].Size);
    if (problem.empty() && (plan[j].Protected != 0) != reserved)
      problem = "a block's protection differs from the reserved rows";
    protectedBlocks->push_back(plan[j].Protected != 0);
  }
  FreeSmiPool(table);
  FreeSmiPool(plan);
  return problem;
}

std::string CheckFile(const Bytes& file, EFI_STATUS* runStatus = nullptr) {
  Rig& rig = SharedRig();
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[file.empty() ? 1 : file.size()]);
  if (!file.empty()) std::memcpy(buffer.get(), file.data(), file.size());
  const auto size = static_cast<UINT32>(file.size());

  UINT32 header = 0xA5A5A5A5, certificate = 0xA5A5A5A5;
  BOOLEAN valid = 2;
  const INT64 kind = IsPfatImage(buffer.get(), size, &header, &certificate, &valid);
  const size_t modelHeader = Find(file, "$PFATHDR");
  const size_t modelCertificate = Find(file, "$PFATCER");
  const INT64 modelKind = modelHeader == SIZE_MAX ? 0 : (modelCertificate == SIZE_MAX ? -1 : 1);
  if (kind != modelKind) return "IsPfatImage's kind differs from the model";
  if (header != (modelKind == 0 ? 0 : modelHeader)) return "another header offset";
  if (certificate != (modelKind == 1 ? modelCertificate : 0)) return "another certificate offset";
  bool modelValid = false;
  if (modelKind == 1 && modelCertificate + 24 <= file.size()) {
    uint32_t sum = 0;
    for (size_t i = 0; i < file.size(); ++i)
      if (i < modelCertificate + 20 || i >= modelCertificate + 24) sum += file[i];
    modelValid = sum == Le32(file, modelCertificate + 20);
  }
  if (bool(valid) != modelValid) return "the checksum verdict differs from the model";
  if (kind != 1) return "";

  Geometry g;
  const bool refuse = ModelRefuses(file, header, certificate, &g, rig);
  std::vector<bool> protectedBlocks;
  if (header + 32 <= file.size()) {
    const std::string problem = CheckPlan(g.count, g.blockSize, rig, &protectedBlocks);
    if (!problem.empty()) return problem;
  }

  UINT64 error = 0xA5;
  const EFI_STATUS status = RunPfatFlash(buffer.get(), size, header, certificate, 0, &error);
  rig.bed.conOut().ClearTranscript();
  rig.platform->ClearCalls();
  if (runStatus != nullptr) *runStatus = status;
  std::string problem;
  if (std::memcmp(buffer.get(), file.data(), file.size()) != 0) problem = "the file changed";
  const Bytes& rom = rig.platform->Rom();
  if (problem.empty() && refuse) {
    if (status != EFI_VOLUME_CORRUPTED)
      problem = "a file the model refuses was not refused";
    else if (rom != rig.rom)
      problem = "a refused file changed the ROM";
  } else if (problem.empty()) {
    const bool firmwareGeometry = g.headerSize == kHeaderSize && g.blockSize == kBlockSize &&
                                  g.certificateSize == kCertificateSize;
    if (status == EFI_VOLUME_CORRUPTED) problem = "a sound file was refused";
    const bool allProtected =
        std::all_of(protectedBlocks.begin(), protectedBlocks.end(), [](bool p) { return p; });
    if (problem.empty() && firmwareGeometry) {
      if (status != (allProtected ? kPfatNothingWritten : EFI_SUCCESS) || error != 0)
        problem = "a file of the firmware's geometry did not go through";
    } else if (problem.empty() && !allProtected && !EFI_ERROR(status)) {
      problem = "a file the firmware cannot take reported success";
    }
    // Written blocks hold their data, every other byte is as it was.
    Bytes expected = rig.rom;
    if (firmwareGeometry)
      for (uint32_t j = 0; j < g.count; ++j)
        if (!protectedBlocks[j])
          std::memcpy(expected.data() + kBiosOffset + size_t{j} * g.blockSize,
                      file.data() + size_t{j} * g.blockSize, g.blockSize);
    if (problem.empty() && rom != expected) {
      size_t i = 0;
      while (rom[i] == expected[i]) ++i;
      problem = expected[i] != rig.rom[i] ? "a block does not hold its data"
                                          : "a byte outside the written blocks changed";
    }
  }
  if (rom != rig.rom) rig.platform->WriteRom(0, rig.rom);
  return problem;
}

std::string CheckInput(const uint8_t* data, size_t size) {
  return CheckFile(Bytes(data, data + size));
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("pfat", CheckInput(data, size));
}

#else

namespace {

using pfatfile::MakePfatFile;
using pfatfile::PfatLayout;

Bytes RandomFile(Rng& rng) {
  PfatLayout l;
  l.blocks = static_cast<uint32_t>(1 + rng.Below(rng.OneIn(8) ? 300 : 40));
  l.blockSize = rng.OneIn(3) ? static_cast<uint32_t>(1 + rng.Below(0x400)) : kBlockSize;
  l.headerSize = rng.OneIn(4) ? static_cast<uint32_t>(rng.Below(0x40)) : kHeaderSize;
  l.certificateSize = rng.OneIn(4) ? static_cast<uint32_t>(rng.Below(0x40)) : kCertificateSize;
  if (uint64_t{l.blocks} * l.blockSize > 0x40000) l.blocks = 2;
  pfatfile::PfatFile f = MakePfatFile(l);
  if (rng.OneIn(2)) f.SetChecksum();
  Bytes& b = f.bytes;
  switch (rng.Below(8)) {
    case 0:  // a field anywhere in the two fixed parts
      testbytes::Put32(
          b, (rng.OneIn(2) ? f.headerOffset : f.certificateOffset) + 12 + 4 * rng.Below(3),
          rng.OneIn(2) ? static_cast<uint32_t>(rng.Next()) : 0);
      break;
    case 1:  // a cut anywhere
      b.resize(rng.Below(b.size()));
      break;
    case 2:  // the certificate before the header
      std::memcpy(b.data() + rng.Below(f.headerOffset > 8 ? f.headerOffset - 8 : 1), "$PFATCER", 8);
      break;
    case 3:  // no certificate
      b[f.certificateOffset] = '#';
      break;
    default:
      break;
  }
  return b;
}

TEST(PfatFuzzTest, GeneratedFilesMatchTheModel) {
  Rng rng(0x5EEDFA7);
  bool written = false, refused = false, failed = false;
  for (int i = 0; i < 400; ++i) {
    const Bytes file = RandomFile(rng);
    EFI_STATUS status = EFI_NOT_STARTED;  // not a PFAT file
    ASSERT_EQ(CheckFile(file, &status), "") << "case " << i << " (" << file.size() << " bytes)";
    written = written || status == EFI_SUCCESS;
    refused = refused || status == EFI_VOLUME_CORRUPTED;
    failed = failed ||
             (EFI_ERROR(status) && status != EFI_VOLUME_CORRUPTED && status != EFI_NOT_STARTED);
  }
  // The generator reaches whole runs, refusals and the firmware's refusals.
  EXPECT_TRUE(written && refused && failed);
}

TEST(PfatFuzzTest, SeedCorpusMatchesTheModel) {
  const auto files = testfuzz::ReadCorpus("pfat_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckInput(f.bytes.data(), f.bytes.size()), "") << f.name;
}

// Geometries at the limits: the last block ending at the ROM's end or one
// block past it, 256 and 257 blocks, a packet of exactly 4 GiB and one
// byte more, tables ending at the file's end.
TEST(PfatFuzzTest, EdgeGeometriesMatchTheModel) {
  struct Case {
    const char* what;
    uint32_t blocks, blockSize, headerSize, certificateSize;
  };
  const Case cases[] = {
      {"up to the ROM's end", 0x30, 0x1000, kHeaderSize, kCertificateSize},
      {"one block past the ROM's end", 0x31, 0x1000, kHeaderSize, kCertificateSize},
      {"256 blocks", 256, kBlockSize, kHeaderSize, kCertificateSize},
      {"257 blocks", 257, kBlockSize, kHeaderSize, kCertificateSize},
      {"records of 0 bytes", 3, kBlockSize, 0, 0},
      {"covering the reserved block", 0x20, kBlockSize * 8, kHeaderSize, kCertificateSize},
  };
  for (const Case& c : cases) {
    pfatfile::PfatFile f = MakePfatFile({c.blocks, c.blockSize, c.headerSize, c.certificateSize});
    f.SetChecksum();
    EXPECT_EQ(CheckFile(f.bytes), "") << c.what;
  }
  // Sizes whose sums wrap in 32 bits.
  pfatfile::PfatFile f = MakePfatFile({2, kBlockSize, kHeaderSize, kCertificateSize});
  testbytes::Put32(f.bytes, f.headerOffset + 16, 0xFFFFFFF0);
  EXPECT_EQ(CheckFile(f.bytes), "") << "header records wrap";
  testbytes::Put32(f.bytes, f.headerOffset + 16, 0x80000000);
  testbytes::Put32(f.bytes, f.certificateOffset + 16, 0x80000000);
  EXPECT_EQ(CheckFile(f.bytes), "") << "a packet over 4 GiB";
}

}  // namespace

#endif
