// flashpack shell: the built FlashShellBare.efi filled with the built core,
// with and without a Platform.ini for the core's settings container, read
// back here without the packager's code; its refusals (one line, no output
// file); and the build's own build/FlashShell.efi.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_bytes.h"
#include "tools/flashpack/cli.h"
#include "host/samples.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testbytes::Get32;

const std::string kCore = FLASH_BUILD_DIR "/FlashCore.efi";
const std::string kBare = FLASH_BUILD_DIR "/FlashShellBare.efi";
const std::string kBuilt = FLASH_BUILD_DIR "/FlashShell.efi";
constexpr std::string_view kDrv = "$_PEMBRO_DRV_IMG";
constexpr std::string_view kIni = "$_PEMBRO_INI_IMG";
constexpr size_t kHeader = 24;

using testbytes::Occurrences;

// The data of the one container with this tag.
Bytes ContainerData(const Bytes& file, std::string_view tag) {
  const std::vector<size_t> at = Occurrences(file, tag);
  EXPECT_EQ(at.size(), 1u) << tag;
  if (at.size() != 1) return {};
  const uint32_t size = Get32(file, at[0] + 20);
  EXPECT_LE(size, Get32(file, at[0] + 16));
  return Bytes(file.begin() + std::ptrdiff_t(at[0] + kHeader),
               file.begin() + std::ptrdiff_t(at[0] + kHeader + size));
}

struct Cli {
  int status;
  std::string out, err;
};
Cli RunFlashpack(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = flashpack::RunCli(args, out, err);
  return {status, out.str(), err.str()};
}

// What the carried core must be: the given core, its settings container
// holding ini (or as it was when ini is empty).
void ExpectCarries(const Bytes& shell, const Bytes& core, const Bytes& ini) {
  const Bytes carried = ContainerData(shell, kDrv);
  ASSERT_EQ(carried.size(), core.size());
  const std::vector<size_t> iniAt = Occurrences(core, kIni);
  ASSERT_EQ(iniAt.size(), 1u);
  const size_t area = iniAt[0] + kHeader, areaSize = Get32(core, iniAt[0] + 16);
  if (ini.empty()) {
    EXPECT_TRUE(carried == core) << "the core was changed";
    return;
  }
  EXPECT_TRUE(ContainerData(carried, kIni) == ini);
  // Outside the settings container's size field and area, byte for byte.
  for (size_t i = 0; i < core.size(); ++i) {
    const bool inIni =
        (i >= iniAt[0] + 20 && i < iniAt[0] + kHeader) || (i >= area && i < area + areaSize);
    if (!inIni && carried[i] != core[i]) {
      ADD_FAILURE() << "the carried core differs at 0x" << std::hex << i;
      return;
    }
  }
}

TEST(FlashpackShell, PutsTheCoreIntoTheShellTool) {
  const Bytes core = testbytes::ReadFile(kCore);
  testfs::TempDir dir("flashpack_shell");
  const std::string text = "[FlashComplete]\r\nAction=1\r\n";
  const Bytes ini(text.begin(), text.end());
  const std::string iniPath = dir.Write("Platform.ini", ini);

  Cli r = RunFlashpack({"shell", "--core", kCore, "--shell", kBare, "--ini", iniPath, "-o",
                        dir.Path("with-ini.efi")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Bytes withIni = testbytes::ReadFile(dir.Path("with-ini.efi"));
  ExpectCarries(withIni, core, ini);
  EXPECT_EQ(withIni.size(), testbytes::ReadFile(kBare).size());

  // Without --ini the core goes in as it is; the built core carries no
  // settings, and the tool says so.
  r = RunFlashpack({"shell", "--core", kCore, "--shell", kBare, "-o", dir.Path("without-ini.efi")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: the core carries no Platform.ini"), std::string::npos) << r.err;
  ExpectCarries(testbytes::ReadFile(dir.Path("without-ini.efi")), core, {});

  // A packed tool serves as the template of a new one: the old core goes.
  r = RunFlashpack(
      {"shell", "--core", kCore, "--shell", dir.Path("with-ini.efi"), "-o", dir.Path("again.efi")});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectCarries(testbytes::ReadFile(dir.Path("again.efi")), core, {});
}

TEST(FlashpackShell, RefusalsAreOneLineAndWriteNothing) {
  testfs::TempDir dir("flashpack_shell");
  std::string taggedText = "[UI]\n";
  taggedText.append(kDrv);
  const Bytes tagged(taggedText.begin(), taggedText.end());
  const std::string taggedIni = dir.Write("tagged.ini", tagged);
  const std::string bigIni = dir.Write("big.ini", Bytes(FLASH_INI_AREA_SIZE + 1, 'x'));
  const std::string emptyIni = dir.Write("empty.ini", Bytes{});
  struct Case {
    std::vector<std::string> args;  // after "shell", before "-o OUT"
    int status;
    std::string error;  // part of the one line
  };
  const Case cases[] = {
      {{"--core", kCore, "--shell", kCore}, 1, "the shell tool template"},
      {{"--core", kBare, "--shell", kBare}, 1, "the core (--core)"},
      {{"--core", kCore, "--shell", kBare, "--ini", taggedIni}, 1, "settings file (--ini)"},
      {{"--core", kCore, "--shell", kBare, "--ini", bigIni}, 1, "larger than the area"},
      {{"--core", kCore, "--shell", kBare, "--ini", emptyIni}, 1, "empty"},
      {{"--core", kCore}, 2, "shell needs --shell"},
      {{"--shell", kBare}, 2, "shell needs --core"},
      {{"--core", kCore, "--shell", kBare, "extra"}, 2, "unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"shell"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", dir.Path("out.efi")});
    const Cli r = RunFlashpack(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir.Path("out.efi")));
  }
}

// The build's FlashShell.efi: the built core with the shell tool's sample
// Platform.ini.
TEST(FlashpackShell, TheBuildMakesTheReadyTool) {
  const std::string ini = samples::MakeShellPlatformIni();
  ExpectCarries(testbytes::ReadFile(kBuilt), testbytes::ReadFile(kCore),
                Bytes(ini.begin(), ini.end()));
}

}  // namespace
