// Power lost at every block write of one update, and the update run again
// on the flash as it was left. Shared by the sweeps of the update flows:
// one guarded run of an updater image on a fresh test bed and virtual
// platform, what the second run must leave (the new image in every block
// the platform does not keep, the old bytes in the ones it keeps), and the
// table of outcomes printed for the reliability report.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "image/bvdt.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/run_guard.h"
#include "sim/uefi/shell_services.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_config.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/rom_maps.h"

namespace powerloss {

using Bytes = std::vector<uint8_t>;

// What one run of the updater did.
struct UpdaterRun {
  bool loaded = false;
  sim::RunEnd end = sim::RunEnd::kReturned;
  EFI_STATUS status = EFI_SUCCESS;  // when end is kReturned
  uint64_t powerLostAtWrite = 0;
  std::string transcript;  // everything written, CRs removed, non-ASCII as '?'
  std::string screen;      // the final 80 x 25 screen
  Bytes rom;
  uint64_t blockWrites = 0;
  uint64_t completions = 0;  // 16h calls
  std::optional<sim::vfw::Completion> completion;
  std::vector<std::string> testBedErrors;
};

// Before the image starts: a planted fault.
using Prepare = std::function<void(sim::TestBed&, sim::vfw::VirtualPlatform&)>;

// How the UEFI Shell starts a shell tool: its command line (argv[0] the
// tool's file name) and the directory served as its volume.
struct ShellCommand {
  std::vector<std::u16string> argv;
  std::string fsRoot;
};

// Loads `image` into a fresh test bed on a platform built from `config`
// and starts it under the run guard, as the shell does when `shell` is set.
inline UpdaterRun RunUpdater(const sim::vfw::PlatformConfig& config, const Bytes& image,
                             const std::optional<ShellCommand>& shell = std::nullopt,
                             const Prepare& prepare = nullptr) {
  UpdaterRun r;
  sim::TestBedOptions options;
  if (shell) options.fsRoot = shell->fsRoot;
  sim::TestBed bed(options);
  sim::vfw::VirtualPlatform platform(config);
  platform.Install(bed);
  if (prepare) prepare(bed, platform);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS load = bed.images().Load(image.data(), image.size(), bed.HostImageHandle(),
                                            bed.FileSystemHandle(), &handle);
  r.loaded = load == EFI_SUCCESS;
  std::optional<sim::ShellLaunch> launch;
  if (r.loaded && shell) {
    launch.emplace(bed, handle, shell->argv);
    r.loaded = launch->InstallStatus() == EFI_SUCCESS;
  }
  if (r.loaded) {
    const sim::RunOutcome outcome = sim::RunGuarded(
        bed, sim::RunLimits{}, [&] { return bed.images().StartImage(handle, nullptr, nullptr); });
    r.end = outcome.end;
    r.status = outcome.status;
    r.powerLostAtWrite = outcome.powerLostAtWrite;
  }
  for (char16_t c : bed.conOut().Transcript())
    if (c != u'\r') r.transcript.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  r.screen = bed.conOut().ScreenText();
  r.rom = platform.Rom();
  r.blockWrites = platform.BlockWrites();
  r.completions = platform.CompletionCount();
  r.completion = platform.LastCompletion();
  r.testBedErrors = bed.TakeErrors();
  return r;
}

// The BIOS version a board started from `rom` reports: the version of the
// ROM's BVDT record, or `fallback` when the cut left no readable record.
inline std::u16string VersionInRom(const Bytes& rom, const std::u16string& fallback) {
  Bytes copy = rom;
  CHAR16 model[256] = {}, version[256] = {};
  if (GetPlatformInfoFromImageBuffer(reinterpret_cast<CHAR8*>(copy.data()),
                                     static_cast<UINT32>(copy.size()), model, 255, version,
                                     255) != EFI_SUCCESS ||
      version[0] == 0)
    return fallback;
  std::u16string out;
  for (const CHAR16* c = version; *c != 0; ++c) out.push_back(static_cast<char16_t>(*c));
  return out;
}

// The erase blocks the platform reserves: its protection and private maps
// and, with Secure Boot, the NV storage of its internal BIOS map. An update
// may write some of them (as its settings say), never one outside them.
inline std::set<uint32_t> ReservedBlocks(const sim::vfw::PlatformConfig& config,
                                         uint32_t blockSize) {
  const uint32_t base = static_cast<uint32_t>(0x100000000ull - config.flash.size);
  std::set<uint32_t> blocks;
  auto add = [&](const sim::vfw::RomLocation& where, uint64_t size) {
    const uint64_t address = where.ToAddress(base);
    if (address < base) return;
    const uint64_t from = address - base;
    for (uint64_t at = from / blockSize * blockSize; at < from + size; at += blockSize)
      blocks.insert(static_cast<uint32_t>(at));
  };
  for (const auto& e : config.maps.protection) add(e.where, e.size);
  for (const auto& e : config.maps.privateMap) add(e.where, e.size);
  if (config.secureBoot.setupMode) {
    for (const auto& e : config.maps.bios)
      if (e.type == kRomMapNvStorage) add(e.where, e.size);
  }
  return blocks;
}

// The blocks of `rom` that are wrong after a finished update: those outside
// `kept` that do not hold the image, and those in it that do not hold the
// old bytes. Empty when the ROM is right.
inline std::vector<uint32_t> WrongBlocks(const Bytes& rom, const Bytes& image, const Bytes& old,
                                         const std::set<uint32_t>& kept, uint32_t blockSize) {
  std::vector<uint32_t> wrong;
  if (rom.size() != image.size() || rom.size() != old.size()) return {0};
  for (uint32_t at = 0; at + blockSize <= rom.size(); at += blockSize) {
    const Bytes& want = kept.count(at) ? old : image;
    if (!std::equal(rom.begin() + at, rom.begin() + at + blockSize, want.begin() + at))
      wrong.push_back(at);
  }
  return wrong;
}

// The last non-blank lines of a screen, joined with " / ": what the user
// sees when a run stops.
inline std::string KeyLines(const std::string& screen, size_t count = 3) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    const size_t end = line.find_last_not_of(' ');
    if (end == std::string::npos) continue;
    const size_t begin = line.find_first_not_of(" #");
    if (begin == std::string::npos || begin > end) continue;
    lines.push_back(line.substr(begin, end - begin + 1));
  }
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += (out.empty() ? "" : " / ") + lines[i];
  return out;
}

// Consecutive block writes with the same outcome, as Markdown rows between
// "TABLE name" and "END TABLE".
class OutcomeTable {
 public:
  void Add(uint64_t n, const std::string& outcome) {
    if (!rows_.empty() && rows_.back().outcome == outcome && rows_.back().last + 1 == n) {
      rows_.back().last = n;
    } else {
      rows_.push_back({n, n, outcome});
    }
  }
  std::string Markdown(const std::string& name) const {
    std::ostringstream out;
    out << "TABLE " << name
        << "\n| power lost at block write | second run | runs |\n|---|---|---|\n";
    for (const Row& r : rows_) {
      out << "| " << r.first;
      if (r.last != r.first) out << "-" << r.last;
      out << " | " << r.outcome << " | " << (r.last - r.first + 1) << " |\n";
    }
    out << "END TABLE\n";
    return out.str();
  }

 private:
  struct Row {
    uint64_t first, last;
    std::string outcome;
  };
  std::vector<Row> rows_;
};

// One update flow to sweep: the updater, how it is started, the image it
// writes and the board it runs on.
struct Flow {
  std::string name;  // the table is "power-loss-<name>"
  Bytes updater;
  std::optional<ShellCommand> shell;
  Bytes image, old;  // the new BIOS image, and the ROM before the update
  std::function<sim::vfw::PlatformConfig(const Bytes& rom)> board;
  const char* completedText = nullptr;  // on the screen at the end of an update, if any
  uint32_t blockSize = 0x1000;
};

constexpr char kCompleted[] = "update completed, ROM equals the image";

// What the uncut update does: its block writes, and the blocks it leaves
// with their old bytes (which must be reserved by the platform). `problem`
// says why it is no baseline.
struct Baseline {
  uint64_t blockWrites = 0;
  std::set<uint32_t> kept;
  std::string problem;
};

inline bool Completed(const UpdaterRun& r, const Flow& flow) {
  return r.loaded && r.end == sim::RunEnd::kReturned && r.status == EFI_SUCCESS &&
         (flow.completedText == nullptr ||
          r.transcript.find(flow.completedText) != std::string::npos) &&
         r.completion && r.completion->completeStatus == 1 && r.testBedErrors.empty();
}

inline Baseline Measure(const Flow& flow) {
  Baseline b;
  const sim::vfw::PlatformConfig board = flow.board(flow.old);
  const UpdaterRun uncut = RunUpdater(board, flow.updater, flow.shell);
  if (!Completed(uncut, flow)) {
    b.problem = "the uncut update did not complete: " + KeyLines(uncut.screen);
    return b;
  }
  const std::set<uint32_t> reserved = ReservedBlocks(board, flow.blockSize);
  for (uint32_t at = 0; at + flow.blockSize <= uncut.rom.size(); at += flow.blockSize) {
    auto block = uncut.rom.begin() + at;
    if (std::equal(block, block + flow.blockSize, flow.image.begin() + at)) continue;
    if (!reserved.count(at) || !std::equal(block, block + flow.blockSize, flow.old.begin() + at)) {
      b.problem = "the uncut update left a block that is not reserved, or changed a reserved one";
      return b;
    }
    b.kept.insert(at);
  }
  b.blockWrites = uncut.blockWrites;
  if (b.blockWrites == 0) b.problem = "the uncut update wrote nothing";
  return b;
}

inline std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The interrupted run's own promises: it ends at block write n, before the
// completion, with the kept blocks untouched.
inline std::string FirstRunProblem(const UpdaterRun& r, uint64_t n, const Flow& flow,
                                   const Baseline& base) {
  if (!r.loaded) return "the updater did not load";
  if (r.end != sim::RunEnd::kPowerLost) return "the run did not end by the power cut";
  if (r.powerLostAtWrite != n || r.blockWrites != n) return "the power went at another write";
  if (r.completions != 0) return "the firmware received a completion";
  if (!r.testBedErrors.empty()) return "test bed error: " + r.testBedErrors.front();
  for (uint32_t at : base.kept) {
    if (!std::equal(r.rom.begin() + at, r.rom.begin() + at + flow.blockSize, flow.old.begin() + at))
      return "a kept block was written";
  }
  return "";
}

// How a second run ended, in the table's words.
inline std::string SecondRunOutcome(const UpdaterRun& r, const Flow& flow, const Baseline& base) {
  const std::vector<uint32_t> wrong =
      WrongBlocks(r.rom, flow.image, flow.old, base.kept, flow.blockSize);
  const bool completed = Completed(r, flow);
  if (completed && wrong.empty()) return kCompleted;
  char status[40];
  std::snprintf(status, sizeof status, "the updater returned 0x%llX",
                static_cast<unsigned long long>(r.status));
  std::string out = completed                         ? "update reported completed"
                    : !r.loaded                       ? "the updater did not load"
                    : r.end == sim::RunEnd::kReturned ? std::string(status)
                                                      : sim::RunEndText(r.end);
  if (!wrong.empty()) {
    char text[64];
    std::snprintf(text, sizeof text, ", %zu blocks wrong (first at 0x%X)", wrong.size(),
                  wrong.front());
    out += text;
  }
  return out + "; screen: " + KeyLines(r.screen);
}

// The board the second run meets: the same board and settings, its ROM the
// interrupted one, and, as it starts again from that ROM, the version of
// the ROM's BVDT record (the old one while the record is unreadable).
inline sim::vfw::PlatformConfig Restarted(const Flow& flow, const Bytes& rom) {
  sim::vfw::PlatformConfig config = flow.board(rom);
  config.identity.modelVersion = VersionInRom(rom, config.identity.modelVersion);
  return config;
}

// The block writes of shard `shard` of `shards`: every one of the update's
// writes falls in exactly one shard.
inline std::pair<uint64_t, uint64_t> ShardRange(uint64_t writes, int shard, int shards) {
  const uint64_t per = (writes + static_cast<uint64_t>(shards) - 1) / static_cast<uint64_t>(shards);
  const uint64_t first = 1 + per * static_cast<uint64_t>(shard);
  return {first, std::min(writes, first + per - 1)};
}

struct ShardResult {
  std::string table;                  // Markdown between TABLE and END TABLE
  std::vector<std::string> failures;  // "N: what went wrong"
};

// For every block write n of the shard: the update with the power cut at n,
// then again on the flash as left. A row is a failure unless the second
// run completed the update with the ROM right.
inline ShardResult SweepShard(const Flow& flow, const Baseline& base, int shard, int shards) {
  ShardResult result;
  OutcomeTable table;
  const auto [first, last] = ShardRange(base.blockWrites, shard, shards);
  for (uint64_t n = first; n <= last; ++n) {
    sim::vfw::PlatformConfig cut = flow.board(flow.old);
    cut.flash.powerCutAtWrite = n;
    const UpdaterRun interrupted = RunUpdater(cut, flow.updater, flow.shell);
    const std::string problem = FirstRunProblem(interrupted, n, flow, base);
    if (!problem.empty()) {
      table.Add(n, "first run: " + problem);
      result.failures.push_back(std::to_string(n) + ": first run: " + problem);
      continue;
    }
    const sim::vfw::PlatformConfig again = Restarted(flow, interrupted.rom);
    const std::string outcome =
        SecondRunOutcome(RunUpdater(again, flow.updater, flow.shell), flow, base);
    table.Add(n, outcome + " (board at " + Ascii(again.identity.modelVersion) + ")");
    if (outcome != kCompleted) result.failures.push_back(std::to_string(n) + ": " + outcome);
  }
  result.table = table.Markdown("power-loss-" + flow.name);
  return result;
}

}  // namespace powerloss
