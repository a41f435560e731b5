// FlashShell.efi end to end: the built tool runs in the dry run (the test
// bed on a virtual board) with an input file in the shell's current
// directory and a command line, once per row of one table, over every way
// the tool flashes: a whole image, each region alone, a fixed range, the EC
// alone and with the BIOS, an RBU image, a secure capsule, an OEM secure
// flash with and without its fallback, PFAT packets; and the refusals: a
// declined prompt, another model, an older version, a failing write.
//
// Each row gives the board (a file of tests/platforms with a few text
// changes), the input, the options and the keys; it expects the exit
// status, the ROM and the EC part afterwards, the completion (16h) the
// firmware received and a few lines of the screen (besides the tool's
// header, its settings line and its last line, which every row checks). The expected ROM is
// computed here from the inputs, the ROM before and the board's reserved
// ranges, never taken from the run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/text_edit.h"
#include "tests/support/packaged_update_run.h"
#include "tests/support/pfat_file.h"
#include "tests/support/test_bytes.h"
#include "host/samples.h"
#include "sim/dryrun/dry_run.h"
#include "tests/support/wide_text.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using sim::vfw::Completion;

const std::string kShellPath = FLASH_BUILD_DIR "/FlashShell.efi";
const std::string kPlatformDir = FLASH_SOURCE_DIR "/tests/platforms/";

constexpr uint32_t kRomSize = 0x800000;
constexpr uint32_t kRomBase = static_cast<uint32_t>(0x100000000ull - kRomSize);
constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kEcSize = 0x20000;  // "ec": { "sizeIndex": 1 }

struct Range {
  uint32_t offset, size;
  bool Holds(uint32_t at) const { return at >= offset && at - offset < size; }
};

// The sample's regions by its descriptor.
constexpr Range kDescRegion = {0x000000, 0x1000};
constexpr Range kBiosRegion = {samples::kBiosBase, kRomSize - samples::kBiosBase};
// The other regions of tests/platforms/shell-board-regions.json: its ME
// region ends earlier than the descriptor's, leaving room for GbE and
// platform data, so these three images are cut by the board's map.
constexpr Range kMapMe = {0x001000, 0x2FB000};
constexpr Range kMapGbe = {0x2FC000, 0x2000};
constexpr Range kMapPdr = {0x2FE000, 0x2000};

// What the shell boards keep (tests/platforms/shell-board*.json): their
// private range. The tool's Platform.ini (the sample's) forces the
// protected range ([ForceFlash] ALL=1) and updates the NV storage
// ([SecurityFlashFactoryUpdate] UpdateNvStorage=1).
constexpr Range kPrivate = {0x600000, 0x8000};
const std::vector<Range> kKept = {kPrivate};

// A fixed range of the -e: row: file offset, size, ROM offset.
constexpr uint32_t kFsaFileOffset = 0x400000;
constexpr uint32_t kFsaSize = 0x20000;
constexpr uint32_t kFsaRomOffset = 0x500000;

// The 15h call from which the write-failure row's firmware refuses.
constexpr uint32_t kFailingWrite = 20;

// PFAT packets of the BIOS region: 64 KiB blocks, as the PFAT board takes.
constexpr uint32_t kPfatBlock = 0x10000;

Bytes Slice(const Bytes& b, Range r) {
  return Bytes(b.begin() + r.offset, b.begin() + r.offset + r.size);
}

// The inputs, each made when a row first needs it.
const Bytes& Bios() {
  static const Bytes bytes = samples::MakeBiosImage();
  return bytes;
}
const Bytes& Ec() {
  static const Bytes bytes = samples::MakeEcImage();
  return bytes;
}
const Bytes& BiosEc() {
  static const Bytes bytes = samples::MakeEcPrefixedBios(Ec(), Bios());
  return bytes;
}
const Bytes& Rbu() {
  static const Bytes bytes = samples::MakeRbuImage(Bios());
  return bytes;
}
const Bytes& BiosRegion() {
  static const Bytes bytes = Slice(Bios(), kBiosRegion);
  return bytes;
}
const Bytes& DescRegion() {
  static const Bytes bytes = Slice(Bios(), kDescRegion);
  return bytes;
}
const Bytes& MeRegion() {
  static const Bytes bytes = Slice(Bios(), kMapMe);
  return bytes;
}
// An ME image half a block shorter than the ME region.
const Bytes& MeShort() {
  static const Bytes bytes = Slice(Bios(), {kMapMe.offset, kMapMe.size - 0x800});
  return bytes;
}
const Bytes& GbeRegion() {
  static const Bytes bytes = Slice(Bios(), kMapGbe);
  return bytes;
}
const Bytes& PdrRegion() {
  static const Bytes bytes = Slice(Bios(), kMapPdr);
  return bytes;
}
const Bytes& Pfat() {
  static const Bytes bytes =
      pfatfile::MakePfatFile(
          pfatfile::PfatLayout{kBiosRegion.size / kPfatBlock, kPfatBlock, 0x40, 0x100},
          &BiosRegion())
          .bytes;
  return bytes;
}
// The signed image: the packaged update, which carries the BIOS image,
// the secure-image marker and the signing tool's version.
const Bytes& Capsule() {
  static const Bytes bytes = packaged::Package(Bios(), samples::MakePlatformIni());
  return bytes;
}

// The ROM before every run: the sample image with every byte changed in
// two blocks of three (so that a flash has blocks to write and blocks it
// finds equal). The descriptor stays unless the board takes its region map
// from elsewhere.
Bytes OldRom(bool changeDescriptor) {
  Bytes old = Bios();
  for (uint32_t at = 0; at < old.size(); at += kBlock) {
    if ((at / kBlock) % 3 == 2 || (at == 0 && !changeDescriptor)) continue;
    for (uint32_t i = at; i < at + kBlock; ++i) old[i] = static_cast<uint8_t>(old[i] ^ 0x5A);
  }
  return old;
}

bool InAny(const std::vector<Range>& ranges, uint32_t at) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return r.Holds(at); });
}

// `old` with `size` bytes of `from` (at `fromAt`) written at `romAt`,
// except for the bytes of `granule`-sized blocks that touch a kept range.
Bytes Overlay(const Bytes& old, const Bytes& from, uint32_t fromAt, uint32_t romAt, uint32_t size,
              const std::vector<Range>& kept, uint32_t granule = kBlock) {
  Bytes out = old;
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t at = romAt + i;
    const uint32_t block = at / granule * granule;
    bool keep = false;
    for (const Range& r : kept)
      keep = keep || (r.offset < block + granule && block < r.offset + r.size);
    if (!keep) out[at] = from[fromAt + i];
  }
  return out;
}

// The whole image written block by block in ascending order, the firmware
// refusing from write number `failing` on: the changed blocks that are not
// kept, up to the one before it, hold the image; everything else is old.
Bytes WrittenUntil(const Bytes& old, const Bytes& image, const std::vector<Range>& kept,
                   uint32_t failing) {
  Bytes out = old;
  uint32_t writes = 0;
  for (uint32_t at = 0; at < kRomSize; at += kBlock) {
    if (InAny(kept, at)) continue;
    if (std::equal(old.begin() + at, old.begin() + at + kBlock, image.begin() + at)) continue;
    if (++writes >= failing) break;
    std::copy(image.begin() + at, image.begin() + at + kBlock, out.begin() + at);
  }
  return out;
}

// A text change of a platform file; `from` must occur exactly once.
struct Edit {
  std::string from, to;
};

void ApplyEdit(std::string& text, const Edit& e, const std::string& file) {
  text = testtext::ReplacedOnce(text, e.from, e.to, file);
}

class TempDir : public testfs::TempDir {
 public:
  TempDir() : testfs::TempDir("flashshell_e2e") {}
};

// Writes the row's board into `dir`: the platform file with the edits and
// its ROM (rom.bin beside it).
std::string WriteBoard(const fs::path& dir, const std::string& platform,
                       const std::vector<Edit>& edits, const Bytes& rom) {
  std::string text = testbytes::ReadText(kPlatformDir + platform);
  ApplyEdit(text, {"\"flash\": {", "\"flash\": { \"image\": \"rom.bin\","}, platform);
  for (const Edit& e : edits) ApplyEdit(text, e, platform);
  testbytes::WriteFile(dir / "rom.bin", rom);
  const fs::path path = dir / "board.json";
  testbytes::WriteText(path, text);
  return path.string();
}

// Firmware rules of a row, as text changes of its platform file.
Edit Faults(const std::string& list) {
  return {"\"smi\": {", "\"faults\": " + list + ", \"smi\": {"};
}
Edit ModelName(const std::string& name) {
  return {"\"modelName\": \"K4N-QEMU-Q35\"", "\"modelName\": \"" + name + "\""};
}
Edit ModelVersion(const std::string& version) {
  return {"\"modelVersion\": \"TK3N0003\"", "\"modelVersion\": \"" + version + "\""};
}

// The sample Platform.ini with one line replaced; `line` must occur once.
std::string SampleIniWith(const std::string& line, const std::string& replacement) {
  std::string ini = samples::MakeShellPlatformIni();
  ApplyEdit(ini, {line, replacement}, "Platform.ini");
  return ini;
}

// A firmware call a row expects: the function and, when given, CL and CH
// (the 1Ah phase and result) or ECX (the image size of 48h and 4Ch).
struct Call {
  uint8_t function;
  std::optional<uint16_t> cx;
  uint32_t (*ecx)() = nullptr;  // evaluated when the row runs

  bool Matches(const sim::vfw::CallRecord& c) const {
    return c.function == function && (!cx || static_cast<uint16_t>(c.rcx) == *cx) &&
           (ecx == nullptr || static_cast<uint32_t>(c.rcx) == ecx());
  }
};

struct Row {
  const char* name;
  const char* platform;
  std::vector<Edit> edits;
  const Bytes& (*input)();
  const char* fileName;
  std::vector<std::string> options;
  std::string keys;
  EFI_STATUS status;
  // The ROM after the run, from the ROM before it.
  std::function<Bytes(const Bytes& old)> rom;
  bool ecWritten;
  Completion completion;  // the last 16h
  uint64_t completions;   // how many 16h calls
  // In this order, CRs dropped, after the tool's header and settings line
  // and before its line of success or failure.
  std::vector<std::string> screen;
  std::vector<Call> calls = {};      // in this order, among the others
  std::vector<uint8_t> absent = {};  // functions that must not be called
  // A Platform.ini in the current directory (the settings then come from
  // it); "" the tool's own.
  std::string ini = "";
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

// What the firmware's 16h receives (clear CMOS, action, completion
// status): the configured final action is a reboot (2); an abort asks for
// no action and reports nothing completed.
constexpr Completion kWholeDone = {0, 2, 1};
constexpr Completion kFsaDone = {0, 2, 2};
constexpr Completion kEcDone = {0, 2, 0};
constexpr Completion kAbort = {0, 0, 0};
// The firmware's own flash asked for a reboot: action 2, status 0.
constexpr Completion kFirmwareReboot = {0, 2, 0};

const std::string kToolHeader = "BIOS Flash Utility\n";
const std::string kOwnSettings = "Settings: the tool's own Platform.ini\n";
const std::string kDirSettings = "Settings: Platform.ini of the current directory\n";
const std::string kUpdateFailed = "Error: Update BIOS Failed!\n";
const std::string kCompleted = "Update Progress: Completed";
// The tool's progress line at the end of a write by the block writer.
const std::string kBarFull = "Update Progress: 100%";
const std::string kDangerous = "Dangerous! Do you want to flash BIOS? (Y/N)\n";
const std::string kExitByUser = "Exit by user.\n";
const std::string kEcStart = "Start EC Update";
const std::string kEcDoneLine = "Updating EC complete.\n";
std::string EcBlock(int n) {
  return "Olmic20h_" + std::to_string(n) + ".bin\n";
}
constexpr uint16_t Hook(uint8_t phase, uint8_t result) {
  return static_cast<uint16_t>(result << 8 | phase);
}

// The image sizes the firmware is handed: the whole signed file, the ROM.
uint32_t CapsuleSize() {
  return static_cast<uint32_t>(Capsule().size());
}
uint32_t RomSize() {
  return kRomSize;
}

std::vector<Row> Rows() {
  const auto unchanged = [](const Bytes& old) { return old; };
  const auto whole = [](const std::vector<Range>& kept) {
    return [kept](const Bytes& old) { return Overlay(old, Bios(), 0, 0, kRomSize, kept); };
  };
  const auto region = [](const Bytes& (*image)(), Range r) {
    return [image, r](const Bytes& old) {
      return Overlay(old, image(), 0, r.offset, static_cast<uint32_t>(image().size()), kKept);
    };
  };
  const char* board = "shell-board.json";
  const char* regions = "shell-board-regions.json";
  // -e:OFFSET,SIZE,ADDRESS in hex: the fixed range of kFsa*.
  const std::string fsa = "-e:400000,20000,FFD00000";
  static_assert(kFsaFileOffset == 0x400000 && kFsaSize == 0x20000 &&
                kRomBase + kFsaRomOffset == 0xFFD00000u);

  return {
      {"WholeImage",
       board,
       {},
       Bios,
       "BIOS.bin",
       {},
       "",
       EFI_SUCCESS,
       whole(kKept),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"WholeImageWithAll",
       board,
       {},
       Bios,
       "BIOS.bin",
       {"-all"},
       "",
       EFI_SUCCESS,
       whole(kKept),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"BiosRegion",
       regions,
       {},
       BiosRegion,
       "BIOS_REGION.bin",
       {"-bios"},
       "",
       EFI_SUCCESS,
       region(BiosRegion, kBiosRegion),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"MeRegion",
       regions,
       {},
       MeRegion,
       "ME.bin",
       {"-me"},
       "",
       EFI_SUCCESS,
       region(MeRegion, kMapMe),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"MeImageShorterThanItsRegion",
       regions,
       {},
       MeShort,
       "ME.bin",
       {"-me"},
       "",
       EFI_SUCCESS,
       region(MeShort, kMapMe),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"GbeRegion",
       regions,
       {},
       GbeRegion,
       "GBE.bin",
       {"-gbe"},
       "",
       EFI_SUCCESS,
       region(GbeRegion, kMapGbe),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"DescriptorRegion",
       regions,
       {},
       DescRegion,
       "DESC.bin",
       {"-desc"},
       "",
       EFI_SUCCESS,
       region(DescRegion, kDescRegion),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"PlatformDataRegion",
       regions,
       {},
       PdrRegion,
       "PDR.bin",
       {"-pdr"},
       "",
       EFI_SUCCESS,
       region(PdrRegion, kMapPdr),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"FixedRange",
       board,
       {},
       Bios,
       "BIOS.bin",
       {fsa},
       "",
       EFI_SUCCESS,
       [](const Bytes& old) {
         return Overlay(old, Bios(), kFsaFileOffset, kFsaRomOffset, kFsaSize, kKept);
       },
       false,
       kFsaDone,
       2,
       {kBarFull}},
      // The EC is written in one call, or with percentage in 64 KiB blocks;
      // each call shows its debug copy's name and waits for a key.
      {"EcOnly",
       board,
       {},
       Ec,
       "EC.bin",
       {"-ec"},
       " ",
       EFI_SUCCESS,
       unchanged,
       true,
       kEcDone,
       1,
       {kEcStart, EcBlock(0)},
       {{0x20, std::nullopt}},
       {0x15}},
      {"EcWithPercentage",
       board,
       {},
       Ec,
       "EC.bin",
       {"-ecp"},
       "  ",
       EFI_SUCCESS,
       unchanged,
       true,
       kEcDone,
       1,
       {kEcStart, EcBlock(0), EcBlock(1), kEcDoneLine},
       {{0x20, std::nullopt}, {0x20, std::nullopt}},
       {0x15}},
      {"EcWithBios",
       board,
       {},
       BiosEc,
       "BIOS_EC.bin",
       {"-ecb"},
       " ",
       EFI_SUCCESS,
       whole(kKept),
       true,
       kWholeDone,
       1,
       {kBarFull, kEcStart, EcBlock(0)},
       {{0x15, std::nullopt}, {0x20, std::nullopt}}},
      {"RbuImage",
       board,
       {},
       Rbu,
       "BIOS_RBU.bin",
       {},
       "",
       EFI_SUCCESS,
       whole(kKept),
       false,
       kWholeDone,
       1,
       {kBarFull}},
      {"SecureCapsuleConfirmed",
       "shell-board-secure.json",
       {},
       Capsule,
       "FlashUpdate.efi",
       {"-u"},
       "y",
       EFI_SUCCESS,
       unchanged,
       false,
       kFirmwareReboot,
       1,
       {kDangerous},
       {{0x19, std::nullopt}, {0x1A, Hook(1, 0)}, {0x48, std::nullopt, CapsuleSize}},
       {0x15}},
      {"SecureCapsuleRefusedByTheFirmware",
       "shell-board-secure.json",
       {{"\"status\": 0", "\"status\": 5"}},
       Capsule,
       "FlashUpdate.efi",
       {},
       "",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       1,
       {"The BIOS image to be updated is invalid or\nonboard BIOS does not support Secure "
        "Flash.\n"},
       {{0x1A, Hook(1, 0)}, {0x48, std::nullopt, CapsuleSize}},
       {0x15}},
      // Settings that refuse a secure image where the firmware cannot
      // take capsules: refused before any write, the firmware not told of
      // an update; where it can, the capsule goes to the firmware.
      {"SecureImageRefusedOnANormalPlatform",
       board,
       {},
       Capsule,
       "FlashUpdate.efi",
       {"-all"},
       "",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       1,
       {"Not allow to flash secure BIOS on current platform.\n"},
       {{0x48, std::nullopt}},
       {0x15, 0x1A},
       SampleIniWith("DisableSecureCapsuleFlash=0", "DisableSecureCapsuleFlash=1")},
      {"SecureImageTakenOnACapsulePlatformDespiteTheRefusal",
       "shell-board-secure.json",
       {},
       Capsule,
       "FlashUpdate.efi",
       {},
       "",
       EFI_SUCCESS,
       unchanged,
       false,
       kFirmwareReboot,
       1,
       {},
       {{0x48, std::nullopt, CapsuleSize}},
       {0x15},
       SampleIniWith("DisableSecureCapsuleFlash=0", "DisableSecureCapsuleFlash=1")},
      {"OemSecureFlash",
       "shell-board-oem-secure.json",
       {},
       Bios,
       "BIOS.bin",
       {},
       "",
       EFI_SUCCESS,
       [](const Bytes&) { return Bios(); },
       false,
       kWholeDone,
       2,
       {"Update will take several minutes. Please wait...\n", "Flash complete!\n"},
       {{0x1A, Hook(1, 0)},
        {0x4C, std::nullopt, RomSize},
        {0x4C, std::nullopt, RomSize},
        {0x1A, Hook(2, 2)}},
       {0x15}},
      {"OemSecureValidationFailingFallsBackToTheTool",
       "shell-board-oem-secure.json",
       {{"\"signatureValid\": true", "\"signatureValid\": false"},
        {"\"continueOnFail\": false", "\"continueOnFail\": true"}},
       Bios,
       "BIOS.bin",
       {},
       "",
       EFI_SUCCESS,
       whole(kKept),
       false,
       kWholeDone,
       1,
       {"ROM file digital signature failed authentication.\n", kBarFull},
       {{0x1A, Hook(1, 0)}, {0x4C, std::nullopt}, {0x15, std::nullopt}, {0x1A, Hook(2, 1)}}},
      {"OemSecureValidationFailingStops",
       "shell-board-oem-secure.json",
       {{"\"signatureValid\": true", "\"signatureValid\": false"}},
       Bios,
       "BIOS.bin",
       {},
       "",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       1,
       {"ROM file digital signature failed authentication.\n"},
       {{0x1A, Hook(1, 0)}, {0x4C, std::nullopt}, {0x1A, Hook(2, 2)}},
       {0x15}},
      {"PfatPackets",
       "shell-board-pfat.json",
       {},
       Pfat,
       "BIOS_PFAT.bin",
       {"-bios"},
       "",
       EFI_SUCCESS,
       [](const Bytes& old) {
         return Overlay(old, BiosRegion(), 0, kBiosRegion.offset, kBiosRegion.size, kKept,
                        kPfatBlock);
       },
       false,
       kWholeDone,
       1,
       {"PFAT updating    100 %"},
       {{0x1A, Hook(1, 0)}, {0x41, std::nullopt}, {0x42, std::nullopt}, {0x1A, Hook(2, 1)}},
       {0x15}},
      {"PlainImageOnAPfatBoard",
       "shell-board-pfat.json",
       {},
       Bios,
       "BIOS.bin",
       {},
       "",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       1,
       {"Error : It only supports to flash signed PFAT image on current platform.\nThe image to "
        "be updated is not a PFAT image.\n"},
       {},
       {0x15, 0x42}},
      {"ConfirmationDeclined",
       board,
       {},
       Bios,
       "BIOS.bin",
       {"-u"},
       "n",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       1,
       {kDangerous, kExitByUser},
       {},
       {0x15, 0x1A}},
      {"AnotherModel",
       board,
       {ModelName("K4N-OTHER")},
       Bios,
       "BIOS.bin",
       {},
       "",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       1,
       {"Model name not match.\n"},
       {},
       {0x15}},
      {"OlderVersion",
       board,
       {ModelVersion("TK5N0200")},
       Bios,
       "BIOS.bin",
       {},
       "",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       1,
       {"The version of ROM file is not newer than current BIOS.\n"},
       {},
       {0x15}},
      {"WriteFailure",
       board,
       {Faults("[ { \"function\": \"0x15\", \"status\": \"0x01\", \"from\": " +
               std::to_string(kFailingWrite) + " } ]")},
       Bios,
       "BIOS.bin",
       {},
       "",
       EFI_UNSUPPORTED,
       [](const Bytes& old) { return WrittenUntil(old, Bios(), kKept, kFailingWrite); },
       false,
       kAbort,
       1,
       {},
       {{0x1A, Hook(1, 0)}, {0x15, std::nullopt}, {0x1A, Hook(2, 2)}}},
  };
}

// The blocks of two ROM contents that differ, for a short report.
std::string DifferingBlocks(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  std::string out;
  size_t count = 0;
  for (size_t at = 0; at < got.size(); at += kBlock) {
    if (std::equal(got.begin() + at, got.begin() + at + kBlock, want.begin() + at)) continue;
    char text[24];
    std::snprintf(text, sizeof text, " 0x%zx", at);
    if (++count <= 8) out += text;
  }
  return count == 0 ? "" : std::to_string(count) + " blocks differ:" + out;
}

std::string Tail(const std::string& text, size_t n = 3000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

class FlashShellEndToEnd : public ::testing::TestWithParam<Row> {};

TEST_P(FlashShellEndToEnd, Run) {
  const Row& row = GetParam();
  const TempDir dir;
  const fs::path files = dir.Path() / "fs";
  fs::create_directory(files);
  const Bytes& input = row.input();
  testbytes::WriteFile(files / row.fileName, input);
  if (!row.ini.empty()) testbytes::WriteText(files / "Platform.ini", row.ini);

  const bool mapFromFirmware = std::string(row.platform) == "shell-board-regions.json";
  const Bytes old = OldRom(mapFromFirmware);
  flashsim::DryRunOptions options;
  options.imagePath = kShellPath;
  options.platformPath = WriteBoard(dir.Path(), row.platform, row.edits, old);
  options.fsRoot = files.string();
  options.args.push_back(row.fileName);
  options.args.insert(options.args.end(), row.options.begin(), row.options.end());
  options.keys = flashsim::ParseKeyScript(row.keys);

  const flashsim::DryRunResult r = flashsim::RunDry(options);
  const std::string console = testtext::ScreenText(r.transcript);
  SCOPED_TRACE("console:\n" + Tail(console));

  ASSERT_EQ(r.end, sim::RunEnd::kReturned) << r.OutcomeLine();
  EXPECT_EQ(r.status, row.status) << flashsim::StatusText(r.status);
  EXPECT_TRUE(r.testBedErrors.empty()) << r.testBedErrors.front();
  EXPECT_EQ(r.keysRead, r.keysGiven) << "every key the row types is read";

  EXPECT_EQ(DifferingBlocks(r.rom, row.rom(old)), "");
  EXPECT_EQ(r.ec, row.ecWritten ? Ec() : Bytes(kEcSize, 0xFF));

  EXPECT_TRUE(r.completion.has_value()) << "no completion (16h)";
  if (r.completion) {
    EXPECT_EQ(r.completion->clearCmos, row.completion.clearCmos);
    EXPECT_EQ(r.completion->action, row.completion.action);
    EXPECT_EQ(r.completion->completeStatus, row.completion.completeStatus);
  }
  EXPECT_EQ(r.completionCount, row.completions);

  // The expectations rest on the settings of the tool's own Platform.ini;
  // a failed update ends with the tool's line, a successful one shows no
  // error.
  std::vector<std::string> screen = {kToolHeader, row.ini.empty() ? kOwnSettings : kDirSettings};
  screen.insert(screen.end(), row.screen.begin(), row.screen.end());
  if (row.status == EFI_SUCCESS) {
    EXPECT_EQ(console.find("Error"), std::string::npos);
    screen.push_back(kCompleted);
  } else {
    screen.push_back(kUpdateFailed);
  }
  size_t from = 0;
  for (const std::string& line : screen) {
    const size_t at = console.find(line, from);
    EXPECT_NE(at, std::string::npos) << "missing on the screen (in this order): [" << line << "]";
    if (at != std::string::npos) from = at + line.size();
  }

  size_t next = 0;
  for (const Call& want : row.calls) {
    while (next < r.calls.size() && !want.Matches(r.calls[next])) ++next;
    EXPECT_LT(next, r.calls.size())
        << "no call of function 0x" << std::hex << int{want.function} << " in the expected order";
    if (next < r.calls.size()) ++next;
  }
  for (uint8_t function : row.absent) {
    const bool called = std::any_of(r.calls.begin(), r.calls.end(),
                                    [&](const auto& c) { return c.function == function; });
    EXPECT_FALSE(called) << "function 0x" << std::hex << int{function} << " was called";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FlashShellEndToEnd, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
