// The shell tool's own paths in the dry run: the built FlashShell.efi (the
// built core and the sample Platform.ini in its container) started as the
// UEFI Shell starts it, with a command line and a current directory on the
// test bed's volume, on the sample platform (and on a board with a filter
// table, and on one whose firmware refuses the tool). Each row gives the
// files of the directory and the command line, and says what the run must
// end with: its status, what the console showed, whether the ROM was
// written, the final action the firmware received and the files left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/text_edit.h"
#include "tests/support/test_bytes.h"
#include "host/samples.h"
#include "sim/dryrun/dry_run.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using flashsim::BlockState;
using flashsim::DryRunResult;

const std::string kShell = FLASH_BUILD_DIR "/FlashShell.efi";
const std::string kLockedDown = FLASH_SOURCE_DIR "/sim/platforms/locked-down.json";
const std::string kSamplePlatform = FLASH_SOURCE_DIR "/sim/platforms/sample.json";
constexpr uint8_t kWriteFunction = 0x15;

const Bytes& SampleBios() {
  static const Bytes bios = samples::MakeBiosImage();
  return bios;
}

std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
Bytes BytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The shell tool's sample Platform.ini with one line replaced.
std::string SampleIniWith(const std::string& line, const std::string& replacement) {
  return testtext::ReplacedOnce(samples::MakeShellPlatformIni(), line, replacement,
                                "the sample Platform.ini");
}

class TempDir : public testfs::TempDir {
 public:
  TempDir() : testfs::TempDir("flashshell_run") {}
};

using testbytes::WriteFile;

// The console as the user read it, CRs dropped.
std::string Console(const DryRunResult& r) {
  std::string out;
  for (char16_t c : r.transcript)
    if (c != u'\r') out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

size_t WriteCalls(const DryRunResult& r) {
  size_t n = 0;
  for (const auto& call : r.calls) n += call.function == kWriteFunction ? 1 : 0;
  return n;
}

struct ShellRun {
  DryRunResult result;
  std::map<std::string, std::optional<Bytes>> filesAfter;
};

struct ShellSetup {
  std::string platform;  // "" the sample platform with its descriptor unlocked
  std::map<std::string, Bytes> files;
  std::vector<std::string> args;
  std::string keys = "";
  std::string currentDirectory = "FS0:\\";
  std::vector<flashsim::PresetVariable> variables = {};
};

// The sample platform as a board in manufacturing mode: its descriptor
// unlocked, so that the options' tests below can write every region they
// select. (The locked sample board has its own test.)
std::string UnlockedSample(const std::string& edit = "", const std::string& with = "") {
  const std::string flash = "\"flash\": {";
  std::string json = testtext::ReplacedOnce(Text(testbytes::ReadFile(kSamplePlatform)), flash,
                                            flash + " \"descriptorLocked\": false,", "sample.json");
  return edit.empty() ? json : testtext::ReplacedOnce(json, edit, with, "sample.json");
}

const std::string& UnlockedSamplePath() {
  static const testfs::TempDir dir("flashshell_run_board");
  static const std::string path = dir.Write("unlocked-sample.json", UnlockedSample());
  return path;
}

ShellRun RunShell(const ShellSetup& s, const std::vector<std::string>& watch) {
  TempDir dir;
  for (const auto& [name, data] : s.files) WriteFile(dir.Path() / name, data);
  flashsim::DryRunOptions o;
  o.imagePath = kShell;
  o.platformPath = s.platform.empty() ? UnlockedSamplePath() : s.platform;
  o.fsRoot = dir.Path().string();
  o.args = s.args;
  o.keys = flashsim::ParseKeyScript(s.keys);
  o.currentDirectory = s.currentDirectory;
  o.variables = s.variables;
  ShellRun run;
  run.result = flashsim::RunDry(o);
  for (const std::string& name : watch)
    run.filesAfter[name] = testbytes::TryReadFile(dir.Path() / name);
  return run;
}

// A platform's ROM before any run: what a run that writes nothing leaves
// (the usage, with a key for its pause).
const Bytes& InitialRom(const std::string& platform) {
  static std::map<std::string, Bytes> roms;
  auto it = roms.find(platform);
  if (it == roms.end())
    it = roms.emplace(platform, RunShell({platform, {}, {"-?"}, "\r\r"}, {}).result.rom).first;
  return it->second;
}

// The unlocked sample platform file with one text change; `from` must
// occur once.
std::string EditedPlatform(const fs::path& dir, const std::string& name, const std::string& from,
                           const std::string& to) {
  const std::string json = UnlockedSample(from, to);
  const fs::path path = dir / name;
  WriteFile(path, BytesOf(json));
  return path.string();
}

// The sample platform with the tool refused by its firmware (permission 0).
std::string RefusingPlatform(const fs::path& dir) {
  return EditedPlatform(dir, "refusing.json", "\"permission\": 1", "\"permission\": 0");
}

enum class Rom { kUntouched, kImage };

// The sample Platform.ini with the debug log on, written to `name`.
std::string LogIni(const std::string& name) {
  return SampleIniWith("[Log_file]\r\nFlag=0\r\nFileName=TarvexFlash.Log",
                       "[Log_file]\r\nFlag=1\r\nFileName=" + name);
}

TEST(FlashShellRun, CommandLinesOnTheSamplePlatform) {
  ASSERT_TRUE(fs::exists(kShell)) << kShell << " is not built";
  TempDir platforms;
  const std::string refusing = RefusingPlatform(platforms.Path());
  const Bytes& bios = SampleBios();
  const std::map<std::string, Bytes> withBios = {{"BIOS.bin", bios}};
  const Bytes oldSave = BytesOf("a file kept from before");

  struct Case {
    const char* name;
    ShellSetup setup;
    bool success;
    std::vector<std::string> shown;   // in this order on the console
    std::vector<std::string> hidden;  // nowhere on the console
    Rom rom;
    // The last 16h (the final action and the completion status) and how
    // many the firmware received; nullopt: none.
    std::optional<std::pair<uint8_t, uint8_t>> last;
    uint64_t completions;
    std::map<std::string, std::optional<Bytes>> files = {};  // after the run (nullopt: absent)
    uint8_t clearCmos = 0;                                   // what the last 16h asks
  };
  const std::string usageFirst = "-? , H            This flash utility help.";
  const std::string usageLast = "-VRT:Times        When verify error, retry how many times.";
  const Case cases[] = {
      {"no argument: the usage",
       {"", withBios, {}, "\r"},
       true,
       {"TarvexK4N BIOS Flash Utility", usageFirst, "Press a key to continue", usageLast},
       {"Error", "Settings:"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"-?: the usage",
       {"", withBios, {"-?"}, "\r"},
       true,
       {usageFirst, usageLast},
       {"Error"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"-h beside a file: the usage, nothing flashed",
       {"", withBios, {"BIOS.bin", "-h"}, "\r"},
       true,
       {usageFirst, usageLast},
       {"Update Progress"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"an option the filter table refuses: its line, then the permitted usage",
       {kLockedDown, withBios, {"BIOS.bin", "-bios", "-gbe"}},
       false,
       {"Error: invalid option - -gbe", "-BIOS             Flash BIOS region."},
       {"-GbE              Flash GbE region.", "Update Progress", "Settings:"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"the tool's own options never meet the filter table; another board's model is refused",
       {kLockedDown, withBios, {"BIOS.bin", "-bios", "-nopause", "-forceit"}},
       false,
       {"Settings: the tool's own Platform.ini", "Model name not match.",
        "Error: Update BIOS Failed!"},
       {"invalid option", "Update Progress"},
       Rom::kUntouched,
       std::pair<uint8_t, uint8_t>{0, 0},
       1},
      {"an option no table has, on a platform without a filter",
       {"", withBios, {"BIOS.bin", "-all", "-zzz"}},
       false,
       {"-zzz"},
       {"Update Progress", "Settings:"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"an option given twice",
       {"", withBios, {"BIOS.bin", "-all", "-all"}},
       false,
       {"Error: option given twice"},
       {"Update Progress", "Settings:"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"a malformed -e: value",
       {"", withBios, {"BIOS.bin", "-e:1,2"}},
       false,
       {"Error: malformed option '-e:1,2'"},
       {"Update Progress", "Settings:"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"a missing file: one line, nothing flashed",
       {"", withBios, {"NOPE.bin", "-all"}},
       false,
       {"Error: cannot read the file NOPE.bin"},
       {"Update Progress", "Settings:"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"a directory where the file should be",
       {"", {{"DIR.bin/inner.bin", bios}}, {"DIR.bin", "-all"}},
       false,
       {"Error: cannot read the file DIR.bin"},
       {"Update Progress", "Settings:"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"an empty file: one line, nothing flashed",
       {"", {{"EMPTY.bin", {}}}, {"EMPTY.bin", "-all"}},
       false,
       {"Error: the file EMPTY.bin is empty"},
       {"Update Progress"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"options without a file",
       {"", withBios, {"-all"}},
       false,
       {"Error: no input file given"},
       {"Update Progress"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"-all BIOS.bin: the whole image, with the tool's own settings",
       {"", withBios, {"-all", "BIOS.bin"}},
       true,
       {"TarvexK4N BIOS Flash Utility", "Version 1.2t.00", "Settings: the tool's own Platform.ini",
        "Update Progress:   0%", "Update Progress: 100%", "Update Progress: Completed"},
       {"Error"},
       Rom::kImage,
       std::pair<uint8_t, uint8_t>{2, 1},
       1},
      {"Platform.ini of the current directory wins over the tool's own",
       {"",
        {{"BIOS.bin", bios}, {"Platform.ini", BytesOf(SampleIniWith("Action=2,0", "Action=1"))}},
        {"BIOS.bin", "-all"}},
       true,
       {"Settings: Platform.ini of the current directory", "Update Progress: Completed"},
       {"Error"},
       Rom::kImage,
       std::pair<uint8_t, uint8_t>{1, 1},
       1},
      {"the shell's current directory reaches the core",
       {"", {{"tools/BIOS.bin", bios}}, {"BIOS.bin", "-all"}, "", "FS0:\\tools"},
       true,
       {"Update Progress: Completed"},
       {"Error"},
       Rom::kImage,
       std::pair<uint8_t, uint8_t>{2, 1},
       1},
      {"a firmware that refuses the tool: the initialisation ends the run",
       {refusing, withBios, {"BIOS.bin", "-all"}},
       false,
       {"Error: flash interface not initialised - Unsupported. Nothing was flashed."},
       {"Update Progress"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"-pq: the protection map, without a file, nothing flashed",
       {"", {}, {"-pq"}},
       true,
       {"Settings: the tool's own Platform.ini", "ROM MAP Protection", "Variable"},
       {"Error", "Update Progress"},
       Rom::kUntouched,
       std::pair<uint8_t, uint8_t>{0, 0},
       1},
      {"-g OUT.bin: the current BIOS saved",
       {"", {}, {"-g", "OUT.bin"}},
       true,
       {"Current BIOS saved to OUT.bin (8388608 bytes)"},
       {"Error", "Update Progress"},
       Rom::kUntouched,
       // Reading the ROM ends the firmware's update each time, without an
       // action: once for its size, once for its bytes.
       std::pair<uint8_t, uint8_t>{0, 0},
       2,
       {{"OUT.bin", InitialRom("")}}},
      {"[Log_file] FileName naming the file to flash: refused, the file kept",
       {"",
        {{"BIOS.bin", bios}, {"Platform.ini", BytesOf(LogIni("BIOS.bin"))}},
        {"BIOS.bin", "-all"}},
       false,
       {"The log file name BIOS.bin names a file this run reads; no log is written.",
        "Error: [Log_file] FileName BIOS.bin is the file to flash; nothing was flashed"},
       {"Update Progress"},
       Rom::kUntouched,
       std::nullopt,
       0,
       {{"BIOS.bin", bios}}},
      {"[Log_file] FileName naming the settings file: refused, the file kept",
       {"",
        {{"BIOS.bin", bios}, {"Platform.ini", BytesOf(LogIni("platform.INI"))}},
        {"BIOS.bin", "-all"}},
       false,
       {"The log file name platform.INI names a file this run reads; no log is written.",
        "Error: [Log_file] FileName platform.INI is the settings file; nothing was flashed"},
       {"Update Progress"},
       Rom::kUntouched,
       std::nullopt,
       0,
       {{"Platform.ini", BytesOf(LogIni("platform.INI"))}}},
      {"[Log_file] FileName with a directory: no log, the flash goes on",
       {"",
        {{"BIOS.bin", bios}, {"Platform.ini", BytesOf(LogIni("sub\\x.log"))}},
        {"BIOS.bin", "-all"}},
       true,
       {"The log file name sub\\x.log is not a plain file name; no log is written.",
        "Update Progress: Completed"},
       {"Error"},
       Rom::kImage,
       std::pair<uint8_t, uint8_t>{2, 1},
       1,
       {{"sub/x.log", std::nullopt}, {"TarvexFlash.Log", std::nullopt}}},
      {"-ec over an older, longer debug copy: the copy holds the EC image alone",
       {"",
        {{"EC.bin", samples::MakeEcImage()}, {"Olmic20h_0.bin", Bytes(0x30000, 0x77)}},
        {"EC.bin", "-ec"},
        " "},
       true,
       {"Olmic20h_0.bin"},
       {"Error"},
       Rom::kUntouched,
       std::pair<uint8_t, uint8_t>{2, 0},
       1,
       {{"Olmic20h_0.bin", samples::MakeEcImage()}}},
      {"-c: the final action clears CMOS",
       {"", withBios, {"BIOS.bin", "-all", "-c"}},
       true,
       {"Update Progress: Completed"},
       {"Error"},
       Rom::kImage,
       std::pair<uint8_t, uint8_t>{2, 1},
       1,
       {},
       1},
      {"-di: the tool's header is not shown",
       {"", withBios, {"BIOS.bin", "-all", "-DI"}},
       true,
       {"Settings: the tool's own Platform.ini", "Update Progress: Completed"},
       {"Error", "BIOS Flash Utility", "Version 1.2t.00"},
       Rom::kImage,
       std::pair<uint8_t, uint8_t>{2, 1},
       1},
      {"-alp: the tool says where ALP comes from, the flash goes on",
       {"", withBios, {"BIOS.bin", "-all", "-alp"}},
       true,
       {"-ALP: ALP comes from Platform.ini [ForceFlash] ALP and the firmware's policy",
        "Update Progress: Completed"},
       {"Error"},
       Rom::kImage,
       std::pair<uint8_t, uint8_t>{2, 1},
       1},
      {"-v: refused in one line, nothing flashed",
       {"", withBios, {"BIOS.bin", "-all", "-v"}},
       false,
       {"Error: '-v' is not supported"},
       {"Update Progress"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"a usage option without a bit on a board with a filter table: refused",
       {kLockedDown, withBios, {"BIOS.bin", "-bios", "-c"}},
       false,
       {"Error: invalid option - -c"},
       {"Update Progress"},
       Rom::kUntouched,
       std::nullopt,
       0},
      {"-g over an existing file: refused, the file kept",
       {"", {{"OUT.bin", oldSave}}, {"-g", "OUT.bin"}},
       false,
       {"Error: the file OUT.bin already exists; nothing was saved"},
       {"saved to"},
       Rom::kUntouched,
       std::nullopt,
       0,
       {{"OUT.bin", oldSave}}},
  };

  // One case; an ASSERT ends that case only.
  const auto check = [&](const Case& c) {
    std::vector<std::string> watch;
    for (const auto& [name, data] : c.files) watch.push_back(name);
    const ShellRun run = RunShell(c.setup, watch);
    const DryRunResult& r = run.result;
    const std::string console = Console(r);
    ASSERT_EQ(r.end, sim::RunEnd::kReturned) << r.OutcomeLine() << "\n" << console;
    EXPECT_EQ(r.testBedErrors, std::vector<std::string>{});
    if (c.success) {
      EXPECT_EQ(r.status, EFI_SUCCESS) << console;
    } else {
      EXPECT_TRUE(EFI_ERROR(r.status)) << console;
    }
    EXPECT_EQ(r.keysRead, r.keysGiven) << "every key the case gives is read";

    size_t from = 0;
    for (const std::string& text : c.shown) {
      const size_t at = console.find(text, from);
      EXPECT_NE(at, std::string::npos) << "missing (in order): " << text << "\n" << console;
      if (at != std::string::npos) from = at + text.size();
    }
    for (const std::string& text : c.hidden)
      EXPECT_EQ(console.find(text), std::string::npos) << "unexpected: " << text << "\n" << console;

    ASSERT_EQ(r.rom.size(), bios.size());
    if (c.rom == Rom::kUntouched) {
      EXPECT_EQ(WriteCalls(r), 0u);
      EXPECT_EQ(r.counts.written, 0u);
      EXPECT_TRUE(r.rom == InitialRom(c.setup.platform)) << "the ROM changed";
    } else {
      EXPECT_GT(r.counts.written, 0u);
      EXPECT_EQ(r.counts.failed, 0u);
      // Outside what the platform keeps the ROM holds the image; what it
      // keeps holds what it held.
      size_t wrong = 0;
      uint32_t firstWrong = 0;
      for (const flashsim::BlockReport& b : r.blocks) {
        const Bytes& want = b.state == BlockState::kReserved ? InitialRom(c.setup.platform) : bios;
        if (std::equal(r.rom.begin() + b.offset, r.rom.begin() + b.offset + b.size,
                       want.begin() + b.offset))
          continue;
        if (wrong++ == 0) firstWrong = b.offset;
      }
      EXPECT_EQ(wrong, 0u) << "blocks holding other bytes, the first at 0x" << std::hex
                           << firstWrong;
    }
    EXPECT_EQ(r.completionCount, c.completions);
    if (c.last) {
      ASSERT_TRUE(r.completion.has_value()) << "no 16h";
      EXPECT_EQ(r.completion->clearCmos, c.clearCmos);
      EXPECT_EQ(r.completion->action, c.last->first);
      EXPECT_EQ(r.completion->completeStatus, c.last->second);
    }
    for (const auto& [name, want] : c.files) {
      const std::optional<Bytes>& got = run.filesAfter.at(name);
      ASSERT_EQ(got.has_value(), want.has_value()) << name;
      if (want) {
        EXPECT_TRUE(*got == *want) << name << " holds other bytes";
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// With [CommonFlash] in the settings slot 0 hands the firmware (44h) the
// current and the new model and version: the tool identifies its input
// (slot 2) before it, so the new ones are the image's. A region image
// without a BVDT leaves them empty, and the run goes on.
TEST(FlashShellRun, TheCommonFlashCheckCarriesTheInputsModelAndVersion) {
  TempDir dir;
  const fs::path platform = EditedPlatform(
      dir.Path(), "common-flash.json", "\"smi\": {",
      "\"commonFlash\": { \"status\": 1, \"messageNumber\": 0, \"action\": 0 }, \"smi\": {");
  const std::string ini =
      SampleIniWith(";[CommonFlash]\r\n;SwitchString=/B /N", "[CommonFlash]\r\nSwitchString=/B /N");
  const Bytes& bios = SampleBios();
  const Bytes descriptor(bios.begin(), bios.begin() + 0x1000);
  struct Case {
    const char* name;
    std::map<std::string, Bytes> files;
    std::vector<std::string> args;
    std::string newModel, newVersion;
  };
  const Case cases[] = {
      {"a whole image",
       {{"BIOS.bin", bios}},
       {"BIOS.bin", "-all"},
       std::string(samples::kModelName),
       std::string(samples::kBiosVersion)},
      {"a descriptor image, without a BVDT",
       {{"DESC.bin", descriptor}},
       {"DESC.bin", "-desc"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Bytes> files = c.files;
    files["Platform.ini"] = BytesOf(ini);
    const DryRunResult r = RunShell({platform.string(), files, c.args}, {}).result;
    const std::string console = Console(r);
    EXPECT_EQ(r.status, EFI_SUCCESS) << console;
    ASSERT_EQ(r.commonFlash.size(), 1u) << console;
    const sim::vfw::CommonFlashRequest& q = r.commonFlash[0];
    EXPECT_TRUE(q.wellFormed);
    EXPECT_EQ(q.currentModel, std::string(samples::kModelName));
    EXPECT_EQ(q.currentVersion, "TK4N0102");
    EXPECT_EQ(q.newModel, c.newModel);
    EXPECT_EQ(q.newVersion, c.newVersion);
    EXPECT_EQ((std::vector<std::string>{"/B", "/N"}), q.switchWords);
  }
}

// A failed update names its cause in one line before the tool's general
// "Update BIOS Failed!"; nothing is written where the cause is found
// before the first block.
TEST(FlashShellRun, EveryFailureSaysWhy) {
  TempDir platforms;
  const fs::path d = platforms.Path();
  const std::string meLocked =
      EditedPlatform(d, "me-locked.json", "\"flash\": {",
                     "\"flash\": { \"meLockedRanges\": [ { \"offset\": \"0x1000\", \"size\": "
                     "\"0x2FF000\" } ],");
  const std::string part32 =
      EditedPlatform(d, "part32.json", "\"size\": \"0x800000\"", "\"size\": \"0x2000000\"");
  const std::string blocks64 =
      EditedPlatform(d, "blocks64.json", "\"blockSize\": \"0x1000\"", "\"blockSize\": \"0x10000\"");
  const Bytes& bios = SampleBios();
  Bytes noBvdt = bios;
  const std::string sig = "$BVDT$";
  const auto bvdt = std::search(noBvdt.begin(), noBvdt.end(), sig.begin(), sig.end());
  ASSERT_NE(bvdt, noBvdt.end());
  std::fill(bvdt, bvdt + std::ptrdiff_t(sig.size()), uint8_t{0});
  const Bytes half(bios.begin(), bios.begin() + 0x400000);
  const Bytes modelCheckOff =
      BytesOf(SampleIniWith("[Platform_Check]\r\nFlag=1", "[Platform_Check]\r\nFlag=0"));
  struct Case {
    const char* name;
    ShellSetup setup;
    std::string why;
    bool written;  // blocks were written before the cause showed
  };
  const Case cases[] = {
      {"a fixed range of size 0 ending past 4 GiB",
       {"", {{"BIOS.bin", bios}}, {"BIOS.bin", "-e:0,0,FFF00000"}},
       "Error: Bad argument. Update Address 0xfff00000 + size 0x800000 runs past 4 GiB",
       false},
      {"a fixed range past 4 GiB",
       {"", {{"BIOS.bin", bios}}, {"BIOS.bin", "-e:0,1000,FFFFFFFF"}},
       "Error: Bad argument. Update Address 0xffffffff + size 0x1000 runs past 4 GiB",
       false},
      {"a BIOS image as the EC image",
       {"", {{"BIOS.bin", bios}}, {"BIOS.bin", "-ec"}},
       "Error: the EC image (0x800000 bytes) is larger than the 2 MiB an EC image may have",
       false},
      {"an image without a BVDT",
       {"", {{"BIOS.bin", noBvdt}}, {"BIOS.bin", "-all"}},
       "Error: the image holds no BVDT record (its model name and version)",
       false},
      {"a 4 MiB image for the BIOS region of an 8 MiB part",
       {"", {{"HALF.bin", half}}, {"HALF.bin", "-bios"}},
       "Region size (0x400000) not match with current (0x500000).",
       false},
      {"a board that refuses writes to its ME region",
       {meLocked, {{"BIOS.bin", bios}}, {"BIOS.bin", "-all"}},
       "Error: the firmware refused to write the block at 0xff801000 (status 03h)",
       true},
      {"a 32 MiB part of 4 KiB blocks",
       {part32, {{"BIOS.bin", bios}}, {"BIOS.bin", "-all"}},
       "Error: the firmware describes a flash part of more than 4096 blocks, more than the flash "
       "block table holds",
       false},
      {"64 KiB blocks with the model check off (1Bh)",
       {blocks64, {{"BIOS.bin", bios}, {"Platform.ini", modelCheckOff}}, {"BIOS.bin", "-all"}},
       "Error: the flash part has blocks of 0x10000 bytes; the firmware's pre-flash check (1Bh) "
       "takes 4 KiB blocks only",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DryRunResult r = RunShell(c.setup, {}).result;
    const std::string console = Console(r);
    ASSERT_EQ(r.end, sim::RunEnd::kReturned) << r.OutcomeLine();
    EXPECT_TRUE(EFI_ERROR(r.status)) << console;
    const size_t why = console.find(c.why);
    EXPECT_NE(why, std::string::npos) << console;
    EXPECT_NE(console.find("Error: Update BIOS Failed!", why == std::string::npos ? 0 : why),
              std::string::npos)
        << console;
    EXPECT_EQ(r.counts.written > 0, c.written);
    const bool preFlash = std::any_of(r.calls.begin(), r.calls.end(),
                                      [](const auto& call) { return call.function == 0x1B; });
    EXPECT_FALSE(preFlash) << "1Bh was called";
  }

  // Where no 1Bh call is made (the model check on), 64 KiB blocks flash.
  const ShellRun run = RunShell({blocks64, {{"BIOS.bin", bios}}, {"BIOS.bin", "-all"}}, {});
  EXPECT_EQ(run.result.status, EFI_SUCCESS) << Console(run.result);
  EXPECT_GT(run.result.counts.written, 0u);
  EXPECT_EQ(run.result.counts.failed, 0u);
}

// The sample board as shipped: its descriptor locked, the BIOS master
// without write access to the descriptor and the ME region. The whole image
// stops at the first block the chipset refuses, and says which; with -bios
// the BIOS region is written and the rest of the ROM stays as it was.
TEST(FlashShellRun, TheLockedSampleBoardTakesTheBiosRegionOnly) {
  const Bytes bios = samples::MakeBiosImage();
  const Bytes& initial = InitialRom(kSamplePlatform);
  constexpr uint32_t kBiosRegion = 0x300000;

  const DryRunResult whole =
      RunShell({kSamplePlatform, {{"BIOS.bin", bios}}, {"BIOS.bin", "-all"}}, {}).result;
  const std::string wholeConsole = Console(whole);
  EXPECT_TRUE(EFI_ERROR(whole.status)) << wholeConsole;
  EXPECT_NE(wholeConsole.find("Error: the firmware refused to write the block at 0xff800000 "
                              "(status 03h)\n"),
            std::string::npos)
      << wholeConsole;
  EXPECT_NE(wholeConsole.find("Error: Update BIOS Failed!"), std::string::npos) << wholeConsole;
  EXPECT_TRUE(whole.rom == initial) << "a refused write changes nothing";

  const DryRunResult region =
      RunShell({kSamplePlatform, {{"BIOS.bin", bios}}, {"BIOS.bin", "-bios", "-all"}}, {}).result;
  EXPECT_EQ(region.status, EFI_SUCCESS) << Console(region);
  EXPECT_GT(region.counts.written, 0u);
  EXPECT_EQ(region.counts.failed, 0u);
  EXPECT_TRUE(std::equal(region.rom.begin(), region.rom.begin() + kBiosRegion, initial.begin()))
      << "the descriptor and the ME region stay";
  for (const flashsim::BlockReport& b : region.blocks) {
    if (b.state == BlockState::kWritten) {
      EXPECT_GE(b.offset, kBiosRegion) << std::hex << b.offset;
    }
    if (b.offset < kBiosRegion || b.state == BlockState::kReserved) continue;
    EXPECT_TRUE(std::equal(region.rom.begin() + b.offset, region.rom.begin() + b.offset + b.size,
                           bios.begin() + b.offset))
        << "BIOS block 0x" << std::hex << b.offset;
  }
}

// -g on a board whose firmware locks the ME region against reads: the
// file keeps what was read, but the tool says the ME bytes are not the
// ROM's and fails, so that a script does not take it for a full backup.
TEST(FlashShellRun, SaveOfALockedMeRegionIsNoBackup) {
  TempDir dir;
  const fs::path platform = EditedPlatform(
      dir.Path(), "me-locked.json", "\"flash\": {",
      "\"flash\": { \"meLockedRanges\": [ { \"offset\": \"0x1000\", \"size\": \"0x2000\" } ],");
  const ShellRun run = RunShell({platform.string(), {}, {"-g", "OUT.bin"}}, {"OUT.bin"});
  const DryRunResult& r = run.result;
  const std::string console = Console(r);
  EXPECT_EQ(r.status, EFI_ACCESS_DENIED) << console;
  EXPECT_NE(console.find("Warning: the ME region is locked: its bytes in OUT.bin are not the "
                         "ROM's (FFh); OUT.bin is no full backup (8388608 bytes written)"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("Current BIOS saved"), std::string::npos) << console;
  const std::optional<Bytes>& saved = run.filesAfter.at("OUT.bin");
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), r.rom.size());
  EXPECT_TRUE(std::all_of(saved->begin() + 0x1000, saved->begin() + 0x3000,
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(saved->begin() + 0x3000, saved->end(), r.rom.begin() + 0x3000))
      << "the rest is the ROM's";
}

// -g never writes over an existing file, also one too large to be read
// (over 4 GiB, sparse here): the existence test opens it.
TEST(FlashShellRun, SaveRefusesAnExistingFileOfAnySize) {
  TempDir dir;
  const fs::path big = dir.Path() / "OUT.bin";
  const uint64_t size = 0x140000000ull;  // 5 GiB
  { std::ofstream(big, std::ios::binary) << "kept"; }
  fs::resize_file(big, size);
  flashsim::DryRunOptions o;
  o.imagePath = kShell;
  o.fsRoot = dir.Path().string();
  o.args = {"-g", "OUT.bin"};
  const DryRunResult r = flashsim::RunDry(o);
  const std::string console = Console(r);
  EXPECT_TRUE(EFI_ERROR(r.status)) << console;
  EXPECT_NE(console.find("Error: the file OUT.bin already exists; nothing was saved"),
            std::string::npos)
      << console;
  EXPECT_EQ(fs::file_size(big), size);
  std::ifstream in(big, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  EXPECT_EQ(std::string(head, 4), "kept");
}

// The one-shot settings variable: it wins over every Platform.ini, and the
// core deletes it once it has read it; a run that ends at its command line
// does not read it, so it stays for the run that flashes.
TEST(FlashShellRun, TheSettingsVariableIsReadOnceByTheRunThatFlashes) {
  const std::string text = "[FlashComplete]\r\nAction=1\r\n";
  const flashsim::PresetVariable variable = {
      u"FlashINISettings",
      {0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}},
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      BytesOf(text)};
  const std::map<std::string, Bytes> files = {
      {"BIOS.bin", SampleBios()}, {"Platform.ini", BytesOf(samples::MakeShellPlatformIni())}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    bool left;
    std::string shown;
  };
  const Case cases[] = {
      {"the usage", {"-?"}, "\r", true, "-ALL              Flash all."},
      {"a refused option", {"BIOS.bin", "-zzz"}, "", true, "-zzz"},
      {"a missing file", {"NOPE.bin", "-all"}, "", true, "Error: cannot read the file NOPE.bin"},
      {"a flash",
       {"BIOS.bin", "-all"},
       "",
       false,
       "Settings: the FlashINISettings variable (read once, then deleted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellSetup setup{"", files, c.args, c.keys};
    setup.variables = {variable};
    const DryRunResult r = RunShell(setup, {}).result;
    const std::string console = Console(r);
    EXPECT_NE(console.find(c.shown), std::string::npos) << console;
    EXPECT_EQ(r.presetsLeft.size(), c.left ? 1u : 0u);
    if (c.left && !r.presetsLeft.empty()) {
      EXPECT_TRUE(r.presetsLeft[0].data == variable.data);
    }
    if (!c.left) {
      // The variable's settings, not the directory's (Action=2), decided.
      EXPECT_EQ(r.status, EFI_SUCCESS) << console;
      ASSERT_TRUE(r.completion.has_value());
      EXPECT_EQ(r.completion->action, 1);
    } else {
      EXPECT_EQ(r.completionCount, 0u);
    }
  }
}

}  // namespace
