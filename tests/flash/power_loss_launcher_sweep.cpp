// Power lost at every block write of the packaged launcher update, and the
// update run again on the flash as it was left: for each N the first run
// ends at block write N with that block half programmed, and the second
// run, on a new platform whose ROM is the interrupted one (same board, same
// settings), must finish the update: every block the platform does not keep
// holds the new image, every block it keeps its old bytes. The sweep covers
// every block write of the update, split into shards that CTest runs side by
// side; each shard prints its rows of the table "power-loss-launcher".
//
// The board starts again from the interrupted ROM, so in the second run it
// reports the version of that ROM's BVDT record: the new one once the
// record's block was written. The launcher's secure flow switches the
// version checks off and allows an equal version, so that is no refusal;
// the table names the version the second run met.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/support/packaged_update_run.h"
#include "tests/support/power_loss_run.h"

namespace {

using packaged::Bytes;
using packaged::kBlock;

constexpr int kShards = 24;

const powerloss::Flow& LauncherFlow() {
  static const powerloss::Flow flow = [] {
    powerloss::Flow f;
    f.name = "launcher";
    f.updater = packaged::SampleLauncher();
    f.image = packaged::SampleBios();
    f.old = packaged::OldRom(f.image);
    f.board = [](const Bytes& rom) { return packaged::SampleBoard(rom); };
    f.completedText = "Update Progress: Completed";
    return f;
  }();
  return flow;
}

const powerloss::Baseline& LauncherBaseline() {
  static const powerloss::Baseline base = powerloss::Measure(LauncherFlow());
  return base;
}

class LauncherPowerLoss : public ::testing::TestWithParam<int> {};

TEST_P(LauncherPowerLoss, TheSecondRunFinishesTheUpdate) {
  const powerloss::Baseline& base = LauncherBaseline();
  ASSERT_EQ(base.problem, "");
  // The sample Platform.ini writes the protected range and the NV storage:
  // only the blocks of the private map (0x600000, 32 KiB) keep their old bytes.
  std::set<uint32_t> privateChanged;
  for (uint32_t at = 0x600000; at < 0x608000; at += kBlock) {
    if (!std::equal(LauncherFlow().old.begin() + at, LauncherFlow().old.begin() + at + kBlock,
                    LauncherFlow().image.begin() + at))
      privateChanged.insert(at);
  }
  EXPECT_EQ(base.kept, privateChanged);
  const powerloss::ShardResult r = powerloss::SweepShard(LauncherFlow(), base, GetParam(), kShards);
  std::printf("%s", r.table.c_str());
  for (size_t i = 0; i < r.failures.size() && i < 5; ++i)
    ADD_FAILURE() << "power cut at block write " << r.failures[i];
  EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " cuts not recovered";
}

INSTANTIATE_TEST_SUITE_P(EveryBlockWrite, LauncherPowerLoss, ::testing::Range(0, kShards));

// The check bites: with a planted firmware fault the second run skips the
// torn block (its writes answer success and program nothing, and reading it
// back shows the bytes sent, so the core's compare and verify pass). The
// launcher reports a completed update; the check names the block.
TEST(LauncherPowerLossCheck, FindsTheBlockASecondRunSkipped) {
  const powerloss::Flow& flow = LauncherFlow();
  const powerloss::Baseline& base = LauncherBaseline();
  ASSERT_EQ(base.problem, "");
  // The update writes the changed blocks in ascending order; cut the power
  // at the first write past the middle whose block does not end in erased
  // bytes (a half-programmed block whose new upper half is all FFh already
  // holds the new image).
  std::vector<uint32_t> changed;
  for (uint32_t at = 0; at < flow.image.size(); at += kBlock) {
    if (!base.kept.count(at) &&
        !std::equal(flow.old.begin() + at, flow.old.begin() + at + kBlock, flow.image.begin() + at))
      changed.push_back(at);
  }
  ASSERT_EQ(changed.size(), base.blockWrites);
  uint64_t n = base.blockWrites / 2;
  auto erasedUpperHalf = [&](uint32_t at) {
    return std::all_of(flow.image.begin() + at + kBlock / 2, flow.image.begin() + at + kBlock,
                       [](uint8_t b) { return b == 0xFF; });
  };
  while (n < changed.size() && erasedUpperHalf(changed[n - 1])) ++n;
  ASSERT_LT(n, changed.size());
  sim::vfw::PlatformConfig cut = flow.board(flow.old);
  cut.flash.powerCutAtWrite = n;
  const powerloss::UpdaterRun interrupted = powerloss::RunUpdater(cut, flow.updater);
  ASSERT_EQ(powerloss::FirstRunProblem(interrupted, n, flow, base), "");
  // The torn block holds neither the old bytes nor the new ones.
  std::vector<uint32_t> torn;
  for (uint32_t at = 0; at < interrupted.rom.size(); at += kBlock) {
    auto block = interrupted.rom.begin() + at;
    if (!std::equal(block, block + kBlock, flow.old.begin() + at) &&
        !std::equal(block, block + kBlock, flow.image.begin() + at))
      torn.push_back(at);
  }
  ASSERT_EQ(torn, std::vector<uint32_t>{changed[n - 1]});
  const Bytes half(interrupted.rom.begin() + torn[0] + kBlock / 2,
                   interrupted.rom.begin() + torn[0] + kBlock);
  EXPECT_EQ(half, Bytes(kBlock / 2, 0xFF)) << "the upper half of the torn block is erased";

  const powerloss::UpdaterRun again =
      powerloss::RunUpdater(powerloss::Restarted(flow, interrupted.rom), flow.updater, std::nullopt,
                            [&](sim::TestBed&, sim::vfw::VirtualPlatform& platform) {
                              platform.firmware().LoseWritesOfBlock(torn[0]);
                            });
  EXPECT_EQ(again.status, EFI_SUCCESS);
  EXPECT_NE(again.transcript.find("Update Progress: Completed"), std::string::npos);
  EXPECT_EQ(powerloss::WrongBlocks(again.rom, flow.image, flow.old, base.kept, kBlock), torn);
  EXPECT_NE(powerloss::SecondRunOutcome(again, flow, base), powerloss::kCompleted);
}

}  // namespace
