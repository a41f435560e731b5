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

#include "tests/packaged_update_run.h"
#include "tests/power_loss_run.h"

namespace {

using packaged::Bytes;
using packaged::kBlock;

constexpr int kShards = 24;
const char kCompleted[] = "update completed, ROM equals the image";

// The sample update and what its uncut run does.
struct Sweep {
  Bytes image, old, launcher;
  std::set<uint32_t> kept;
  uint64_t blockWrites = 0;  // of the uncut run
};

const Sweep& LauncherSweep() {
  static const Sweep sweep = [] {
    Sweep s;
    s.image = packaged::SampleBios();
    s.old = packaged::OldRom(s.image);
    s.launcher = packaged::SampleLauncher();
    const sim::vfw::PlatformConfig board = packaged::SampleBoard(s.old);
    s.kept = powerloss::PrivateBlocks(board, kBlock);
    const powerloss::UpdaterRun uncut = powerloss::RunUpdater(board, s.launcher);
    if (uncut.end == sim::RunEnd::kReturned && uncut.status == EFI_SUCCESS)
      s.blockWrites = uncut.blockWrites;
    return s;
  }();
  return sweep;
}

std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// How a second run ended, in the table's words.
std::string SecondRunOutcome(const powerloss::UpdaterRun& r, const Sweep& s) {
  const std::vector<uint32_t> wrong = powerloss::WrongBlocks(r.rom, s.image, s.old, s.kept, kBlock);
  const bool completed = r.end == sim::RunEnd::kReturned && r.status == EFI_SUCCESS &&
                         r.transcript.find("Update Progress: Completed") != std::string::npos &&
                         r.completion && r.completion->completeStatus == 1 &&
                         r.testBedErrors.empty();
  if (completed && wrong.empty()) return kCompleted;
  std::string out = completed ? "update reported completed"
                    : r.end == sim::RunEnd::kReturned
                        ? "the launcher returned 0x" + std::to_string(r.status)
                        : sim::RunEndText(r.end);
  if (!wrong.empty()) {
    char text[64];
    std::snprintf(text, sizeof text, ", %zu blocks wrong (first at 0x%X)", wrong.size(),
                  wrong.front());
    out += text;
  }
  return out + "; screen: " + powerloss::KeyLines(r.screen);
}

// The interrupted run's own promises: it ends at block write N, before the
// completion, with the kept blocks untouched.
std::string FirstRunProblem(const powerloss::UpdaterRun& r, uint64_t n, const Sweep& s) {
  if (!r.loaded) return "the launcher did not load";
  if (r.end != sim::RunEnd::kPowerLost) return "the run did not end by the power cut";
  if (r.powerLostAtWrite != n || r.blockWrites != n) return "the power went at another write";
  if (r.completions != 0) return "the firmware received a completion";
  if (!r.testBedErrors.empty()) return "test bed error: " + r.testBedErrors.front();
  for (uint32_t at : s.kept) {
    if (!std::equal(r.rom.begin() + at, r.rom.begin() + at + kBlock, s.old.begin() + at))
      return "a kept block was written";
  }
  return "";
}

class LauncherPowerLoss : public ::testing::TestWithParam<int> {};

TEST_P(LauncherPowerLoss, TheSecondRunFinishesTheUpdate) {
  const Sweep& s = LauncherSweep();
  ASSERT_GT(s.blockWrites, 0u) << "the uncut update must complete and write blocks";
  const uint64_t perShard = (s.blockWrites + kShards - 1) / kShards;
  const uint64_t first = 1 + perShard * static_cast<uint64_t>(GetParam());
  const uint64_t last = std::min(s.blockWrites, first + perShard - 1);
  powerloss::OutcomeTable table;
  int reported = 0;
  for (uint64_t n = first; n <= last; ++n) {
    sim::vfw::PlatformConfig cut = packaged::SampleBoard(s.old);
    cut.flash.powerCutAtWrite = n;
    const powerloss::UpdaterRun interrupted = powerloss::RunUpdater(cut, s.launcher);
    const std::string problem = FirstRunProblem(interrupted, n, s);
    if (!problem.empty()) {
      table.Add(n, "first run: " + problem);
      ADD_FAILURE() << "power cut at block write " << n << ": " << problem;
      continue;
    }
    sim::vfw::PlatformConfig restarted = packaged::SampleBoard(interrupted.rom);
    restarted.identity.modelVersion =
        powerloss::VersionInRom(interrupted.rom, restarted.identity.modelVersion);
    const powerloss::UpdaterRun again = powerloss::RunUpdater(restarted, s.launcher);
    const std::string outcome =
        SecondRunOutcome(again, s) + " (board at " + Ascii(restarted.identity.modelVersion) + ")";
    table.Add(n, outcome);
    if (outcome.rfind(kCompleted, 0) != 0 && reported++ < 5)
      ADD_FAILURE() << "power cut at block write " << n << ", second run: " << outcome;
  }
  std::printf("%s", table.Markdown("power-loss-launcher").c_str());
  EXPECT_EQ(reported, 0) << "second runs that did not finish the update";
}

INSTANTIATE_TEST_SUITE_P(EveryBlockWrite, LauncherPowerLoss, ::testing::Range(0, kShards));

// The check bites: with a planted firmware fault the second run skips the
// torn block (its writes answer success and program nothing, and reading it
// back shows the bytes sent, so the core's compare and verify pass). The
// launcher reports a completed update; the check names the block.
TEST(LauncherPowerLossCheck, FindsTheBlockASecondRunSkipped) {
  const Sweep& s = LauncherSweep();
  // The update writes the changed blocks in ascending order; cut the power
  // at the first write past the middle whose block does not end in erased
  // bytes (a half-programmed block whose new upper half is all FFh already
  // holds the new image).
  std::vector<uint32_t> changed;
  for (uint32_t at = 0; at < s.image.size(); at += kBlock) {
    if (!s.kept.count(at) &&
        !std::equal(s.old.begin() + at, s.old.begin() + at + kBlock, s.image.begin() + at))
      changed.push_back(at);
  }
  ASSERT_EQ(changed.size(), s.blockWrites);
  uint64_t n = s.blockWrites / 2;
  auto erasedUpperHalf = [&](uint32_t at) {
    return std::all_of(s.image.begin() + at + kBlock / 2, s.image.begin() + at + kBlock,
                       [](uint8_t b) { return b == 0xFF; });
  };
  while (n < changed.size() && erasedUpperHalf(changed[n - 1])) ++n;
  ASSERT_LT(n, changed.size());
  sim::vfw::PlatformConfig cut = packaged::SampleBoard(s.old);
  cut.flash.powerCutAtWrite = n;
  const powerloss::UpdaterRun interrupted = powerloss::RunUpdater(cut, s.launcher);
  ASSERT_EQ(FirstRunProblem(interrupted, n, s), "");
  // The torn block holds neither the old bytes nor the new ones.
  std::vector<uint32_t> torn;
  for (uint32_t at = 0; at < interrupted.rom.size(); at += kBlock) {
    auto block = interrupted.rom.begin() + at;
    if (!std::equal(block, block + kBlock, s.old.begin() + at) &&
        !std::equal(block, block + kBlock, s.image.begin() + at))
      torn.push_back(at);
  }
  ASSERT_EQ(torn, std::vector<uint32_t>{changed[n - 1]});
  const Bytes half(interrupted.rom.begin() + torn[0] + kBlock / 2,
                   interrupted.rom.begin() + torn[0] + kBlock);
  EXPECT_EQ(half, Bytes(kBlock / 2, 0xFF)) << "the upper half of the torn block is erased";

  const powerloss::UpdaterRun again =
      powerloss::RunUpdater(packaged::SampleBoard(interrupted.rom), s.launcher,
                            [&](sim::TestBed&, sim::vfw::VirtualPlatform& platform) {
                              platform.firmware().LoseWritesOfBlock(torn[0]);
                            });
  EXPECT_EQ(again.status, EFI_SUCCESS);
  EXPECT_NE(again.transcript.find("Update Progress: Completed"), std::string::npos);
  EXPECT_EQ(powerloss::WrongBlocks(again.rom, s.image, s.old, s.kept, kBlock), torn);
  EXPECT_NE(SecondRunOutcome(again, s), kCompleted);
}

}  // namespace
