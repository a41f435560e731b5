// The dry run (flashsim): the built tool on the packaged sample update and
// on FaultImage.efi, its exit codes and platform-file refusals; and, at unit
// level, the run guard, the block classification, the key script and the
// screen picture.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sim/uefi/console_out.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/run_guard.h"
#include "sim/uefi/testbed.h"
#include "sim/uefi/variable_store.h"
#include "sim/vfw/vfw_platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_edit.h"
#include "tests/support/packaged_update_run.h"
#include "tests/support/run_program.h"
#include "tests/support/test_bytes.h"
#include "tests/support/testbed_fixture.h"
#include "host/containers.h"
#include "host/samples.h"
#include "sim/dryrun/dry_run.h"
#include "sim/dryrun/outputs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTool = FLASH_BUILD_DIR "/flashsim";
const std::string kFaultImage = FLASH_BUILD_DIR "/FaultImage.efi";

using testprogram::ProgramResult;

// Runs the flashsim tool with argv after the program name.
ProgramResult RunFlashsim(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kTool);
  return testprogram::RunProgram(argv);
}

using testbytes::ReadText;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TempDir : public testfs::TempDir {
 public:
  TempDir() : testfs::TempDir("flashsim_test") {}
};

// FlashUpdate.efi of the sample inputs, and the sample BIOS it carries.
struct SamplePackage {
  flashpack::Bytes packaged, bios;
};
const SamplePackage& Sample() {
  static const SamplePackage sample = {packaged::SampleLauncher(), packaged::SampleBios()};
  return sample;
}

// The sample platform file with one text change; `from` must occur.
std::string SampleBoardWith(const std::string& from, const std::string& to) {
  return testtext::ReplacedOnce(ReadText(FLASH_SOURCE_DIR "/sim/platforms/sample.json"), from, to,
                                "sample.json");
}

// The sample BIOS with its model name changed in the BVDT: an image for
// another model.
flashpack::Bytes OtherModelBios() {
  flashpack::Bytes bios = Sample().bios;
  const std::optional<flashpack::Bvdt> bvdt = flashpack::FindBvdt(bios);
  EXPECT_TRUE(bvdt && bvdt->model == "K4N-QEMU-Q35");
  if (!bvdt) return bios;
  const std::string model = "K4N-QEMU-Q35";
  const auto at = std::search(bios.begin() + std::ptrdiff_t(bvdt->offset), bios.end(),
                              model.begin(), model.end());
  EXPECT_NE(at, bios.end());
  if (at != bios.end()) at[model.size() - 1] = '9';
  return bios;
}

const char* const kNvBlockWarning =
    "1 block(s) written that the board's protection or private map protects, the first at "
    "offset 0x300000";
const char* const kOtherModelWarning =
    "the carried BIOS image is for model \"K4N-QEMU-Q39\", the board is \"K4N-QEMU-Q35\": the "
    "secure flow does not check the model";

// The warnings of a run, from the library: the sample package on the sample
// board names the one block of the NV data volume its settings release (the
// protection map keeps it otherwise); a carried image for another model and
// one smaller than the part are named too, and the run goes on as the core
// decides.
TEST(FlashsimWarnings, NameWhatATrustingUserWouldMiss) {
  const flashpack::Bytes bios = Sample().bios;
  const flashpack::Bytes otherModel = OtherModelBios();
  const flashpack::Bytes biosRegion(bios.begin() + 0x300000, bios.end());
  const std::string nvBlock = kNvBlockWarning;
  struct Case {
    const char* what;
    flashpack::Bytes bios;
    std::vector<std::string> warnings;
    std::string boardVersion = "";  // "": the sample board's TK4N0102
  };
  const std::string rule = " (VersionFormat XXXXNNNN)";  // the sample settings'
  const Case cases[] = {
      {"the sample", bios, {nvBlock}},
      {"a board at the image's version",
       bios,
       {"the carried BIOS image's version TK4N0103 is the board's own" + rule, nvBlock},
       "TK4N0103"},
      {"a board at a newer version",
       bios,
       {"the carried BIOS image's version TK4N0103 is older than the board's TK4N0104" + rule,
        nvBlock},
       "TK4N0104"},
      {"another model", otherModel, {kOtherModelWarning, nvBlock}},
      {"the BIOS region alone",
       biosRegion,
       {"the carried BIOS image (0x500000 bytes) is smaller than the board's flash part "
        "(0x800000 bytes)",
        nvBlock}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path image = dir.Path() / "FlashUpdate.efi";
    testbytes::WriteFile(image, packaged::Package(c.bios, samples::MakePlatformIni()));
    flashsim::DryRunOptions o;
    o.imagePath = image.string();
    if (!c.boardVersion.empty()) {
      o.platformPath =
          dir.Write("board.json", SampleBoardWith("\"modelVersion\": \"TK4N0102\"",
                                                  "\"modelVersion\": \"" + c.boardVersion + "\""));
    }
    const flashsim::DryRunResult r = flashsim::RunDry(o);
    EXPECT_EQ(r.warnings, c.warnings);
    const std::string summary = flashsim::Summary(r, "");
    for (const std::string& w : c.warnings)
      EXPECT_NE(summary.find("  warning: " + w + "\n"), std::string::npos) << summary;
    EXPECT_EQ(json::parse(flashsim::ReportJson(r))["warnings"], json(c.warnings));
  }
}

// The verdict on the ROM, by board: the reasons of the blocks that differ
// from the image, and what --strict makes of them (exit 1 only for a run
// that reported success with a difference the settings did not ask for).
TEST(FlashsimVerdict, SaysWhyEveryBlockDiffers) {
  const std::string sample = ReadText(FLASH_SOURCE_DIR "/sim/platforms/sample.json");
  // Without [ForceFlash] ALL=1 the core keeps the protection map's ranges.
  const std::string keepProtected = testtext::ReplacedOnce(
      samples::MakePlatformIni(), "[ForceFlash]\r\nALL=1", "[ForceFlash]\r\nALL=0", "Platform.ini");
  // A Secure Boot board whose internal map names the NV data volume as NV
  // storage, and settings that do not ask to update it.
  const std::string keepNvStorage = testtext::ReplacedOnce(
      samples::MakePlatformIni(), "UpdateNvStorage=1", "UpdateNvStorage=0", "Platform.ini");
  const std::string secureBoard = SampleBoardWith(
      "\"maps\": {",
      "\"secureBoot\": { \"setupMode\": 0 }, \"maps\": { \"bios\": [ { \"type\": 6, \"offset\": "
      "\"0x300000\", \"size\": \"0x40000\" } ],");
  const std::string flash = "\"flash\": {";
  struct Case {
    const char* what;
    std::string board;  // the platform file
    std::optional<std::string> ini;
    std::vector<std::string> args;  // flashsim's options before the image
    int exit, strictExit;
    std::map<std::string, size_t> reasons;
    std::vector<std::string> warnings = {kNvBlockWarning};
    flashpack::Bytes bios = {};  // empty: the sample BIOS
  };
  const size_t unselected = 354;  // DESC and ME blocks where the image is not FFh
  const Case cases[] = {
      {"locked descriptor", sample, {}, {}, 0, 0, {{"outside the selected regions", unselected}}},
      {"unlocked descriptor",
       SampleBoardWith(flash, flash + " \"descriptorLocked\": false,"),
       {},
       {},
       0,
       0,
       {{"outside the selected regions", unselected}}},
      {"a write-protected range",
       SampleBoardWith(flash, flash + " \"writeProtectedRanges\": [ { \"offset\": \"0x340000\", "
                                      "\"size\": \"0x8000\" } ],"),
       {},
       {},
       0,
       1,
       {{"outside the selected regions", unselected}, {"refused as write-protected (29h)", 8}}},
      {"the protection map kept",
       sample,
       keepProtected,
       {},
       0,
       0,
       {{"outside the selected regions", unselected}, {"reserved by the protection map", 1}},
       {}},
      {"a power cut",
       sample,
       {},
       {"--power-cut-at", "5"},
       1,
       1,
       {{"outside the selected regions", unselected},
        {"not reached (power lost at write 5)", 112},
        {"torn (power lost at write 5)", 1}}},
      {"NV storage kept",
       secureBoard,
       keepNvStorage,
       {},
       0,
       0,
       {{"outside the selected regions", unselected}, {"kept by the NV storage rule", 1}},
       {}},
      {"another model's image",
       sample,
       {},
       {},
       0,
       0,
       {{"outside the selected regions", unselected}},
       {kOtherModelWarning, kNvBlockWarning},
       OtherModelBios()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string platform = dir.Write("board.json", c.board);
    const std::string image = dir.Write(
        "FlashUpdate.efi", packaged::Package(c.bios.empty() ? packaged::SampleBios() : c.bios,
                                             c.ini.value_or(samples::MakePlatformIni())));
    for (const bool strict : {false, true}) {
      std::vector<std::string> argv = {"--platform", platform, "--out",
                                       (dir.Path() / "out").string()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      if (strict) argv.push_back("--strict");
      argv.push_back(image);
      const ProgramResult r = RunFlashsim(argv);
      EXPECT_EQ(r.status, strict ? c.strictExit : c.exit) << (strict ? "--strict " : "") << r.err;
      if (strict && c.strictExit == 1 && c.exit == 0) {
        EXPECT_NE(r.err.find("flashsim: --strict: "), std::string::npos) << r.err;
      }
    }
    const json report = json::parse(ReadText(dir.Path() / "out" / "report.json"));
    std::map<std::string, size_t> reasons;
    for (const json& b : report["verdict"]["differing"]) ++reasons[b["reason"].get<std::string>()];
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_EQ(report["verdict"]["romEqualsImage"], c.reasons.empty());
    EXPECT_EQ(report["warnings"], json(c.warnings));
  }
}

// A board whose firmware carries out the completion's action inside 16h
// (completion.takesAction), as a real board does: the run ends there, the
// screen already shows the update complete, and the run counts as
// succeeded when no block failed; without it the call returns and the
// image returns.
TEST(FlashsimCompletion, TheFirmwareCarriesOutTheActionWhenTheBoardSaysSo) {
  const std::string acting =
      SampleBoardWith("\"ec\": {", "\"completion\": { \"takesAction\": true }, \"ec\": {");
  const std::string shutdownIni =
      testtext::ReplacedOnce(samples::MakePlatformIni(), "[FlashComplete]\r\nAction=2,0",
                             "[FlashComplete]\r\nAction=1,0", "Platform.ini");
  struct Case {
    const char* what;
    std::string board;
    std::string ini;
    sim::RunEnd end;
    std::optional<EFI_RESET_TYPE> reset;
    std::string outcome;
  };
  const Case cases[] = {
      {"a board that only records the action",
       ReadText(FLASH_SOURCE_DIR "/sim/platforms/sample.json"), samples::MakePlatformIni(),
       sim::RunEnd::kReturned, std::nullopt, "the image returned Success (0x0)"},
      {"a reboot", acting, samples::MakePlatformIni(), sim::RunEnd::kReset, EfiResetCold,
       "the firmware's completion (16h) reset the system"},
      {"a power-off", acting, shutdownIni, sim::RunEnd::kReset, EfiResetShutdown,
       "the firmware's completion (16h) powered the system off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    flashsim::DryRunOptions o;
    o.platformPath = dir.Write("board.json", c.board);
    o.imagePath = dir.Write("FlashUpdate.efi", packaged::Package(packaged::SampleBios(), c.ini));
    const flashsim::DryRunResult r = flashsim::RunDry(o);
    EXPECT_EQ(r.end, c.end) << r.OutcomeLine();
    EXPECT_EQ(r.resetType, c.reset);
    EXPECT_EQ(r.resetByFirmware, c.reset.has_value());
    EXPECT_EQ(r.OutcomeLine(), c.outcome);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(r.completionCount, 1u);
    EXPECT_NE(flashsim::TranscriptLines(r.transcript).find("Update Progress: Completed"),
              std::string::npos);
    EXPECT_TRUE(r.testBedErrors.empty()) << r.testBedErrors.front();
  }
}

// The example board of docs/dry-run.md ("Describing your own board") runs
// as written: the sample update completes on it, writes the BIOS region
// only, keeps the private range, and warns of the NV data block the sample
// settings release.
TEST(FlashsimDocs, TheExampleBoardRunsAsWritten) {
  const std::string doc = ReadText(FLASH_SOURCE_DIR "/docs/dry-run.md");
  const size_t section = doc.find("## Describing your own board");
  ASSERT_NE(section, std::string::npos);
  const size_t open = doc.find("```json\n", section);
  ASSERT_NE(open, std::string::npos);
  const size_t from = open + std::string("```json\n").size();
  const size_t close = doc.find("```", from);
  ASSERT_NE(close, std::string::npos);
  TempDir dir;
  flashsim::DryRunOptions o;
  o.platformPath = dir.Write("my-board.json", doc.substr(from, close - from));
  o.imagePath = dir.Write("FlashUpdate.efi", Sample().packaged);
  const flashsim::DryRunResult r = flashsim::RunDry(o);
  EXPECT_EQ(r.platformName, "my-board");
  EXPECT_EQ(r.status, EFI_SUCCESS) << flashsim::TranscriptLines(r.transcript);
  EXPECT_GT(r.counts.written, 0u);
  for (const flashsim::BlockReport& b : r.blocks) {
    if (b.state != flashsim::BlockState::kWritten) continue;
    EXPECT_GE(b.offset, 0x300000u) << std::hex << b.offset;
    EXPECT_TRUE(b.offset < 0x7F0000u) << "the private range is kept: 0x" << std::hex << b.offset;
  }
  EXPECT_EQ(r.warnings,
            std::vector<std::string>{"1 block(s) written that the board's protection or private "
                                     "map protects, the first at offset 0x300000"});
}

// The section of the printed output after a "--- name ---" line.
std::string Section(const std::string& out, const std::string& name) {
  const std::string head = "--- " + name + " ---\n";
  const size_t at = out.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  const size_t end = out.find("\n--- ", from);
  return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// ---------------------------------------------------------------------------
// The packaged sample update on the built-in sample platform: every output
// file checked against the run's own report and the platform's start.

TEST(FlashsimSample, WritesEveryOutputOfThePackagedUpdate) {
  TempDir dir;
  const fs::path image = dir.Path() / "FlashUpdate.efi";
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(Sample().packaged.data()), Sample().packaged.size());
  const fs::path out = dir.Path() / "out";
  const ProgramResult r = RunFlashsim({"--out", out.string(), image.string()});
  ASSERT_EQ(r.signal, 0) << r.err;

  const json report = json::parse(ReadText(out / "report.json"));
  // The sample board's descriptor is locked: the update of the BIOS region
  // the sample Platform.ini selects completes.
  EXPECT_EQ(report["status"]["code"], "0x0") << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(report["exitCode"], r.status);
  EXPECT_EQ(report["platform"], "sample");
  EXPECT_EQ(report["outcome"], "returned");
  EXPECT_TRUE(report["blocks"]["newImageKnown"].get<bool>());

  // The sample platform as it started, to compare the ROM and EC with.
  sim::vfw::VirtualPlatform start =
      sim::vfw::VirtualPlatform::FromFile(FLASH_SOURCE_DIR "/sim/platforms/sample.json");
  EXPECT_EQ(start.Config().identity.modelName, u"K4N-QEMU-Q35") << "the samples' model";
  EXPECT_NE(start.Config().identity.modelVersion, u"TK4N0103") << "an older version";

  // rom.bin: written blocks hold the new image, every other block its old bytes.
  const std::vector<uint8_t> rom = testbytes::ReadFile((out / "rom.bin").string());
  ASSERT_EQ(rom.size(), start.RomSize());
  const std::string map = ReadText(out / "flash-map.svg");
  const std::regex cell(
      "<rect class=\"[\\w-]+\" data-state=\"(\\w+)\" x=\"\\d+\" y=\"\\d+\" width=\"9\" "
      "height=\"9\" fill=\"#\\w+\"><title>0x([0-9A-F]+): ");
  std::map<std::string, uint64_t> states;
  for (auto it = std::sregex_iterator(map.begin(), map.end(), cell); it != std::sregex_iterator();
       ++it) {
    const std::string state = (*it)[1];
    const uint32_t offset = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16));
    ++states[state];
    if (state == "written") {
      EXPECT_GE(offset, 0x300000u) << "a block written outside the BIOS region, which the "
                                      "descriptor keeps: 0x"
                                   << std::hex << offset;
    }
    const auto& expected = state == "written" ? Sample().bios : start.Rom();
    EXPECT_TRUE(
        std::equal(rom.begin() + offset, rom.begin() + offset + 0x1000, expected.begin() + offset))
        << state << " block at " << offset;
  }
  // flash-map.svg: one cell per block, as many of each state as the report says.
  EXPECT_EQ(states["written"] + states["reserved"] + states["unchanged"] + states["failed"],
            report["blocks"]["total"].get<uint64_t>());
  EXPECT_EQ(report["blocks"]["total"], 2048);
  for (const char* s : {"written", "reserved", "unchanged", "failed"})
    EXPECT_EQ(states[s], report["blocks"][s].get<uint64_t>()) << s;
  EXPECT_EQ(states["reserved"] + states["written"] + states["failed"] >= 64, true)
      << "the NV data volume (64 blocks) is kept or was touched";
  for (const char* band :
       {">DESC 0x0-0xFFF: BIOS master read-only<", ">ME 0x1000-0x2FFFFF: BIOS master read-only<",
        ">BIOS 0x300000-0x7FFFFF: BIOS master read/write<"})
    EXPECT_NE(map.find(band), std::string::npos) << band;

  // ec.bin: the EC part, untouched unless 20h wrote it.
  const std::string calls = ReadText(out / "calls.jsonl");
  const std::vector<uint8_t> ec = testbytes::ReadFile((out / "ec.bin").string());
  if (calls.find("\"function\":\"20h\"") == std::string::npos) {
    EXPECT_EQ(ec, start.EcRom());
  }
  EXPECT_EQ(ec.size(), 0x20000u);

  // calls.jsonl: one parsable line a call, numbered in order, as many as reported.
  uint64_t lines = 0;
  std::istringstream in(calls);
  for (std::string line; std::getline(in, line);) {
    const json c = json::parse(line);
    EXPECT_EQ(c["sequence"], ++lines);
    for (const char* reg : {"rax", "rbx", "rcx", "rdx", "rsi", "rdi"})
      EXPECT_TRUE(c["in"].contains(reg));
    EXPECT_TRUE(c["out"].contains("rax"));
    EXPECT_TRUE(c.contains("status"));
  }
  EXPECT_EQ(lines, report["firmwareCalls"]["total"].get<uint64_t>());
  EXPECT_EQ(report["completion"].is_null(),
            calls.find("\"function\":\"16h\"") == std::string::npos);
  EXPECT_GT(report["memory"]["peakPoolBytes"].get<uint64_t>(), Sample().bios.size())
      << "the launcher holds the carried BIOS image in pool";
  EXPECT_GT(report["memory"]["peakPages"].get<uint64_t>(), 0u);

  // screen.txt is the printed screen; console.txt the transcript, banner first.
  const std::string screen = ReadText(out / "screen.txt");
  EXPECT_EQ(screen, Section(r.out, "screen (80 x 25)") + "\n");
  EXPECT_NE(screen.find("BIOS Flash Utility"), std::string::npos) << screen;
  const std::string console = ReadText(out / "console.txt");
  EXPECT_LT(console.find("Do not remove the AC power"), console.find("BIOS Flash Utility"));
  EXPECT_EQ(console.find('\r'), std::string::npos);
  // The progress redraws: one line with the last state, not a run of them.
  std::istringstream consoleLines(console);
  for (std::string line; std::getline(consoleLines, line);)
    EXPECT_LE(Count(line, "Update Progress"), 1u) << line;
  if (report["completion"].is_object()) {
    // The summary names the action the report names.
    const std::string name = report["completion"]["actionName"];
    EXPECT_NE(Section(r.out, "summary").find("(" + name + ")"), std::string::npos);
  }
  // screen.svg shows the same characters: every non-blank screen character
  // is one text element.
  const std::string svg = ReadText(out / "screen.svg");
  size_t glyphs = 0;
  for (char c : screen) glyphs += c != ' ' && c != '\n';
  EXPECT_EQ(Count(svg, "<text "), glyphs);

  // The summary names the outcome and where the report and map are.
  const std::string summary = Section(r.out, "summary");
  EXPECT_NE(summary.find(report["message"].get<std::string>()), std::string::npos) << summary;
  EXPECT_NE(summary.find((out / "report.json").string()), std::string::npos) << summary;
  EXPECT_NE(summary.find((out / "flash-map.svg").string()), std::string::npos) << summary;
}

// ---------------------------------------------------------------------------
// Never hangs, never dies without a word: FaultImage.efi misbehaves on the
// first key, and every run ends with an exit status and a report.

TEST(FlashsimGuard, EveryRunEndsWithAReport) {
  struct Case {
    const char* keys;
    std::vector<std::string> extra;
    const char* outcome;
    const char* message;  // part of the report's message
    int exitCode;
  };
  const Case cases[] = {
      {"i", {}, "fault", "invalid instruction, at the started application", 1},
      {"w",
       {},
       "fault",
       "wild pointer: access to 0x10 (no memory there), at the started application",
       1},
      {"j",
       {},
       "fault",
       "jump to 0x20, where there is no code, at 0x20, called from the started application",
       1},
      {"s", {}, "fault", "stack overflow, at the started application", 1},
      {"l", {"--timeout", "1"}, "wall-clock limit", "wall-clock limit", 1},
      {"t", {"--virtual-timeout", "5"}, "virtual-time limit", "virtual-time limit", 1},
      {"k", {}, "key script ran out", "after the key script had run out", 1},
      {"r", {}, "reset", "warm reset with status Success", 0},
      {"R", {}, "reset", "shutdown reset with status Device Error", 1},
      {"e", {}, "returned", "returned Device Error", 1},
      {"x", {}, "returned", "returned Success", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TempDir dir;
    std::vector<std::string> argv = {"--keys", c.keys, "--out", dir.Path().string()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(kFaultImage);
    const ProgramResult r = RunFlashsim(argv);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, c.exitCode) << r.out << r.err;
    const json report = json::parse(ReadText(dir.Path() / "report.json"));
    EXPECT_EQ(report["outcome"], c.outcome);
    EXPECT_NE(report["message"].get<std::string>().find(c.message), std::string::npos)
        << report["message"];
    // The console up to the end, whatever the end was.
    EXPECT_EQ(ReadText(dir.Path() / "console.txt").rfind("FaultImage: key?\n", 0), 0u);
    if (std::string(c.outcome) != "returned" && std::string(c.outcome) != "reset") {
      EXPECT_NE(r.out.find("--- console transcript so far ---\nFaultImage: key?\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.err.find("flashsim: " + report["message"].get<std::string>()), std::string::npos)
          << r.err;
    }
  }
}

// An OUT that no platform answers ends the run as a fault naming the port
// (flashsim always installs a platform, so this is shown here, in-process).
class GuardTest : public TestBedTest {};

TEST_F(GuardTest, AnOutWithoutAPlatformIsAFaultNamingThePort) {
  const EFI_GUID vendor = {
      0x5E1A7C3B, 0x9D24, 0x4F6E, {0x8B, 0x71, 0x2C, 0x0D, 0x9E, 0x4A, 0x6F, 0x13}};
  auto put = [&](const std::u16string& name, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    Bed().variables().Put(name, vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                          std::vector<uint8_t>(p, p + size));
  };
  const uint32_t mode = 2;  // one OUT
  put(u"TestImageMode", &mode, sizeof mode);
#pragma pack(push, 1)
  struct {
    uint16_t port;
    uint32_t rax, rbx;
  } io = {0xB2, 0xA5, 0};
#pragma pack(pop)
  put(u"TestImageIo", &io, sizeof io);
  const std::vector<uint8_t> file = testbytes::ReadFile(FLASH_BUILD_DIR "/TestImage.efi");
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(Bed().images().Load(file.data(), file.size(), Bed().HostImageHandle(),
                                Bed().FileSystemHandle(), &h),
            EFI_SUCCESS);
  const sim::RunOutcome outcome =
      sim::RunGuarded(Bed(), {}, [&] { return Bed().images().StartImage(h, nullptr, nullptr); });
  ASSERT_EQ(outcome.end, sim::RunEnd::kFault);
  EXPECT_TRUE(outcome.fault.io);
  EXPECT_EQ(sim::FaultKind(outcome.fault), "OUT to port 0xB2 with no platform answering");
  const auto where = Bed().images().Locate(outcome.fault.rip);
  ASSERT_TRUE(where.has_value()) << "the fault lies in the image";
  EXPECT_EQ(where->handle, h);
  // The guard is gone afterwards: a run without it uses the trap as before.
  EXPECT_FALSE(sim::HasIoHandler());
}

// ---------------------------------------------------------------------------
// Exit status 2 and one line naming the problem: bad arguments and every
// platform-file refusal, each in bounded time.

// flashsim's options stand before the image; what follows it is the
// image's own command line. One of flashsim's options after the image was
// meant for flashsim: refused, nothing run. An image that never reads its
// command line (FaultImage.efi, like the launcher) refuses arguments too.
TEST(FlashsimArguments, WhatFollowsTheImageIsTheImagesOrRefused) {
  TempDir dir;
  const fs::path out = dir.Path() / "out";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when the run succeeds
  };
  const Case cases[] = {
      {{"--keys", "x", kFaultImage, "--out", out.string()}, "'--out' comes after IMAGE.efi"},
      {{"--keys", "x", kFaultImage, "--json"}, "'--json' comes after IMAGE.efi"},
      {{kFaultImage, "--platform=board.json"}, "'--platform=board.json' comes after IMAGE.efi"},
      {{"--keys", "x", kFaultImage, "BIOS.bin", "-all"},
       "the image takes no command line, so the arguments after IMAGE.efi were not used"},
      {{"--keys", "x", "--out", out.string(), "--", kFaultImage}, ""},
      {{"--keys", "\\r", "--json", FLASH_BUILD_DIR "/FlashShell.efi", "-?"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramResult r = RunFlashsim(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("put flashsim's options before IMAGE.efi"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::exists(out / "report.json")) << "the run with --out before the image";
}

TEST(FlashsimRefusals, BadArgumentsAndPlatformFiles) {
  TempDir dir;
  const fs::path d = dir.Path();
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(d / name, std::ios::binary) << text;
    return (d / name).string();
  };
  fs::create_directory(d / "sub");
  write("empty.bin", "");
  std::string alternating = "{\"flash\":{\"size\":\"0xC00000\",\"blocks\":[";
  std::string sameSize = "{\"flash\":{\"size\":\"0x800000\",\"blocks\":[";
  for (int i = 0; i < 32768; ++i) {
    alternating +=
        std::string(i ? "," : "") + "{\"size\":" + (i % 2 ? "512" : "256") + ",\"count\":1}";
    sameSize += std::string(i ? "," : "") + "{\"size\":256,\"count\":1}";
  }
  std::string faults = "{\"faults\":[";
  for (int i = 0; i < 2000; ++i)
    faults += std::string(i ? "," : "") + "{\"function\":21,\"status\":1}";
  struct Case {
    std::vector<std::string> args;  // before the image
    std::string error;              // part of the one line
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--timeout", "0"}, "--timeout: 0 is not 1 to 1000000 seconds"},
      {{"--timeout", "ten"}, "--timeout: 'ten' is not a whole number of seconds"},
      {{"--keys", "\\q"}, "--keys: unknown escape '\\q'"},
      {{"--platform", (d / "missing.json").string()}, "platform: cannot read the platform file"},
      {{"--platform", d.string()}, "it is a directory"},
      {{"--platform", "/dev/zero"}, "the platform file '/dev/zero': it is a device"},
      {{"--platform", write("empty.json", "")},
       "the platform file '" + (d / "empty.json").string() + "': the file is empty"},
      {{"--platform", write("overflow.json", "{\"flash\":{\"size\":1e400}}")},
       "platform.flash.size: 1e400 is out of range"},
      {{"--platform", write("dir.json", "{\"flash\":{\"size\":\"0x10000\",\"image\":\"sub\"}}")},
       "platform.flash.image: cannot read the image file"},
      {{"--platform",
        write("emptyimage.json", "{\"flash\":{\"size\":\"0x10000\",\"image\":\"empty.bin\"}}")},
       "platform.flash.image: cannot read the image file '" + (d / "empty.bin").string() +
           "': the file is empty"},
      {{"--platform",
        write("device.json", "{\"flash\":{\"size\":\"0x10000\",\"image\":\"/dev/zero\"}}")},
       "platform.flash.image: cannot read the image file '/dev/zero': it is a device"},
      {{"--platform", write("alternating.json", alternating + "]}}")},
       "platform.flash.blocks: the block map would need more than 127 entries"},
      {{"--platform", write("faults.json", faults + "]}")},
       "platform.faults: 2000 entries, at most 1024"},
      {{"--platform", write("deep.json", std::string(100, '[') + std::string(100, ']'))},
       "nested deeper than 32 levels"},
      {{"--platform", write("twice.json", "{\"smi\":{\"port\":1,\"port\":2}}")},
       "platform.smi.port: given twice"},
      {{"--platform", write("notjson.json", "{")}, "platform: not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = c.args;
    argv.push_back(kFaultImage);  // nothing runs: no key is needed
    const ProgramResult r = RunFlashsim(argv);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "nothing was run";
  }
  // No image at all, or an image the loader refuses.
  EXPECT_EQ(RunFlashsim({}).status, 2);
  const ProgramResult notPe = RunFlashsim({write("text.efi", "not an image")});
  EXPECT_EQ(notPe.status, 2);
  EXPECT_NE(notPe.err.find("LoadImage"), std::string::npos) << notPe.err;
  // 32768 runs of one size are a valid part of 32768 blocks.
  const ProgramResult big = RunFlashsim(
      {"--keys", "x", "--json", "--platform", write("same.json", sameSize + "]}}"), kFaultImage});
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(json::parse(big.out)["blocks"]["total"], 32768);
}

// ---------------------------------------------------------------------------
// Unit level.

TEST(FlashsimBlocks, ClassifiesEachBlockFromTheFirmwareRecords) {
  sim::vfw::PlatformConfig config;
  config.flash.size = 0x10000;  // 16 blocks of 4 KiB
  config.maps.protection = {{2, sim::vfw::RomLocation::Offset(0x2000), 0x1000}};
  config.flash.failingBlocks = {0x7000};
  const uint32_t base = 0xFFFF0000;
  std::vector<sim::vfw::SpiFlash::Block> blocks;
  for (uint32_t i = 0; i < 16; ++i) blocks.push_back({i * 0x1000, 0x1000});
  std::vector<uint8_t> rom(0x10000, 0xFF), next(0x10000, 0xFF);
  std::vector<uint64_t> erases(16, 0);
  for (uint32_t b : {3u, 4u, 7u}) erases[b] = 1;
  std::fill(next.begin() + 0x3000, next.begin() + 0x4000, 0x33);
  std::fill(rom.begin() + 0x3000, rom.begin() + 0x4000, 0x33);    // written as meant
  std::fill(next.begin() + 0x4000, next.begin() + 0x5000, 0x44);  // written, reads other bytes
  std::fill(next.begin() + 0x9000, next.begin() + 0xA000, 0x99);  // read, differs, not written
  sim::vfw::CallRecord refused;
  refused.function = 0x15;
  refused.rdi = base + 0x5000;
  refused.rcx = 0x1000;
  refused.status = 0x29;
  sim::vfw::CallRecord compare;
  compare.function = 0x14;
  compare.rdi = base + 0x8000;
  compare.rcx = 0x2000;
  const auto reports =
      flashsim::ClassifyBlocks(config, blocks, erases, {refused, compare}, rom, base, &next);
  using S = flashsim::BlockState;
  const S expected[16] = {S::kUnchanged, S::kUnchanged, S::kReserved,  S::kWritten,
                          S::kFailed,    S::kFailed,    S::kUnchanged, S::kFailed,
                          S::kUnchanged, S::kUnchanged, S::kUnchanged, S::kUnchanged,
                          S::kUnchanged, S::kUnchanged, S::kUnchanged, S::kUnchanged};
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(reports[i].state, expected[i]) << "block " << i;
    EXPECT_EQ(reports[i].equalToNew, i == 8)
        << "block " << i << ": only block 8 was compared and equal";
  }
  const flashsim::BlockCounts c = flashsim::CountBlocks(reports);
  EXPECT_EQ(c.total, 16u);
  EXPECT_EQ(c.written, 1u);
  EXPECT_EQ(c.failed, 3u);
  EXPECT_EQ(c.reserved, 1u);
  EXPECT_EQ(c.skippedEqual, 1u);
  // Without the new image a written block is only written, and nothing is equal.
  const auto blind = flashsim::ClassifyBlocks(config, blocks, erases, {}, rom, base, nullptr);
  EXPECT_EQ(blind[4].state, S::kWritten);
  EXPECT_EQ(blind[7].state, S::kFailed) << "a failing block that was written";
  EXPECT_EQ(flashsim::CountBlocks(blind).skippedEqual, 0u);
  // ... unless the write engine compared a block between the flash hooks
  // and left it: a read outside them (a save, a query) is no compare.
  auto hook = [](uint8_t phase, uint8_t result) {
    sim::vfw::CallRecord c;
    c.function = 0x1A;
    c.rcx = uint64_t{result} << 8 | phase;
    return c;
  };
  sim::vfw::CallRecord early = compare;
  early.rdi = base + 0xB000;
  early.rcx = 0x1000;
  const auto engine = flashsim::ClassifyBlocks(
      config, blocks, erases, {early, hook(1, 0), compare, hook(2, 1)}, rom, base, nullptr);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(engine[i].equalToNew, i == 8 || i == 9) << "block " << i;
  EXPECT_EQ(flashsim::CountBlocks(engine).skippedEqual, 2u);
}

// console.txt as a person reads it: a CR alone returns to the start of the
// line, so a progress redraw keeps its last state.
TEST(FlashsimTranscript, LinesKeepTheLastStateOfARedraw) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"a\r\nb", "a\nb\n"},
      {u"x\n\ny\n", "x\n\ny\n"},
      {u"Update Progress:   0%\rUpdate Progress:  50%\rUpdate Progress: Completed\r\n",
       "Update Progress: Completed\n"},
      {u"abcdef\rXY", "XYcdef\n"},
      {u"\r\n", "\n"},
      {u"", ""},
      {u"caf\u00e9", "caf\xc3\xa9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(flashsim::ToUtf8(c.in));
    EXPECT_EQ(flashsim::TranscriptLines(c.in), c.out);
  }
  EXPECT_STREQ(flashsim::ActionName(0), "none");
  EXPECT_STREQ(flashsim::ActionName(1), "shut down");
  EXPECT_STREQ(flashsim::ActionName(2), "reboot");
}

TEST(FlashsimKeys, ParsesTheKeyScript) {
  const auto keys = flashsim::ParseKeyScript("y\\r\\e\\\\\n\xC3\xA9");
  const std::vector<std::pair<char16_t, uint16_t>> expected = {
      {u'y', 0}, {u'\r', 0}, {0, 0x17}, {u'\\', 0}, {u'\r', 0}, {u'\u00E9', 0}};
  ASSERT_EQ(keys.size(), expected.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].unicode, expected[i].first) << i;
    EXPECT_EQ(keys[i].scan, expected[i].second) << i;
  }
  for (const char* bad : {"\\", "\\x", "\xFF", "\xC3"})
    EXPECT_THROW(flashsim::ParseKeyScript(bad), std::invalid_argument) << bad;
}

TEST(FlashsimScreen, DrawsColoursBoxesAndEscapes) {
  flashsim::DryRunResult r;
  r.screen.assign(80 * 25, {u' ', 0x07});
  r.screen[0] = {u'\u2554', 0x1E};  // a box corner, yellow on blue
  r.screen[1] = {u'<', 0x1E};
  r.screen[80 * 24 + 79] = {u'&', 0x4F};  // white on red, last cell
  const std::string svg = flashsim::ScreenSvg(r);
  EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"18\" height=\"16\" fill=\"#0000AA\"/>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<text x=\"0\" y=\"12\" fill=\"#FFFF55\">\xE2\x95\x94</text>"),
            std::string::npos);
  EXPECT_NE(svg.find("<text x=\"9\" y=\"12\" fill=\"#FFFF55\">&lt;</text>"), std::string::npos);
  EXPECT_NE(svg.find("<rect x=\"711\" y=\"384\" width=\"9\" height=\"16\" fill=\"#AA0000\"/>"),
            std::string::npos);
  EXPECT_NE(svg.find("fill=\"#FFFFFF\">&amp;</text>"), std::string::npos);
  EXPECT_EQ(Count(svg, "<text "), 3u);
}

}  // namespace
