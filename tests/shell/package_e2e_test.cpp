// FlashShell.efi on packages, end to end in the dry run: the built tool
// with package blocks behind it (the builder's own code), started on
// virtual platforms. One package serves three boards told apart by a PCI
// register, an I/O port and the model name; a fourth board that no entry
// names is refused; damaged packages are refused before anything reaches
// the flash; the package's resources feed the ME update and its EDT
// commands reach the firmware; the Orla prompts answer scripted keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "tools/flashpack/package.h"
#include "host/samples.h"
#include "sim/dryrun/dry_run.h"
#include "tests/support/wide_text.h"

namespace {

using flashpack::Bytes;
namespace fs = std::filesystem;

const std::string kPlatforms = FLASH_SOURCE_DIR "/tests/platforms/";

// Each board's image: the sample BIOS with a marker of its own in a block
// the update writes.
constexpr size_t kMarkerLength = 16;

struct Images {
  size_t markerAt = 0;
  Bytes a, b, c;
};

const Images& BoardImages() {
  static const Images images = [] {
    Images i;
    samples::BiosLayout layout;
    const Bytes base = samples::MakeBiosImage(&layout);
    i.markerAt = layout.blankFileOffset + 0x100;
    auto mark = [&](const char* text) {
      Bytes image = base;
      std::copy(text, text + kMarkerLength, image.begin() + std::ptrdiff_t(i.markerAt));
      return image;
    };
    i.a = mark("image of board A");
    i.b = mark("image of board B");
    i.c = mark("image of board C");
    return i;
  }();
  return images;
}

// The sample settings (the BIOS region selected, as the boards' locked
// descriptors need) with each whole line given replaced (its line end
// stays).
std::string Settings(const std::vector<std::pair<std::string, std::string>>& replace) {
  std::string ini = samples::MakePlatformIni();
  for (const auto& [line, with] : replace) {
    const size_t at = ini.find(line + "\r\n");
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) ini.replace(at, line.size(), with);
  }
  return ini;
}

// [MULTI_FD]: board A by the PCI dword at 0:1F.0 offset 8, board B by the
// 16-bit port 80h, board C by its model name; the model check takes both
// model names of the line.
std::string MultiBoardSettings(const std::string& extra = "") {
  return Settings({{"[MULTI_FD]\r\nFlag=0",
                    "[MULTI_FD]\r\nFlag=1\r\n"
                    "FD#00=PCI, 0, 1F, 0, 8, FFFFFFFF, 00007007, board-a.fd\r\n"
                    "FD#01=IO,80,FFFF,0112,board-b.fd\r\n"
                    "FD#02=ID,K4N-QEMU-Q36,board-c.fd"},
                   {"[Platform_Check]\r\nFlag=1", "[Platform_Check]\r\nFlag=2"},
                   {"PlatformName1=K4N-QEMU-Q35",
                    "PlatformName1=K4N-QEMU-Q35\r\nPlatformName2=K4N-QEMU-Q36" + extra}});
}

const Bytes& Shell() {
  static const Bytes shell = testbytes::ReadFile(FLASH_BUILD_DIR "/FlashShell.efi");
  return shell;
}

flashpack::PackageInputs ThreeBoardInputs(const std::string& ini) {
  flashpack::PackageInputs in;
  in.shell = Shell();
  const Images& i = BoardImages();
  in.images = {{"board-a.fd", i.a}, {"board-b.fd", i.b}, {"board-c.fd", i.c}};
  in.ini = Bytes(ini.begin(), ini.end());
  return in;
}

class TempDir : public testfs::TempDir {
 public:
  TempDir() : testfs::TempDir("package_e2e_test") {}
};

using testbytes::WriteFile;

struct ShellRun {
  flashsim::DryRunResult result;
  std::string console;
  std::string log;  // the debug log, when the settings turn it on
  std::vector<std::string> filesAfter;
  std::map<std::string, Bytes> contentsAfter;  // of the files the run was given
};

// The package as PKG.efi in the root of the volume, beside `files`,
// started from there with args on the platform file.
ShellRun RunPackage(const Bytes& package, const std::string& platform,
                    std::vector<std::string> args = {}, const std::string& keys = "",
                    const std::map<std::string, Bytes>& files = {}) {
  TempDir root;
  const fs::path image = root.Path() / "PKG.efi";
  WriteFile(image, package);
  for (const auto& [name, data] : files) WriteFile(root.Path() / name, data);
  flashsim::DryRunOptions options;
  options.imagePath = image.string();
  options.platformPath = platform;
  options.fsRoot = root.Path().string();
  options.args = std::move(args);
  options.keys = flashsim::ParseKeyScript(keys);
  ShellRun r;
  r.result = flashsim::RunDry(options);
  r.console = testtext::ScreenText(r.result.transcript);
  const fs::path log = root.Path() / "TarvexFlash.Log";
  if (fs::exists(log)) {
    const Bytes text = testbytes::ReadFile(log);
    for (size_t i = 0; i + 1 < text.size(); i += 2)  // UTF-16 or bytes: keep ASCII
      if (text[i] != 0 && text[i] < 0x80 && text[i + 1] == 0) r.log.push_back(char(text[i]));
    if (r.log.empty()) r.log.assign(text.begin(), text.end());
  }
  for (const auto& e : fs::directory_iterator(root.Path()))
    r.filesAfter.push_back(e.path().filename().string());
  for (const auto& [name, data] : files)
    if (fs::exists(root.Path() / name))
      r.contentsAfter[name] = testbytes::ReadFile(root.Path() / name);
  return r;
}

size_t Calls(const flashsim::DryRunResult& r, uint8_t function) {
  return size_t(std::count_if(r.calls.begin(), r.calls.end(), [&](const sim::vfw::CallRecord& c) {
    return c.function == function;
  }));
}

std::string Marker(const flashsim::DryRunResult& r) {
  const size_t at = BoardImages().markerAt;
  if (r.rom.size() < at + kMarkerLength) return "";
  return std::string(r.rom.begin() + std::ptrdiff_t(at),
                     r.rom.begin() + std::ptrdiff_t(at + kMarkerLength));
}

// Nothing reached the flash: no block write, no block changed.
void ExpectNothingFlashed(const ShellRun& r) {
  EXPECT_EQ(Calls(r.result, 0x15), 0u) << r.console;
  EXPECT_EQ(r.result.counts.written, 0u);
  EXPECT_EQ(r.result.counts.failed, 0u);
  EXPECT_NE(r.result.ExitCode(), 0);
}

TEST(PackageEndToEnd, OnePackageFlashesEachBoardItsOwnImage) {
  const Bytes package = flashpack::BuildPackage(ThreeBoardInputs(MultiBoardSettings()));
  struct Case {
    const char* platform;
    std::string image;
  };
  const Case cases[] = {
      {"multi-pci-board.json", "board-a.fd"},
      {"multi-io-board.json", "board-b.fd"},
      {"multi-model-board.json", "board-c.fd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    const ShellRun r = RunPackage(package, kPlatforms + c.platform);
    EXPECT_NE(r.console.find("Settings: the package's Platform.ini\n"), std::string::npos)
        << r.console;
    EXPECT_NE(r.console.find("Package image: " + c.image + " ("), std::string::npos) << r.console;
    EXPECT_EQ(r.result.ExitCode(), 0) << r.result.OutcomeLine() << "\n" << r.console;
    EXPECT_GT(r.result.counts.written, 0u);
    EXPECT_EQ(Marker(r.result),
              "image of " + std::string("board ") + char('A' + (c.image[6] - 'a')));
  }
}

// No entry matches the board, or the entry that matches names an image the
// package does not hold: refused before anything reaches the flash, never
// the first image instead.
TEST(PackageEndToEnd, ABoardWithoutItsImageIsRefused) {
  const std::string missing =
      Settings({{"[MULTI_FD]\r\nFlag=0",
                 "[MULTI_FD]\r\nFlag=1\r\nFD#00=PCI,0,1F,0,8,FFFFFFFF,00007007,board-x.fd"}});
  struct Case {
    const char* what;
    std::string ini, platform;
    std::vector<std::string> lines;
  };
  // The entry that matches board A names a file too long for the switch;
  // the one behind it, by model name, would pick board B's image.
  const std::string longName =
      Settings({{"[MULTI_FD]\r\nFlag=0",
                 "[MULTI_FD]\r\nFlag=1\r\nFD#00=PCI,0,1F,0,8,FFFFFFFF,00007007," +
                     std::string(64, 'a') + ".fd\r\nFD#01=ID,K4N-QEMU-Q35,board-b.fd"}});
  const Case cases[] = {
      {"the matching entry names a file over 63 characters",
       longName,
       "multi-pci-board.json",
       {"LoadPackageFD ([MULTI_FD] FD#00 names a file over 63 characters)\n",
        "Error: the [MULTI_FD] entry that matches this board names a file over 63 characters; "
        "nothing was flashed\n"}},
      {"no entry matches",
       MultiBoardSettings(),
       "multi-unknown-board.json",
       {"Error: no [MULTI_FD] entry of the package matches this board; nothing was flashed\n"}},
      {"the entry names no image of the package",
       missing,
       "multi-pci-board.json",
       {"LoadPackageFD (NO match)\n",
        "Error: the package holds no image board-x.fd; nothing was flashed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ShellRun r =
        RunPackage(flashpack::BuildPackage(ThreeBoardInputs(c.ini)), kPlatforms + c.platform);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = r.console.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "in\n" << r.console;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(r.console.find("Package image:"), std::string::npos);
    ExpectNothingFlashed(r);
    EXPECT_EQ(r.result.status, EFI_NOT_FOUND);
  }
}

// A package FILE given to the plain tool is taken the same way.
TEST(PackageEndToEnd, APackageGivenAsFileIsTakenTheSameWay) {
  const Bytes package = flashpack::BuildPackage(ThreeBoardInputs(MultiBoardSettings()));
  TempDir root;
  WriteFile(root.Path() / "FlashShell.efi", Shell());
  WriteFile(root.Path() / "boards.pkg", package);
  flashsim::DryRunOptions options;
  options.imagePath = (root.Path() / "FlashShell.efi").string();
  options.platformPath = kPlatforms + "multi-io-board.json";
  options.fsRoot = root.Path().string();
  options.args = {"boards.pkg"};
  const flashsim::DryRunResult r = flashsim::RunDry(options);
  const std::string console = testtext::ScreenText(r.transcript);
  EXPECT_NE(console.find("Package image: board-b.fd ("), std::string::npos) << console;
  EXPECT_EQ(Marker(r), "image of board B");
  EXPECT_EQ(r.ExitCode(), 0) << r.OutcomeLine() << "\n" << console;
}

TEST(PackageEndToEnd, DamagedPackagesAreRefusedBeforeAnythingIsSent) {
  flashpack::PackageInputs in =
      ThreeBoardInputs(MultiBoardSettings("\r\n[EDT]\r\nCommand1=edt9dw:80\r\n"));
  in.resources = {{"FwUpdLcl.efi", Bytes(64, 0x11)}, {"me.bin", Bytes(64, 0x22)}};
  const Bytes good = flashpack::BuildPackage(in);
  auto find = [&](const std::string& s, size_t from = 0) {
    return size_t(std::search(good.begin() + std::ptrdiff_t(from), good.end(), s.begin(), s.end()) -
                  good.begin());
  };
  const size_t p01 = find("$ROM_P01_"), p02 = find("$ROM_P02_"), ext = find("$EXT_PACK");
  const size_t r1 = find("$EXT_RESRC", find("$EXT_RESRC") + 1);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"image past the end", [&](Bytes& b) { testbytes::Put32(b, p01 + 13, 0x7FFFFFFF); },
       "#ROM_P01_ data runs past the end of the file"},
      {"two images over each other",
       [&](Bytes& b) {
         testbytes::Put32(b, p02 + 9, uint32_t(p01 + testbytes::Get32(b, p01 + 9) - p02));
       },
       "image blocks overlap"},
      {"resource over an image", [&](Bytes& b) { testbytes::Put32(b, r1 + 12, 0x100000); },
       "#EXT_RESRC overlaps an image block"},
      {"resource with a path", [&](Bytes& b) { b[r1 + 16] = '\\'; },
       "#EXT_RESRC name is not a plain file name"},
      {"resource with ..",
       [&](Bytes& b) {
         b[r1 + 16] = '.';
         b[r1 + 17] = '.';
       },
       "#EXT_RESRC name is not a plain file name"},
      // What inspect calls a problem the tool refuses.
      {"BIOS count 0", [&](Bytes& b) { b[ext + 13] = 0; }, "#EXT_PACK gives a BIOS count of 0"},
      {"BIOS count 255", [&](Bytes& b) { b[ext + 13] = 255; },
       "#EXT_PACK gives a BIOS count over 100"},
      {"BIOS count past the blocks", [&](Bytes& b) { b[ext + 13] = 4; },
       "#ROM_P03_ is missing (the BIOS count names it)"},
      {"two resources of one name",
       [&](Bytes& b) {
         const std::string name = "fwupdlcl.EFI";
         std::copy(name.begin(), name.end(), b.begin() + std::ptrdiff_t(r1 + 16));
         b[r1 + 16 + name.size()] = 0;
       },
       "#EXT_RESRC has the name of a resource before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = good;
    c.change(damaged);
    const ShellRun r = RunPackage(damaged, kPlatforms + "multi-pci-board.json");
    EXPECT_NE(
        r.console.find("Error: the package is damaged: " + c.message + "; nothing was flashed\n"),
        std::string::npos)
        << r.console;
    ExpectNothingFlashed(r);
    EXPECT_EQ(Calls(r.result, 0x41) + Calls(r.result, 0x42), 0u);
    EXPECT_EQ(r.result.status, EFI_VOLUME_CORRUPTED);
  }
}

// The settings of the package turn on the ME update and EDT: the core
// unpacks the tool and the ME image from the running package, asks the
// shell to run the tool (which the test bed's shell cannot: it records the
// request), removes the unpacked files again, and the EDT data reaches the
// firmware through 41h and 42h before the first block is written.
TEST(PackageEndToEnd, ResourcesFeedTheMeUpdateAndEdtCommandsReachTheFirmware) {
  const std::string ini =
      Settings({{"[MULTI_FD]\r\nFlag=0",
                 "[MULTI_FD]\r\nFlag=1\r\nFD#00=PCI,0,1F,0,8,FFFFFFFF,00007007,board-a.fd"},
                {"MEFileName=", "MEFileName=me.bin"},
                {"Command=", "Command=-generic"},
                {"[Log_file]\r\nFlag=0", "[Log_file]\r\nFlag=1"},
                {"[FactoryCopy]", "[EDT]\r\nCommand1=edt9dw:80\r\n\r\n[FactoryCopy]"}});
  flashpack::PackageInputs in = ThreeBoardInputs(ini);
  in.resources = {{"FwUpdLcl.efi", Bytes(100, 0x11)}, {"me.bin", Bytes(200, 0x22)}};
  const ShellRun r = RunPackage(flashpack::BuildPackage(in), kPlatforms + "multi-pci-board.json");
  EXPECT_NE(r.console.find("Package image: board-a.fd ("), std::string::npos) << r.console;
  EXPECT_EQ(Marker(r.result), "image of board A");
  EXPECT_NE(r.log.find("resource file saved. (FwUpdLcl.efi)"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("resource file saved. (me.bin)"), std::string::npos);
  EXPECT_NE(r.log.find("exec (FwUpdLcl.efi -f me.bin -generic)"), std::string::npos);
  const bool executeAsked = std::any_of(
      r.result.testBedErrors.begin(), r.result.testBedErrors.end(), [](const std::string& e) {
        return e.find("Execute (\"FwUpdLcl.efi -f me.bin -generic\")") != std::string::npos;
      });
  EXPECT_TRUE(executeAsked) << "the shell was asked to run the tool, with its command line";
  for (const std::string& f : r.filesAfter) EXPECT_TRUE(f != "FwUpdLcl.efi" && f != "me.bin") << f;

  // One extra-data block (41h also answers the PFAT question).
  ASSERT_EQ(Calls(r.result, 0x42), 1u);
  uint64_t edtAt = 0, firstWrite = UINT64_MAX;
  for (const auto& c : r.result.calls) {
    if (c.function == 0x42) edtAt = c.sequence;
    if (c.function == 0x15) firstWrite = std::min(firstWrite, c.sequence);
  }
  EXPECT_LT(edtAt, firstWrite);
}

// The ME update unpacks its two files into the current directory and
// deletes them after the run: a user's file of either name is never
// replaced, and the update is refused before anything is flashed.
TEST(PackageEndToEnd, TheMeUpdateLeavesTheUsersFilesAlone) {
  const std::string ini =
      Settings({{"[MULTI_FD]\r\nFlag=0",
                 "[MULTI_FD]\r\nFlag=1\r\nFD#00=PCI,0,1F,0,8,FFFFFFFF,00007007,board-a.fd"},
                {"MEFileName=", "MEFileName=me.bin"},
                {"Command=", "Command=-generic"}});
  flashpack::PackageInputs in = ThreeBoardInputs(ini);
  in.resources = {{"FwUpdLcl.efi", Bytes(100, 0x11)}, {"me.bin", Bytes(200, 0x22)}};
  const Bytes package = flashpack::BuildPackage(in);
  const Bytes mine(50, 0x5A);
  for (const std::string name : {"me.bin", "FwUpdLcl.efi"}) {
    SCOPED_TRACE(name);
    const ShellRun r =
        RunPackage(package, kPlatforms + "multi-pci-board.json", {}, "", {{name, mine}});
    EXPECT_NE(r.console.find("Warning! - a file " + name +
                             " is in the current directory; the ME update from the package "
                             "would replace it.\n"),
              std::string::npos)
        << r.console;
    ExpectNothingFlashed(r);
    ASSERT_EQ(r.contentsAfter.count(name), 1u) << name << " is gone";
    EXPECT_TRUE(r.contentsAfter.at(name) == mine) << name << " holds other bytes";
    for (const std::string& f : r.filesAfter)
      EXPECT_TRUE(f == "PKG.efi" || f == name) << f << " was left behind";
  }
}

// An EDT command the core refuses, or one too long to pass whole, stops the
// run before any extra data or block reaches the firmware.
TEST(PackageEndToEnd, RefusedEdtCommandsStopTheRun) {
  const std::string cases[] = {"edtZdw:80", "edt4s:" + std::string(130, 'x')};
  for (const std::string& command : cases) {
    SCOPED_TRACE(command);
    const Bytes package = flashpack::BuildPackage(ThreeBoardInputs(
        MultiBoardSettings("\r\n\r\n[EDT]\r\nCommand1=edt9dw:80\r\nCommand2=" + command)));
    const ShellRun r = RunPackage(package, kPlatforms + "multi-pci-board.json");
    EXPECT_NE(r.console.find("Error: [EDT] Command2 of the package is refused; nothing was "
                             "flashed\n"),
              std::string::npos)
        << r.console;
    ExpectNothingFlashed(r);
    EXPECT_EQ(Calls(r.result, 0x42), 0u);
  }
}

// The tool's own checks (the power check, then slot 0) come before the
// package's EDT data reaches the firmware: a run they stop has sent none.
// When slot 1 refuses later, the screen says that the data was sent.
TEST(PackageEndToEnd, EdtDataWaitsForTheToolsOwnChecks) {
  const Bytes package = flashpack::BuildPackage(
      ThreeBoardInputs(MultiBoardSettings("\r\n\r\n[EDT]\r\nCommand1=edt9dw:80")));
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> board;
    size_t edtBlocks;
    std::string shown;
  };
  const Case cases[] = {
      {"the power check refuses",
       [](nlohmann::json& b) {
         b["interface"]["ac"] = 0;
         b["interface"]["batteryCharge"] = 10;
       },
       0, "Error: the power supply does not allow flashing; nothing was flashed\n"},
      {"slot 0 cannot prepare the interface",
       [](nlohmann::json& b) {
         b["faults"] =
             nlohmann::json::parse(R"([{"function": "0x12", "status": "0x01", "from": 2}])");
       },
       0, "Error: Update BIOS Failed!\n"},
      {"slot 1 refuses another model",
       [](nlohmann::json& b) { b["identity"]["modelName"] = "K4N-OTHER"; }, 1,
       "Error: Update BIOS Failed!\nThe package's EDT data had been sent to the firmware before "
       "the update failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::ifstream in(kPlatforms + "multi-pci-board.json");
    nlohmann::json board = nlohmann::json::parse(in);
    c.board(board);
    const fs::path platform = dir.Path() / "board.json";
    std::ofstream(platform) << board.dump(2);
    const ShellRun r = RunPackage(package, platform.string());
    EXPECT_NE(r.console.find(c.shown), std::string::npos) << r.console;
    ExpectNothingFlashed(r);
    EXPECT_EQ(Calls(r.result, 0x42), c.edtBlocks) << r.console;
  }
}

// ---------------------------------------------------------------------------
// Orla

// The Orla board, with the build's VendorID and the changes of a case.
std::string OrlaBoard(const fs::path& dir, const std::function<void(nlohmann::json&)>& change) {
  std::ifstream in(kPlatforms + "orla-board.json");
  nlohmann::ordered_json board = nlohmann::ordered_json::parse(in);
  char vendor[8];
  std::snprintf(vendor, sizeof vendor, "0x%04X", unsigned(kVendorIdOrla));
  board["interface"]["vendorId"] = vendor;
  // A running BIOS older than the image (versions compare by their first
  // number: TK3N... before TK4N...).
  board["identity"]["modelVersion"] = "TK3N0100";
  nlohmann::json plain = board;
  change(plain);
  const fs::path path = dir / "orla.json";
  std::ofstream(path) << plain.dump(2);
  return path.string();
}

TEST(PackageEndToEnd, OrlaPromptsAnswerScriptedKeys) {
  // The sample settings with the whole version text compared.
  const std::string ini =
      Settings({{"[Bios_Version_Check]\r\nFlag=2", "[Bios_Version_Check]\r\nFlag=1"},
                {"BIOSVFEnable=1", "BIOSVFEnable=0"}});
  flashpack::PackageInputs in;
  in.shell = Shell();
  in.images = {{"orla.fd", BoardImages().a}};
  in.ini = Bytes(ini.begin(), ini.end());
  const Bytes package = flashpack::BuildPackage(in);
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> board;
    std::vector<std::string> args;
    std::string keys;
    bool flashed;
    std::vector<std::string> shown;  // in this order
    std::vector<std::string> notShown;
  };
  auto version = [](const char* v) {
    return [v](nlohmann::json& b) { b["identity"]["modelVersion"] = v; };
  };
  const Case cases[] = {
      {"replace declined",
       version("TK3N0100"),
       {},
       "nx",
       false,
       {"About to replace Orla System\nPress 'Y' to replace \"TK3N0100\" BIOS with \"TK4N0103\" "
        "BIOS",
        "ERROR: BIOS update cancelled by user\nPress any key to exit", "ROM update not performed"},
       {}},
      {"downgrade accepted",
       version("TK5N0100"),
       {},
       "y",
       true,
       {"You are about to flash your BIOS to an older version.\nOrla does not recommend flashing "
        "your BIOS to an older version.\nPress 'Y' to continue the flash process."},
       {"cancelled by user"}},
      {"same version with -nopause",
       version("TK4N0103"),
       {"-nopause"},
       "",
       true,
       {},
       {"Press 'Y'", "Press 'C'", "cancelled by user"}},
      {"no AC without -forceit",
       [](nlohmann::json& b) {
         b["interface"]["ac"] = 0;
         b["interface"]["batteryCharge"] = 101;
       },
       {},
       "",
       false,
       {"Error: the power supply does not allow flashing; nothing was flashed"},
       {"About to replace Orla System"}},
      {"-forceit without AC",
       [](nlohmann::json& b) {
         b["interface"]["ac"] = 0;
         b["interface"]["batteryCharge"] = 101;
       },
       {"-forceit"},
       "y",
       true,
       {"About to replace Orla System"},
       {"AC"}},
      {"-forcetype on another model",
       [](nlohmann::json& b) { b["identity"]["modelName"] = "ORLA-OTHER"; },
       {"-forcetype"},
       "y",
       true,
       {"About to replace Orla System"},
       {"Cannot use a"}},
      {"another model without -forcetype",
       [](nlohmann::json& b) { b["identity"]["modelName"] = "ORLA-OTHER"; },
       {},
       "x",
       false,
       {"Cannot use a \"ORLA-OTHER\" BIOS", "Rom update not performed."},
       {"About to replace"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const ShellRun r = RunPackage(package, OrlaBoard(dir.Path(), c.board), c.args, c.keys);
    size_t at = 0;
    for (const std::string& text : c.shown) {
      const size_t found = r.console.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << "\nin\n" << r.console;
      if (found != std::string::npos) at = found;
    }
    for (const std::string& text : c.notShown)
      EXPECT_EQ(r.console.find(text), std::string::npos) << text << "\nin\n" << r.console;
    EXPECT_EQ(r.result.keysRead, r.result.keysGiven) << "every scripted key answered a prompt";
    if (c.flashed) {
      EXPECT_EQ(r.result.ExitCode(), 0) << r.result.OutcomeLine() << "\n" << r.console;
      EXPECT_EQ(Marker(r.result), "image of board A");
    } else {
      ExpectNothingFlashed(r);
    }
  }
}

}  // namespace
