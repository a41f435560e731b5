// Power lost at every block write of a normal shell update
// (FlashShell.efi BIOS.bin -bios -all, the tool carrying its sample Platform.ini),
// and the same command run again on the flash as it was left; the same
// sweep as the launcher's (tests/support/power_loss_run.h), on the same board, and
// its table "power-loss-shell".
//
// With the sample Platform.ini ([Bios_Version_Check] Flag=2) the version
// check follows the firmware's policy, which on this board leaves it off, so
// the second run is not refused when the restarted board reports the new
// version. With the check on (Flag=1) and the board's policy not allowing
// an equal version, the version policy refuses it; the last test shows
// what the user sees then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/packaged_update_run.h"
#include "tests/support/power_loss_run.h"
#include "tests/support/test_bytes.h"
#include "host/samples.h"
#include "tools/flashpack/shell_pack.h"
#include "tests/support/temp_dir.h"

namespace {

using packaged::Bytes;
using packaged::kBlock;

constexpr int kShards = 24;

// The directory served as the shell's volume, holding BIOS.bin; removed
// when the process ends.
class Volume {
 public:
  Volume() { dir_.Write("BIOS.bin", packaged::SampleBios()); }
  std::string Path() const { return dir_.Path().string(); }

 private:
  testfs::TempDir dir_{"power_loss_shell"};
};

const Volume& ShellVolume() {
  static const Volume volume;
  return volume;
}

powerloss::Flow MakeShellFlow(const Bytes& tool) {
  powerloss::Flow f;
  f.name = "shell";
  f.updater = tool;
  f.shell = powerloss::ShellCommand{{u"FlashShell.efi", u"BIOS.bin", u"-bios", u"-all"},
                                    ShellVolume().Path()};
  f.image = packaged::SampleBios();
  f.old = packaged::OldRom(f.image);
  f.board = [](const Bytes& rom) { return packaged::SampleBoard(rom); };
  return f;
}

const powerloss::Flow& ShellFlow() {
  static const powerloss::Flow flow =
      MakeShellFlow(testbytes::ReadFile(FLASH_BUILD_DIR "/FlashShell.efi"));
  return flow;
}

const powerloss::Baseline& ShellBaseline() {
  static const powerloss::Baseline base = powerloss::Measure(ShellFlow());
  return base;
}

class ShellPowerLoss : public ::testing::TestWithParam<int> {};

TEST_P(ShellPowerLoss, TheSecondRunFinishesTheUpdate) {
  const powerloss::Baseline& base = ShellBaseline();
  ASSERT_EQ(base.problem, "");
  const powerloss::ShardResult r = powerloss::SweepShard(ShellFlow(), base, GetParam(), kShards);
  std::printf("%s", r.table.c_str());
  for (size_t i = 0; i < r.failures.size() && i < 5; ++i)
    ADD_FAILURE() << "power cut at block write " << r.failures[i];
  EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " cuts not recovered";
}

INSTANTIATE_TEST_SUITE_P(EveryBlockWrite, ShellPowerLoss, ::testing::Range(0, kShards));

// With the version check on ([Bios_Version_Check] Flag=1), a cut after the block of the BVDT record
// has been written leaves a board that reports the image's own version, and the version policy
// refuses an equal version: the second run writes nothing and says why. A cut before that block
// leaves the old version, and the second run finishes.
TEST(ShellPowerLossVersionCheck, AnEqualVersionIsRefusedOnTheSecondRun) {
  std::string ini = samples::MakeShellPlatformIni();
  const std::string from = "[Bios_Version_Check]\r\nFlag=2\r\n";
  const size_t at = ini.find(from);
  ASSERT_NE(at, std::string::npos);
  ini.replace(at, from.size(), "[Bios_Version_Check]\r\nFlag=1\r\n");
  powerloss::Flow flow = MakeShellFlow(flashpack::FillShell(
      testbytes::ReadFile(FLASH_BUILD_DIR "/FlashShellBare.efi"),
      testbytes::ReadFile(FLASH_BUILD_DIR "/FlashCore.efi"), Bytes(ini.begin(), ini.end())));
  // [BIOSVersionFormat] XXXXNNNN compares the last four characters, so
  // the board runs TK4N0002, which TK4N0103 is newer than.
  flow.board = [](const Bytes& rom) {
    sim::vfw::PlatformConfig config = packaged::SampleBoard(rom);
    config.identity.modelVersion = u"TK4N0002";
    return config;
  };
  const powerloss::Baseline base = powerloss::Measure(flow);
  ASSERT_EQ(base.problem, "");

  // The write of the block that holds the BVDT record.
  const std::string sig = "$BVDT";
  const auto found = std::search(flow.image.begin(), flow.image.end(), sig.begin(), sig.end());
  ASSERT_NE(found, flow.image.end());
  const uint32_t bvdtBlock = static_cast<uint32_t>(found - flow.image.begin()) / kBlock * kBlock;
  uint64_t bvdtWrite = 0;
  for (uint32_t b = 0; b <= bvdtBlock; b += kBlock) {
    if (!base.kept.count(b) &&
        !std::equal(flow.old.begin() + b, flow.old.begin() + b + kBlock, flow.image.begin() + b))
      ++bvdtWrite;
  }
  ASSERT_GT(bvdtWrite, 1u);
  ASSERT_LT(bvdtWrite, base.blockWrites);

  powerloss::OutcomeTable table;
  for (uint64_t n : {bvdtWrite - 1, bvdtWrite + 1}) {
    SCOPED_TRACE(n);
    sim::vfw::PlatformConfig cut = flow.board(flow.old);
    cut.flash.powerCutAtWrite = n;
    const powerloss::UpdaterRun interrupted = powerloss::RunUpdater(cut, flow.updater, flow.shell);
    ASSERT_EQ(powerloss::FirstRunProblem(interrupted, n, flow, base), "");
    const sim::vfw::PlatformConfig restarted = powerloss::Restarted(flow, interrupted.rom);
    const powerloss::UpdaterRun again = powerloss::RunUpdater(restarted, flow.updater, flow.shell);
    const std::string outcome = powerloss::SecondRunOutcome(again, flow, base);
    table.Add(n, outcome + " (board at " + powerloss::Ascii(restarted.identity.modelVersion) + ")");
    if (n < bvdtWrite) {
      EXPECT_EQ(restarted.identity.modelVersion, u"TK4N0002");
      EXPECT_EQ(outcome, powerloss::kCompleted);
    } else {
      EXPECT_EQ(restarted.identity.modelVersion, u"TK4N0103");
      EXPECT_NE(again.status, EFI_SUCCESS);
      EXPECT_NE(again.screen.find("The version of ROM file is the same as current BIOS."),
                std::string::npos)
          << again.screen;
      EXPECT_TRUE(again.rom == interrupted.rom) << "the refused run writes nothing";
    }
  }
  std::printf("%s", table.Markdown("power-loss-shell-version-check").c_str());
}

}  // namespace
