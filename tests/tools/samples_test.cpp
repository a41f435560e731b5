// Tests of the generated sample inputs: the BIOS image's flash descriptor,
// regions, BVDT record, firmware volumes and FFS files (read here with a
// walk of the test's own and with the launcher's), the EC image, the
// EC-prefixed file and the RBU image by their layouts, the Platform.ini
// text as the core's INI reader sees it, and the determinism of the
// generator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/volume_walk.h"
#include "image/rbu_image.h"
#include "settings/ini_reader.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/flash_part.h"
#include "tests/support/run_program.h"
#include "tests/support/test_bytes.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/volume_builder.h"
#include "tools/flashpack/flash_layout.h"
#include "host/containers.h"
#include "host/samples.h"
#include "tests/support/temp_dir.h"

namespace {

using samples::Bytes;
namespace fs = std::filesystem;

using testbytes::Get16;
using testbytes::Get32;
using testbytes::Get64;
using testbytes::ReadFile;
using testvolume::kBlankName;
using testvolume::kNvDataFs;

using testbytes::Occurrences;

const Bytes& Bios() {
  static const Bytes image = samples::MakeBiosImage();
  return image;
}

// ---------------------------------------------------------------------------
// The test's own reading of volumes and files.

struct File {
  size_t offset;  // of the header
  size_t size;
  uint8_t type;
  Bytes name;
};
struct Volume {
  size_t offset;
  uint64_t length;
  Bytes fileSystem;
  std::vector<File> files;
};

bool VolumeHeaderAt(const Bytes& b, size_t p) {
  if (p + 72 > b.size() || std::memcmp(b.data() + p + 40, "_FVH", 4) != 0) return false;
  if (Get16(b, p + 48) != 72) return false;
  uint16_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) sum = uint16_t(sum + Get16(b, p + i));
  return sum == 0;
}

// Every volume header at a 16-byte step, and the files of each volume;
// a broken file fails the test.
std::vector<Volume> ReadVolumes(const Bytes& b) {
  std::vector<Volume> volumes;
  for (size_t p = 0; p + 72 <= b.size();) {
    if (!VolumeHeaderAt(b, p)) {
      p += 16;
      continue;
    }
    Volume v{p,
             Get64(b, p + 32),
             Bytes(b.begin() + std::ptrdiff_t(p + 16), b.begin() + std::ptrdiff_t(p + 32)),
             {}};
    EXPECT_GE(v.length, 72u);
    EXPECT_LE(p + v.length, b.size());
    if (v.length < 72 || p + v.length > b.size()) break;
    const size_t end = p + size_t(v.length);
    size_t f = p + 72;
    if (std::memcmp(b.data() + f, "$VSS", 4) != 0) {
      while (f + 24 <= end) {
        if (std::all_of(b.begin() + std::ptrdiff_t(f), b.begin() + std::ptrdiff_t(f + 24),
                        [](uint8_t x) { return x == 0xFF; }))
          break;  // free space
        uint8_t sum = 0;
        for (size_t i = 0; i < 24; ++i)
          if (i != 17 && i != 23) sum = uint8_t(sum + b[f + i]);
        EXPECT_EQ(sum, 0) << "header checksum of the file at " << std::hex << f;
        EXPECT_EQ(b[f + 23], 0xF8) << "state of the file at " << std::hex << f;
        EXPECT_EQ(b[f + 19] & 0x01, 0) << "no large files";
        const size_t size = b[f + 20] | b[f + 21] << 8 | b[f + 22] << 16;
        EXPECT_GE(size, 24u);
        EXPECT_LE(f + size, end) << "file past its volume at " << std::hex << f;
        if (size < 24 || f + size > end) break;
        v.files.push_back(
            {f, size, b[f + 18],
             Bytes(b.begin() + std::ptrdiff_t(f), b.begin() + std::ptrdiff_t(f + 16))});
        f = p + (((f + size - p) + 7) & ~size_t{7});
      }
      // Behind the last file the volume is erased.
      const size_t used = v.files.empty() ? p + 72 : v.files.back().offset + v.files.back().size;
      EXPECT_TRUE(std::all_of(b.begin() + std::ptrdiff_t(used), b.begin() + std::ptrdiff_t(end),
                              [](uint8_t x) { return x == 0xFF; }))
          << "volume at " << std::hex << p;
    }
    volumes.push_back(std::move(v));
    p = end;
  }
  return volumes;
}

// ---------------------------------------------------------------------------
// BIOS image

TEST(SampleBios, FlashDescriptorAndRegionTable) {
  const Bytes& b = Bios();
  ASSERT_EQ(b.size(), 8u << 20);
  EXPECT_EQ(Get32(b, 0x10), 0x0FF0A55Au);
  const uint32_t flmap0 = Get32(b, 0x14);
  const size_t frba = ((flmap0 >> 16) & 0xFF) << 4;
  const uint32_t regions = ((flmap0 >> 24) & 7) + 1;
  const size_t fcba = (flmap0 & 0xFF) << 4;
  ASSERT_GE(regions, 3u);
  ASSERT_LT(frba + 4 * regions, 0x1000u);
  EXPECT_EQ(Get32(b, fcba) & 7, 4u) << "component density: 8 MiB";

  struct Want {
    const char* name;
    uint32_t base, limit;  // limit 0: absent
  };
  const Want wants[] = {{"descriptor", 0x000000, 0x000FFF},
                        {"BIOS", 0x300000, 0x7FFFFF},
                        {"ME", 0x001000, 0x2FFFFF},
                        {"GbE", 0, 0},
                        {"platform data", 0, 0}};
  size_t covered = 0;
  for (uint32_t i = 0; i < regions && i < 5; ++i) {
    SCOPED_TRACE(wants[i].name);
    const uint32_t reg = Get32(b, frba + 4 * i);
    const uint32_t base = (reg & 0x7FFF) << 12;
    const uint32_t limit = ((reg >> 16) & 0x7FFF) << 12 | 0xFFF;
    if (wants[i].limit == 0) {
      EXPECT_GT(base, limit) << "unused region";
      continue;
    }
    EXPECT_EQ(base, wants[i].base);
    EXPECT_EQ(limit, wants[i].limit);
    covered += limit - base + 1;
  }
  EXPECT_EQ(covered, b.size()) << "the regions cover the image without overlap";
}

TEST(SampleBios, BvdtRecordCarriesModelAndVersion) {
  const Bytes& b = Bios();
  const std::vector<size_t> at = Occurrences(b, "$BVDT");
  ASSERT_EQ(at.size(), 1u);
  const size_t o = at[0];
  EXPECT_GE(o, 0x300000u) << "inside the BIOS region";
  EXPECT_EQ(b[o + 13], '$');
  EXPECT_EQ(b[o + 38], '$');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[o + 14])), "TK4N0103");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[o + 39])), "K4N-QEMU-Q35");
  // The version fits the sample's VersionFormat XXXXNNNN: 8 characters,
  // the four compared exactly are digits.
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(std::isdigit(b[o + 14 + i])) << i;
  EXPECT_EQ(b[o + 14 + 8], 0);

  // It lies in a raw file of the main volume.
  bool inFile = false;
  for (const Volume& v : ReadVolumes(b))
    for (const File& f : v.files)
      if (o >= f.offset + 24 && o + 64 <= f.offset + f.size) {
        inFile = true;
        EXPECT_EQ(v.offset, samples::kMainVolume.offset);
        EXPECT_EQ(f.type, 0x01);
      }
  EXPECT_TRUE(inFile);

  const std::optional<flashpack::Bvdt> found = flashpack::FindBvdt(b);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset, o);
}

TEST(SampleBios, FirmwareVolumesAndFiles) {
  const Bytes& b = Bios();
  const std::vector<Volume> volumes = ReadVolumes(b);
  struct Want {
    samples::VolumePlan plan;
    bool nvData;
  };
  const Want wants[] = {{samples::kNvVolume, true},
                        {samples::kMainVolume, false},
                        {samples::kBlankVolume, false},
                        {samples::kBootVolume, false}};
  ASSERT_EQ(volumes.size(), std::size(wants));
  size_t blankFiles = 0;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const Volume& v = volumes[i];
    SCOPED_TRACE(wants[i].plan.name);
    EXPECT_EQ(v.offset, wants[i].plan.offset);
    EXPECT_EQ(v.length, wants[i].plan.length);
    EXPECT_GE(v.offset, 0x300000u) << "inside the BIOS region";
    EXPECT_NE(Get32(b, v.offset + 44) & 0x800, 0u) << "erase polarity 1";
    EXPECT_EQ(std::equal(v.fileSystem.begin(), v.fileSystem.end(), kNvDataFs.begin()),
              wants[i].nvData);
    if (wants[i].nvData) {
      EXPECT_EQ(std::memcmp(&b[v.offset + 72], "$VSS", 4), 0);
      continue;
    }
    EXPECT_GE(v.files.size(), 2u);
    for (const File& f : v.files) {
      if (std::equal(f.name.begin(), f.name.end(), kBlankName.begin())) {
        ++blankFiles;
        EXPECT_EQ(v.offset, samples::kBlankVolume.offset);
      }
    }
  }
  EXPECT_EQ(blankFiles, 1u);
  // The boot volume ends with its top file, whose last bytes are the reset
  // vector.
  const Volume& boot = volumes.back();
  ASSERT_FALSE(boot.files.empty());
  EXPECT_EQ(boot.files.back().offset + boot.files.back().size, boot.offset + boot.length);
  EXPECT_EQ(b[b.size() - 16], 0x90);
  EXPECT_EQ(b[b.size() - 14], 0xE9);
}

// The launcher's own walk finds the blank volume where the generator put it.
TEST(SampleBios, LauncherWalkFindsTheBlankVolume) {
  EXPECT_EQ(std::memcmp(&gBlankVolumeFileGuid, kBlankName.begin(), 16), 0);
  EXPECT_EQ(std::memcmp(&gNvDataVolumeGuid, kNvDataFs.begin(), 16), 0);
  const Bytes& b = Bios();
  UINT32 offset = 0, length = 0;
  ASSERT_TRUE(
      FindVolumeWithFile(b.data(), UINT32(b.size()), &gBlankVolumeFileGuid, &offset, &length));
  EXPECT_EQ(offset, samples::kBlankVolume.offset);
  EXPECT_EQ(length, samples::kBlankVolume.length);
}

TEST(SampleBios, GeneratorMatchesTheLayoutItReports) {
  samples::BiosLayout layout;
  const Bytes b = samples::MakeBiosImage(&layout);
  EXPECT_EQ(std::memcmp(&b[layout.bvdtOffset], "$BVDT$", 6), 0);
  EXPECT_EQ(std::memcmp(&b[layout.blankFileOffset], kBlankName.begin(), 16), 0);
  EXPECT_EQ(b, Bios());
}

// ---------------------------------------------------------------------------
// EC image, EC-prefixed BIOS file and RBU image

// The EC image fits the sample platforms' EC part: a size of the EC size
// table (64 KiB << 1) and exactly the part of plain.json.
TEST(SampleEc, ImageHasASizeOfTheTableAndFitsThePlainPlatform) {
  const Bytes ec = samples::MakeEcImage();
  ASSERT_EQ(ec.size(), 0x20000u);
  EXPECT_EQ(SizeToSizeIndex(UINT32(ec.size())), 1);
  EXPECT_EQ(std::string(ec.begin(), ec.begin() + 21), "K4N-QEMU-Q35 EC 01.02");
  const sim::vfw::VirtualPlatform plain =
      sim::vfw::VirtualPlatform::FromFile(FLASH_SOURCE_DIR "/sim/platforms/plain.json");
  EXPECT_EQ(plain.EcRom().size(), ec.size());
}

// ROM size plus EC size bytes: the EC image first, the whole BIOS image
// directly behind it.
TEST(SampleEc, PrefixedFileIsTheEcImageThenTheBios) {
  const Bytes ec = samples::MakeEcImage();
  const Bytes file = samples::MakeEcPrefixedBios(ec, Bios());
  ASSERT_EQ(file.size(), samples::kBiosSize + ec.size());
  EXPECT_TRUE(std::equal(ec.begin(), ec.end(), file.begin()));
  EXPECT_TRUE(std::equal(Bios().begin(), Bios().end(), file.begin() + long(ec.size())));
}

// The checksum's known answers: the complements of the usual CRC-32 check
// values.
TEST(SampleRbu, ChecksumIsTheComplementedCrc32) {
  struct Case {
    std::string text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"abc", 0xCADBBE3D},
      {"123456789", ~0xCBF43926u},
      {"", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(samples::RbuChecksum(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
              c.crc);
  }
}

// The RBU image read by its layout: header, BIS header, the BIOS image as
// data, and the two checksums right behind a data length of whole 512 KiB
// blocks, which ends the file.
TEST(SampleRbu, LayoutAndChecksums) {
  const Bytes r = samples::MakeRbuImage(Bios());
  ASSERT_GE(r.size(), 16u);
  EXPECT_EQ(Get32(r, 0), 0x55425224u) << "$RBU";
  const size_t h = r[4];
  ASSERT_EQ(h, 16u);
  EXPECT_EQ(Get32(r, h), 0x53494224u) << "$BIS";
  const size_t d = h + Get16(r, h + 4);
  ASSERT_EQ(d, 16u + 0x20);
  const size_t l = r.size() - d - 8;
  ASSERT_EQ(l, samples::kBiosSize);
  EXPECT_EQ(l % 0x80000, 0u) << "no trimming";
  EXPECT_TRUE(std::equal(Bios().begin(), Bios().end(), r.begin() + long(d)));
  EXPECT_EQ(Get32(r, d + l), samples::RbuChecksum(r.data() + h, d + l - h)) << "BIOS checksum";
  EXPECT_EQ(Get32(r, d + l + 4), samples::RbuChecksum(r.data(), d + l + 4)) << "image checksum";
  EXPECT_THROW(samples::MakeRbuImage(Bytes(0x80001, 0)), std::invalid_argument);
}

// The core's RBU module accepts the sample, finds its BIOS data where the
// generator put it and computes the same checksums; a changed data byte
// or BiosCrc is refused.
class SampleRbuOnTheCore : public TestBedTest {};

TEST_F(SampleRbuOnTheCore, PassesVerificationAndLocatesTheData) {
  Bytes r = samples::MakeRbuImage(Bios());
  const UINT32 size = UINT32(r.size());
  UINT32 offset = 0, length = 0;
  ASSERT_TRUE(GetRbuImageInfo(r.data(), size, &offset, &length));
  EXPECT_EQ(offset, 0x30u);
  EXPECT_EQ(length, samples::kBiosSize);
  EXPECT_FALSE(IsRbuImageTrimmed());
  UINT32 crc = 0;
  ASSERT_TRUE(RbuCrc32(r.data(), size - 4, &crc));
  EXPECT_EQ(crc, samples::RbuChecksum(r.data(), size - 4));
  EXPECT_TRUE(VerifyRbuImage(r.data(), size));

  struct Case {
    const char* name;
    size_t at;
  };
  const Case cases[] = {{"a data byte", 0x30 + 0x12345}, {"the BIOS checksum", size - 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = r;
    changed[c.at] ^= 0x01;
    EXPECT_FALSE(VerifyRbuImage(changed.data(), size));
  }
  ResetRbuImageState();
}

// ---------------------------------------------------------------------------
// Packaging and determinism

TEST(Samples, PayloadsCarryNoTagOrMarker) {
  for (const samples::SampleFile& f : samples::MakeSamples()) {
    SCOPED_TRACE(f.name);
    EXPECT_NO_THROW(flashpack::CheckPayloadClean(f.data, f.name));
  }
}

TEST(Samples, SameBytesOnEveryRun) {
  const auto first = samples::MakeSamples();
  const auto second = samples::MakeSamples();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(first[i].data, second[i].data) << first[i].name;
}

// The generator program writes exactly these files, twice the same.
TEST(Samples, GeneratorProgramWritesTheSamples) {
  const std::string tool = FLASH_BUILD_DIR "/mksamples";
  ASSERT_TRUE(fs::exists(tool)) << tool << " is not built";
  const testfs::TempDir tmp("samples_test");
  const fs::path& dir = tmp.Path();
  for (const char* sub : {"a", "b"}) {
    const std::string command = tool + " " + (dir / sub).string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  for (const samples::SampleFile& f : samples::MakeSamples()) {
    for (const char* sub : {"a", "b"}) {
      EXPECT_EQ(ReadFile(dir / sub / f.name), f.data) << sub << "/" << f.name;
    }
  }
  EXPECT_NE(std::system((tool + " 2> /dev/null").c_str()), 0) << "no directory: usage error";
}

// The ME region as firmware tools read it: the partition table's header
// and entries fully written (an erased flags byte marks an entry invalid),
// a header checksum of 0, and the code partition opening with a manifest
// whose "$MN2" tag is followed by the firmware version.
TEST(SampleBios, MeRegionHasAValidTableAndAManifest) {
  const Bytes& b = Bios();
  const size_t me = 0x1000;
  ASSERT_EQ(std::memcmp(b.data() + me + 0x10, "$FPT", 4), 0);
  const uint32_t entries = Get32(b, me + 0x14);
  ASSERT_EQ(entries, 2u);
  uint8_t sum = 0;
  for (size_t i = 0; i < 0x30; ++i) sum = uint8_t(sum + b[me + i]);
  EXPECT_EQ(sum, 0) << "header checksum";
  for (size_t e = 0; e < entries; ++e) {
    const size_t at = me + 0x30 + 0x20 * e;
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(b.data() + at), 4));
    EXPECT_EQ(b[at + 31], 0) << "entry marked valid";
    EXPECT_EQ(Get32(b, at + 28) & 0x7F, 0u) << "code partition";
    const uint32_t offset = Get32(b, at + 8), length = Get32(b, at + 12);
    EXPECT_LE(uint64_t(offset) + length, 0x2FF000u) << "partition inside the region";
  }
  const size_t ftpr = me + Get32(b, me + 0x30 + 8);
  EXPECT_EQ(std::memcmp(b.data() + ftpr + 0x1C, "$MN2", 4), 0);
  EXPECT_EQ(Get32(b, ftpr + 0x10), 0x8086u) << "vendor";
  EXPECT_NE(Get16(b, ftpr + 0x24), 0) << "major version";
}

// ---------------------------------------------------------------------------
// Firmware tools written by others read the sample image: UEFIExtract
// (uefitool-cli) and ifdtool (coreboot-utils). Skipped when not installed.

// The program's path, or "" when it is not installed.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs = {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    for (size_t from = 0, to; from <= p.size(); from = to + 1) {
      to = p.find(':', from);
      if (to == std::string::npos) to = p.size();
      if (to > from) dirs.push_back(p.substr(from, to - from));
    }
  }
  for (const std::string& d : dirs)
    if (::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return "";
}

class OutsideTool : public ::testing::Test {
 protected:
  void SetUp() override { tmp.Write("BIOS.bin", Bios()); }
  testfs::TempDir tmp{"samples_outside"};
  const fs::path& dir = tmp.Path();
};

// The report's rows: "Type | Subtype | Base | Size | CRC32 | Name", trimmed.
struct ReportRow {
  std::string type, subtype;
  size_t base, size;
  std::string name;
};
std::vector<ReportRow> ReadReport(const std::string& text) {
  auto trim = [](std::string s) {
    const size_t a = s.find_first_not_of(' ');
    const size_t b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  std::vector<ReportRow> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    for (size_t from = 0, to; from <= line.size(); from = to + 1) {
      to = line.find('|', from);
      if (to == std::string::npos) to = line.size();
      cells.push_back(trim(line.substr(from, to - from)));
    }
    if (cells.size() < 6) continue;
    std::string name = cells[5];
    name.erase(0, name.find_first_not_of("- "));
    rows.push_back({cells[0], cells[1], std::stoul(cells[2], nullptr, 16),
                    std::stoul(cells[3], nullptr, 16), name});
  }
  return rows;
}

TEST_F(OutsideTool, UefiExtractParsesTheWholeImageWithoutComplaint) {
  const std::string tool = FindProgram("UEFIExtract");
  if (tool.empty()) GTEST_SKIP() << "UEFIExtract (uefitool-cli) is not installed";
  const testprogram::ProgramResult run =
      testprogram::RunProgram({tool, "BIOS.bin", "report"}, {dir, true});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "") << "every message of the parser is a complaint";
  const Bytes report = ReadFile(dir / "BIOS.bin.report.txt");
  const std::vector<ReportRow> rows = ReadReport(std::string(report.begin(), report.end()));
  auto has = [&](const std::string& type, const std::string& subtype, size_t base, size_t size,
                 const std::string& name) {
    for (const ReportRow& r : rows)
      if (r.type == type && r.subtype == subtype && r.base == base && r.size == size &&
          r.name.find(name) != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(has("Image", "Intel", 0, samples::kBiosSize, "Intel image"));
  EXPECT_TRUE(has("Region", "Descriptor", 0, 0x1000, "Descriptor region"));
  EXPECT_TRUE(has("Region", "ME", 0x1000, 0x2FF000, "ME region"));
  EXPECT_TRUE(has("Region", "BIOS", 0x300000, 0x500000, "BIOS region"));
  for (const char* entry : {"FTPR", "NFTP"}) {
    bool valid = false;
    for (const ReportRow& r : rows)
      if (r.type == "FPT entry" && r.name == entry) valid = r.subtype == "Valid";
    EXPECT_TRUE(valid) << entry;
  }
  EXPECT_TRUE(has("Volume", "NVRAM", samples::kNvVolume.offset, samples::kNvVolume.length,
                  "FFF12B8D-7696-4C8B-A985-2747075B4F50"));
  for (const samples::VolumePlan& v :
       {samples::kMainVolume, samples::kBlankVolume, samples::kBootVolume})
    EXPECT_TRUE(has("Volume", "FFSv2", v.offset, v.length, "8C8CE578-8A3D-4F1C-9935-896185C32DD3"))
        << v.name;
  samples::BiosLayout layout;
  samples::MakeBiosImage(&layout);
  EXPECT_TRUE(has("File", "Freeform", layout.blankFileOffset, 0x1001C,
                  "171F3C16-F178-4B6B-11D6-7E2F17C09A10"));
  EXPECT_TRUE(
      has("File", "Raw", layout.bvdtOffset - 24, 0x118, "6A3E4C10-92D5-4F7B-8C21-5B0D9E7A4302"));
  EXPECT_TRUE(has("File", "Raw", 0x7FF800, 0x800, "1BA0062E-C779-4582-8566-336AE8F78F09"));
}

// ifdtool's flashrom layout of the descriptor's regions is the sample's
// region table, and the same lines as flashpack's own layout file.
TEST_F(OutsideTool, IfdtoolReadsTheRegionTable) {
  const std::string tool = FindProgram("ifdtool");
  if (tool.empty()) GTEST_SKIP() << "ifdtool (coreboot-utils) is not installed";
  const testprogram::ProgramResult run =
      testprogram::RunProgram({tool, "-f", "layout.txt", "BIOS.bin"}, {dir, true});
  ASSERT_EQ(run.status, 0) << run.out;
  const Bytes text = ReadFile(dir / "layout.txt");
  std::set<std::string> theirs;
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) theirs.insert(line);
  std::set<std::string> table;
  for (const samples::Region& r : samples::kRegions) {
    if (r.limit < r.base) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%08x:%08x ", r.base, r.limit);
    table.insert(line);
  }
  std::set<std::string> ranges;  // theirs without the names
  for (const std::string& l : theirs) ranges.insert(l.substr(0, 18));
  EXPECT_EQ(ranges, table);

  std::set<std::string> ours;
  std::istringstream mine(flashpack::LayoutFileText(flashpack::ReadFlashLayout(Bios())));
  for (std::string line; std::getline(mine, line);)
    if (line.find(" fv") == std::string::npos) ours.insert(line);
  EXPECT_EQ(ours, theirs);
}

// ---------------------------------------------------------------------------
// Platform.ini

TEST(SampleIni, AsciiLinesEndedByCrLf) {
  const std::string ini = samples::MakePlatformIni();
  ASSERT_GE(ini.size(), 2u);
  EXPECT_LT(ini.size(), 0x10000u) << "fits the settings container";
  EXPECT_EQ(ini.substr(ini.size() - 2), "\r\n");
  for (size_t i = 0; i < ini.size(); ++i) {
    const unsigned char c = ini[i];
    if (c == '\r') {
      EXPECT_EQ(ini[i + 1], '\n') << "bare CR at " << i;
    } else if (c == '\n') {
      EXPECT_EQ(ini[i - 1], '\r') << "bare LF at " << i;
    } else {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(c) << " at " << i;
    }
  }
}

class SampleIniReader : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    const std::string raw = samples::MakePlatformIni();
    text.assign(raw.begin(), raw.end());
    text.push_back(0);
    size = UINT32(raw.size());
    StripIniComments(reinterpret_cast<CHAR8*>(text.data()), &size);
    NormalizeIniText(reinterpret_cast<CHAR8*>(text.data()), &size);
    normalized.assign(text.data(), size);
  }
  void TearDown() override {
    ResetIniReaderState();
    TestBedTest::TearDown();
  }

  std::optional<std::string> Get(std::string section, std::string key) {
    std::vector<char> s(section.begin(), section.end()), k(key.begin(), key.end());
    s.push_back(0);
    k.push_back(0);
    CHAR8 value[kIniValueBytes] = {};
    if (!GetIniString(reinterpret_cast<CHAR8*>(s.data()), reinterpret_cast<CHAR8*>(k.data()),
                      reinterpret_cast<const CHAR8*>(text.data()), size, value))
      return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value));
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Where the reader's lookup of key after [section] lands: npos when the
  // key does not occur; otherwise whether that is still inside the section.
  bool FoundInOwnSection(const std::string& section, const std::string& key) const {
    std::string pattern = Lower(section);
    pattern.insert(pattern.begin(), '[');
    pattern.push_back(']');
    const size_t header = normalized.find(pattern);
    if (header == std::string::npos) return false;
    const size_t match = normalized.find(Lower(key) + "=", header);
    if (match == std::string::npos) return false;
    const size_t next = normalized.find("\n[", header);
    return next == std::string::npos || match < next;
  }

  std::vector<char> text;
  UINT32 size = 0;
  std::string normalized;
};

// The values the core reads: each key stands in its own section (a lookup
// that misses there would go on into later sections), with the values of
// the reference settings.
TEST_F(SampleIniReader, KeysTheCoreReadsHaveTheReferenceValues) {
  struct Key {
    const char* section;
    const char* key;
    const char* value;  // "" for a key present with an empty value
  };
  const Key keys[] = {
      {"MULTI_FD", "Flag", "0"},
      {"AC_Adapter", "Flag", "1"},
      {"AC_Adapter", "BatteryCheck", "1"},
      {"AC_Adapter", "BatteryBound", "30"},
      {"AC_Adapter", "LauncherAcWarning", "LauncherAcWarning"},
      {"AC_Adapter", "SecurityAcWarning", "SecureFlashAcWarning"},
      {"Platform_Check", "Flag", "1"},
      {"Platform_Check", "PlatformName1", "K4N-QEMU-Q35"},
      {"PlatformVersion", "Flag", "0"},
      {"PlatformVersion", "Version1", "TK4N0103"},
      {"Bios_Version_Check", "Flag", "2"},
      {"Bios_Version_Check", "CheckByBios", "0"},
      {"Bios_Version_Check", "CheckByBiosErrorMessage",
       "\"The firmware does not allow this BIOS version.\""},
      {"BIOSVersionFormat", "BIOSVFEnable", "1"},
      {"BIOSVersionFormat", "VersionFormat", "XXXXNNNN"},
      {"FlashComplete", "Action", "2,0"},
      {"FlashComplete", "Pause", "0"},
      {"FlashComplete", "PauseWarning", "PauseWarning"},
      {"FlashSecureBIOSOverride", "EnableFlashSecureBIOSOverride", "0"},
      {"FlashSecureBIOSOverride", "Action", "1"},
      {"ForceFlash", "ALL", "1"},
      {"ForceFlash", "BB_PEI", "0"},
      {"ForceFlash", "CPU_Microcode", "0"},
      {"ForceFlash", "Variable", "0"},
      {"ForceFlash", "DXE", "0"},
      {"ForceFlash", "EC", "0"},
      {"ForceFlash", "Logo", "0"},
      {"ForceFlash", "Password", "0"},
      {"ForceFlash", "OEM_NVS", "0"},
      {"ForceFlash", "ALP", "0"},
      {"Region", "BIOS", "1"},  // the only region the sample board lets the BIOS write
      {"Region", "GbE", "0"},
      {"Region", "ME", "0"},
      {"Region", "DESC", "0"},
      {"Region", "Platform_Data", "0"},
      {"UpdateEC", "Progress_Bar", "1"},
      {"UpdateEC", "EC_DockWarning", "EcDockWarning"},
      {"UpdateEC", "Ignore_21h", "0"},
      {"UpdateOEMME", "MEFileName", ""},
      {"UpdateOEMME", "Command", ""},
      {"Log_file", "Flag", "0"},
      {"Log_file", "FileName", "TarvexFlash.Log"},
      {"Log_file", "Level", "4"},
      {"Others", "DisableCompare", "0"},
      {"Others", "DisableVerify", "0"},
      {"Others", "VerifyErrorRetry", "3"},
      {"Others", "SMIErrorRetryDelay", "100"},
      {"Others", "SMIErrorRetry", "5"},
      {"Others", "DisableSecureCapsuleFlash", "0"},
      {"FactoryCopy", "Restore", "0"},
      {"SecurityFlashFactoryUpdate", "UpdateNvStorage", "1"},
      {"EngineeringErrorDisable", "SkipSecureBootProtectionCheck", "0"},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(std::string(k.section) + " " + k.key);
    EXPECT_TRUE(FoundInOwnSection(k.section, k.key));
    const std::optional<std::string> value = Get(k.section, k.key);
    if (*k.value == 0) {
      EXPECT_FALSE(value) << *value;
    } else {
      EXPECT_EQ(value, std::optional<std::string>(k.value));
    }
  }
  EXPECT_EQ(ParseDecimal(reinterpret_cast<const CHAR8*>("2,0")), 2u) << "Action=2,0 reads as 2";
}

// The shell tool's own sample is the sample with no region selected, so
// that its command line's region options choose.
TEST(SampleShellIni, IsTheSampleWithoutTheBiosRegionSelected) {
  std::string shell = samples::MakeShellPlatformIni();
  const std::string from = "[Region]\r\nBIOS=0\r\n";
  const size_t at = shell.find(from);
  ASSERT_NE(at, std::string::npos);
  shell.replace(at, from.size(), "[Region]\r\nBIOS=1\r\n");
  EXPECT_EQ(shell, samples::MakePlatformIni());
}

// Keys the core reads that the sample leaves out on purpose: nothing else in
// the text may answer their lookups.
TEST_F(SampleIniReader, AbsentKeysAreNotFoundElsewhere) {
  EXPECT_FALSE(Get("SecurityFlashFactoryUpdate", "UpdateFactoryCopy")) << "commented out";
  std::vector<char> common = {'C', 'o', 'm', 'm', 'o', 'n', 'F', 'l', 'a', 's', 'h', 0};
  EXPECT_FALSE(IniSectionExists(reinterpret_cast<CHAR8*>(common.data()),
                                reinterpret_cast<const CHAR8*>(text.data()), size))
      << "[CommonFlash] appears only in a comment";
  char name[16];
  for (int i = 0; i < 0xFF; ++i) {
    std::snprintf(name, sizeof name, "Type#%02x", i);
    EXPECT_FALSE(Get("ForceFlash", name)) << name;
  }
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "FD#%02d", i);
    EXPECT_FALSE(Get("MULTI_FD", name)) << name;
  }
  for (int i = 2; i <= 20; ++i) {
    std::snprintf(name, sizeof name, "PlatformName%d", i);
    EXPECT_FALSE(Get("Platform_Check", name)) << name;
    std::snprintf(name, sizeof name, "Version%d", i);
    EXPECT_FALSE(Get("PlatformVersion", name)) << name;
  }
  for (int i = 0; i < 0x14; ++i) {
    std::snprintf(name, sizeof name, "ErrorMsg%02x", i);
    EXPECT_FALSE(Get("CommonFlash", name)) << name;
  }
}

// The message that the secure update's banner shows, as the core's message
// lookup returns it: two lines, each ended by LF.
TEST_F(SampleIniReader, SecurityAcWarningMessage) {
  ASSERT_EQ(Bed().BootServices()->AllocatePool(EfiBootServicesData, size + 1,
                                               reinterpret_cast<VOID**>(&g_pbyIniBuffer)),
            EFI_SUCCESS);
  std::memcpy(g_pbyIniBuffer, text.data(), size);
  g_pbyIniBuffer[size] = 0;
  g_dwIniBufferSize = size;

  const std::optional<std::string> name = Get("AC_Adapter", "SecurityAcWarning");
  ASSERT_TRUE(name);
  std::vector<char> n(name->begin(), name->end());
  n.push_back(0);
  CHAR16* fallback = WSTR("default");
  CHAR16* message = GetMessageString(reinterpret_cast<CHAR8*>(n.data()), fallback);
  ASSERT_NE(message, fallback);
  const std::u16string got(reinterpret_cast<const char16_t*>(message));
  EXPECT_EQ(got,
            u"Do not remove the AC power or turn off the system\nwhile the BIOS is being "
            u"updated!\n");
  Bed().BootServices()->FreePool(message);
  // Each line fits the 80-column banner.
  size_t start = 0;
  for (size_t lf; (lf = got.find(u'\n', start)) != std::u16string::npos; start = lf + 1)
    EXPECT_LE(lf - start, 80u);
}

}  // namespace
