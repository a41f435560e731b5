// Tests of the generated sample inputs: the BIOS image's flash descriptor,
// regions, BVDT record, firmware volumes and FFS files (read here with a
// walk of the test's own and with the launcher's), the Platform.ini text as
// the core's INI reader sees it, and the determinism of the generator.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/volume_walk.h"
#include "settings/ini_reader.h"
#include "tests/test_bytes.h"
#include "tests/testbed_fixture.h"
#include "tests/volume_builder.h"
#include "tools/flashpack/pack.h"
#include "tools/flashpack/samples.h"

namespace {

using samples::Bytes;
namespace fs = std::filesystem;

using testbytes::Get16;
using testbytes::Get32;
using testbytes::Get64;
using testbytes::ReadFile;
using testvolume::kBlankName;
using testvolume::kNvDataFs;

// Gives the offset of each match in ascending order. The search goes on one byte behind the start
// of a match, not behind its end, so overlapping matches count too: "aa" in "aaa" gives 0 and 1.
std::vector<size_t> Occurrences(const Bytes& data, const void* pattern, size_t n) {
  std::vector<size_t> at;
  const auto* p = static_cast<const uint8_t*>(pattern);
  auto it = data.begin();
  while ((it = std::search(it, data.end(), p, p + n)) != data.end()) {
    at.push_back(size_t(it - data.begin()));
    ++it;
  }
  return at;
}

// The image is built at the first call and then shared by the tests of this process, so a test
// that changes bytes must work on a copy. GeneratorMatchesTheLayoutItReports compares it with a
// freshly built image.
const Bytes& Bios() {
  static const Bytes image = samples::MakeBiosImage();
  return image;
}

// ---------------------------------------------------------------------------
// The test's own reading of volumes and files.

struct File {
  // Counted from the start of the image, not of the volume, so it can index the image directly.
  size_t offset;  // of the header
  // Includes the 24-byte header, so offset + size is the first byte behind the file.
  size_t size;
  uint8_t type;
  // The 16 raw GUID bytes as they stand in the image, for comparing with kBlankName without
  // conversion.
  Bytes name;
};
struct Volume {
  size_t offset;
  uint64_t length;
  // The 16 raw bytes of the file system GUID. FirmwareVolumesAndFiles compares them with kNvDataFs
  // to tell the variable volume from the others.
  Bytes fileSystem;
  std::vector<File> files;
};

// Accepts a position when "_FVH" stands at offset 40, the header length at 48 is 72, and the
// header's 36 little-endian 16-bit words add up to 0 modulo 65536. The bound is tested first,
// because the later reads reach up to p + 71.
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
  // Positions outside a volume advance by 16 bytes, while a volume found is skipped whole. A
  // header nested in a volume's contents is therefore not reported, and the result is in ascending
  // order of offset.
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
    // The EXPECT lines above record a failure but do not stop the walk. This break does: a length
    // of 0 would leave p where it is and loop forever, and a length past the image would send the
    // file walk out of range.
    if (v.length < 72 || p + v.length > b.size()) break;
    const size_t end = p + size_t(v.length);
    size_t f = p + 72;
    // A volume that opens with "$VSS" holds a variable store instead of files. It is still added
    // to the result, with an empty file list.
    if (std::memcmp(b.data() + f, "$VSS", 4) != 0) {
      while (f + 24 <= end) {
        // A header of 24 bytes of 0xFF is erased flash, which marks the end of the files.
        if (std::all_of(b.begin() + std::ptrdiff_t(f), b.begin() + std::ptrdiff_t(f + 24),
                        [](uint8_t x) { return x == 0xFF; }))
          break;  // free space
        uint8_t sum = 0;
        // The header bytes must add up to 0 modulo 256 with two left out: byte 17, the checksum of
        // the file's body, and byte 23, the state, which changes while a file is being written.
        for (size_t i = 0; i < 24; ++i)
          if (i != 17 && i != 23) sum = uint8_t(sum + b[f + i]);
        EXPECT_EQ(sum, 0) << "header checksum of the file at " << std::hex << f;
        // State bits are stored inverted in flash that erases to ones. 0xF8 has the low three bits
        // cleared: header under construction, header valid and data valid have all been reached.
        EXPECT_EQ(b[f + 23], 0xF8) << "state of the file at " << std::hex << f;
        EXPECT_EQ(b[f + 19] & 0x01, 0) << "no large files";
        // The size is a 24-bit little-endian number that includes the header: the bytes 1C 00 01
        // give 0x1001C.
        const size_t size = b[f + 20] | b[f + 21] << 8 | b[f + 22] << 16;
        EXPECT_GE(size, 24u);
        EXPECT_LE(f + size, end) << "file past its volume at " << std::hex << f;
        // A size under 24 or past the volume leaves no usable place for the next header, so the
        // walk of this volume ends here, after the checks above have recorded the failure.
        if (size < 24 || f + size > end) break;
        v.files.push_back(
            {f, size, b[f + 18],
             Bytes(b.begin() + std::ptrdiff_t(f), b.begin() + std::ptrdiff_t(f + 16))});
        // Files start at multiples of 8 counted from the volume's start, not the image's. A file
        // at p + 72 of size 0x1001C ends at p + 0x10064, so the next header is looked for at p +
        // 0x10068.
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
  // The map register holds table addresses in units of 16 bytes: bits 16 to 23 for the region
  // table, bits 0 to 7 for the component section. A field of 0x04 means offset 0x40. Bits 24 to 26
  // hold the number of regions less one.
  const uint32_t flmap0 = Get32(b, 0x14);
  const size_t frba = ((flmap0 >> 16) & 0xFF) << 4;
  const uint32_t regions = ((flmap0 >> 24) & 7) + 1;
  const size_t fcba = (flmap0 & 0xFF) << 4;
  ASSERT_GE(regions, 3u);
  // The region table must end inside the 4 KiB descriptor, or the loop below would read registers
  // from the ME region.
  ASSERT_LT(frba + 4 * regions, 0x1000u);
  // The low three bits choose a density of 512 KiB shifted left by their value: 512 KiB << 4 is 8
  // MiB.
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
  // Sums the sizes of the regions in use: 0x1000 + 0x500000 + 0x2FF000 = 0x800000, the whole
  // image. Together with the exact bases and limits checked in the loop, this shows that no byte
  // is left out.
  size_t covered = 0;
  for (uint32_t i = 0; i < regions && i < 5; ++i) {
    SCOPED_TRACE(wants[i].name);
    const uint32_t reg = Get32(b, frba + 4 * i);
    // Each register holds base and limit as 4 KiB block numbers, the limit being the last block
    // included. 0x07FF0300 gives base 0x300000 and limit 0x7FF000 | 0xFFF = 0x7FFFFF.
    const uint32_t base = (reg & 0x7FFF) << 12;
    const uint32_t limit = ((reg >> 16) & 0x7FFF) << 12 | 0xFFF;
    if (wants[i].limit == 0) {
      // An absent region is written with its base above its limit, so that no address falls inside
      // it. The exact values are not fixed here.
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
  const std::vector<size_t> at = Occurrences(b, "$BVDT", 5);
  // Exactly one match is required, since a stray second tag would leave it open which record a
  // searching tool takes.
  ASSERT_EQ(at.size(), 1u);
  const size_t o = at[0];
  EXPECT_GE(o, 0x300000u) << "inside the BIOS region";
  // Offsets 13 and 38 hold the '$' that opens each field; the text starts one byte later, at 14
  // for the version and 39 for the model. Both are read as C strings, up to their NUL.
  EXPECT_EQ(b[o + 13], '$');
  EXPECT_EQ(b[o + 38], '$');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[o + 14])), "TK4N0103");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[o + 39])), "K4N-QEMU-Q35");
  // The version fits the sample's VersionFormat XXXXNNXX: 8 characters,
  // the two compared exactly are digits.
  EXPECT_TRUE(std::isdigit(b[o + 14 + 4]) && std::isdigit(b[o + 14 + 5]));
  // The NUL at offset 22 ends the version right after its eighth character, so the digits checked
  // above are characters 5 and 6 of "TK4N0103", which are "01".
  EXPECT_EQ(b[o + 14 + 8], 0);

  // It lies in a raw file of the main volume.
  bool inFile = false;
  // The record must lie in the body of a file, behind its 24-byte header, with 64 bytes from the
  // tag still inside the file. Type 0x01 is a raw file, whose body has no sections.
  for (const Volume& v : ReadVolumes(b))
    for (const File& f : v.files)
      if (o >= f.offset + 24 && o + 64 <= f.offset + f.size) {
        inFile = true;
        EXPECT_EQ(v.offset, samples::kMainVolume.offset);
        EXPECT_EQ(f.type, 0x01);
      }
  EXPECT_TRUE(inFile);

  // flashpack's own search must arrive at the same offset as the plain byte search above.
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
  // Listed in ascending order of offset, the order in which ReadVolumes returns them, because the
  // loop pairs the two lists by index.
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
    // Bit 0x800 of the attributes says that erased flash reads as ones. ReadVolumes relies on this
    // when it takes 0xFF bytes as free space.
    EXPECT_NE(Get32(b, v.offset + 44) & 0x800, 0u) << "erase polarity 1";
    EXPECT_EQ(std::equal(v.fileSystem.begin(), v.fileSystem.end(), kNvDataFs.begin()),
              wants[i].nvData);
    if (wants[i].nvData) {
      EXPECT_EQ(std::memcmp(&b[v.offset + 72], "$VSS", 4), 0);
      continue;
    }
    EXPECT_GE(v.files.size(), 2u);
    for (const File& f : v.files) {
      // The blank file is recognized by its GUID. Counting it over all the volumes proves that it
      // occurs once, and the check inside proves that it stands in the blank volume.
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
  // On x86 the image ends at 4 GiB, so its last 16 bytes start at 0xFFFFFFF0, where the processor
  // begins after reset. 0x90 is a NOP and 0xE9 the opcode of a near jump.
  EXPECT_EQ(b[b.size() - 16], 0x90);
  EXPECT_EQ(b[b.size() - 14], 0xE9);
}

// The launcher's own walk finds the blank volume where the generator put it.
TEST(SampleBios, LauncherWalkFindsTheBlankVolume) {
  // Compares the launcher's GUID structures with the raw bytes the test looks for. Without this, a
  // walk that finds nothing could mean a wrong constant just as well as a wrong walk.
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
  // A file header begins with the file's GUID, so the reported offset is that of the header, not
  // of the body.
  EXPECT_EQ(std::memcmp(&b[layout.blankFileOffset], kBlankName.begin(), 16), 0);
  // Asking for the layout must not change the image, and two builds in one process must be equal.
  EXPECT_EQ(b, Bios());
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
  // Stops the test on different counts, because the loop indexes both lists with the same i.
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(first[i].data, second[i].data) << first[i].name;
}

// The generator program writes exactly these files, twice the same.
TEST(Samples, GeneratorProgramWritesTheSamples) {
  const std::string tool = FLASH_BUILD_DIR "/mksamples";
  ASSERT_TRUE(fs::exists(tool)) << tool << " is not built";
  char pattern[] = "/tmp/samples_test.XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so the array must be writable and the
  // path is taken from it afterwards.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  for (const char* sub : {"a", "b"}) {
    const std::string command = tool + " " + (dir / sub).string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Both directories are compared with the samples made in this process. That shows the two runs
  // equal to each other and the program equal to the library.
  for (const samples::SampleFile& f : samples::MakeSamples()) {
    for (const char* sub : {"a", "b"}) {
      EXPECT_EQ(ReadFile(dir / sub / f.name), f.data) << sub << "/" << f.name;
    }
  }
  EXPECT_NE(std::system((tool + " 2> /dev/null").c_str()), 0) << "no directory: usage error";
  fs::remove_all(dir);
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
      // Allows printable ASCII alone, so a tab is refused as well.
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(c) << " at " << i;
    }
  }
}

// Prepares the sample text as the core's reader expects it: comments are stripped first, then the
// text is normalized, both in place. Get and FoundInOwnSection work on the result, one through the
// core's lookup and the other by a plain search.
class SampleIniReader : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    const std::string raw = samples::MakePlatformIni();
    text.assign(raw.begin(), raw.end());
    // The NUL ends the buffer but is not counted in size, which is taken from the raw text.
    text.push_back(0);
    size = UINT32(raw.size());
    StripIniComments(reinterpret_cast<CHAR8*>(text.data()), &size);
    NormalizeIniText(reinterpret_cast<CHAR8*>(text.data()), &size);
    // Both steps may change size, so the copy is made after them. Bytes of text behind size no
    // longer belong to the settings.
    normalized.assign(text.data(), size);
  }
  void TearDown() override {
    // The reader's state is cleared before the base class takes down the test bed.
    ResetIniReaderState();
    TestBedTest::TearDown();
  }

  std::optional<std::string> Get(std::string section, std::string key) {
    // The lookup takes pointers to writable characters, so section and key are copied into buffers
    // of their own and ended with a NUL.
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
    // The search is made in lower case, as normalized text has its section and key names; values
    // keep their case.
    std::string pattern = Lower(section);
    pattern.insert(pattern.begin(), '[');
    pattern.push_back(']');
    const size_t header = normalized.find(pattern);
    // A missing section gives false, and so does a key that is missing or first occurs behind the
    // next section's header.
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
      {"BIOSVersionFormat", "VersionFormat", "XXXXNNXX"},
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
      {"Region", "BIOS", "0"},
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
    // A key with an empty value stands in the text, as FoundInOwnSection has just shown, yet Get
    // returns no value for it.
    if (*k.value == 0) {
      EXPECT_FALSE(value) << *value;
    } else {
      EXPECT_EQ(value, std::optional<std::string>(k.value));
    }
  }
  // The number ends at the first character that is not a digit, here the comma.
  EXPECT_EQ(ParseDecimal(reinterpret_cast<const CHAR8*>("2,0")), 2u) << "Action=2,0 reads as 2";
}

// Keys the core reads that the sample leaves out on purpose: nothing else in
// the text may answer their lookups.
TEST_F(SampleIniReader, AbsentKeysAreNotFoundElsewhere) {
  EXPECT_FALSE(Get("SecurityFlashFactoryUpdate", "UpdateFactoryCopy")) << "commented out";
  std::vector<char> common = {'C', 'o', 'm', 'm', 'o', 'n', 'F', 'l', 'a', 's', 'h', 0};
  EXPECT_FALSE(IniSectionExists(reinterpret_cast<CHAR8*>(common.data()),
                                reinterpret_cast<const CHAR8*>(text.data()), size))
      << "[CommonFlash] appears only in a comment";
  // The longest name made below is "PlatformName20", 14 characters and a NUL, which fits.
  char name[16];
  // Tries "Type#00" to "Type#fe" with lower-case hex digits. A lookup can run on into later
  // sections, so this also shows that none of those answers it.
  for (int i = 0; i < 0xFF; ++i) {
    std::snprintf(name, sizeof name, "Type#%02x", i);
    EXPECT_FALSE(Get("ForceFlash", name)) << name;
  }
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "FD#%02d", i);
    EXPECT_FALSE(Get("MULTI_FD", name)) << name;
  }
  // Starts at 2 because the sample does have PlatformName1 and Version1.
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
  // GetMessageString takes no text argument but reads the core's global buffer, so the prepared
  // text is copied there with one byte more for the NUL. Pointer and size must both be set before
  // the lookup.
  ASSERT_EQ(Bed().BootServices()->AllocatePool(EfiBootServicesData, size + 1,
                                               reinterpret_cast<VOID**>(&g_pbyIniBuffer)),
            EFI_SUCCESS);
  std::memcpy(g_pbyIniBuffer, text.data(), size);
  g_pbyIniBuffer[size] = 0;
  g_dwIniBufferSize = size;

  // The setting holds the name of a message, not its text: "SecureFlashAcWarning" is read first
  // and then looked up itself.
  const std::optional<std::string> name = Get("AC_Adapter", "SecurityAcWarning");
  ASSERT_TRUE(name);
  std::vector<char> n(name->begin(), name->end());
  n.push_back(0);
  CHAR16* fallback = WSTR("default");
  CHAR16* message = GetMessageString(reinterpret_cast<CHAR8*>(n.data()), fallback);
  // Getting the fallback pointer back means that the message was not found. Stopping here also
  // keeps the literal from reaching FreePool below.
  ASSERT_NE(message, fallback);
  const std::u16string got(reinterpret_cast<const char16_t*>(message));
  EXPECT_EQ(got,
            u"Do not remove the AC power or turn off the system\nwhile the BIOS is being "
            u"updated!\n");
  // The message found is pool memory that the caller frees. got is a copy, so it can still be used
  // in the loop below.
  Bed().BootServices()->FreePool(message);
  // Each line fits the 80-column banner.
  size_t start = 0;
  // Measures each line without its LF: 49 and 32 characters for this message.
  for (size_t lf; (lf = got.find(u'\n', start)) != std::u16string::npos; start = lf + 1)
    EXPECT_LE(lf - start, 80u);
}

}  // namespace
