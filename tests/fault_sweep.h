// The fault sweep: one update, run once clean to count its firmware calls
// and boot-services allocations, then once per fault with exactly that one
// fault: each call answering an error status, each answering "not
// supported", each ROM read (14h) answering a wrong byte, each AllocatePool
// and each AllocatePages call failing with EFI_OUT_OF_RESOURCES. Every run
// starts the built image in a fresh test bed on a fresh virtual board under
// the run guard, as the dry run does, and is judged:
//
// - bad: the run faulted, hit a limit or reset; the test bed reported a
//   misuse; memory or an image was left behind after the image returned;
//   a reserved or protected block was erased; success was reported with a
//   ROM that differs from the image outside the reserved blocks; a failure
//   came without its text on the screen, or the text with a success
//   status; an update failed although the failed call is one the core
//   retries (or whose failure it ignores) and attempts were left;
// - otherwise: failure reported, retried and succeeded (the next call
//   repeats the faulted one), or ignored and succeeded.
//
// Tables go to standard output as Markdown rows between "TABLE <name>" and
// "END TABLE".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sim/clock.h"
#include "sim/console_out.h"
#include "sim/file_system.h"
#include "sim/image_loader.h"
#include "sim/memory.h"
#include "sim/run_guard.h"
#include "sim/testbed.h"
#include "sim/vfw_platform.h"
#include "tools/flashsim/dry_run.h"

namespace faultsweep {

using Bytes = std::vector<uint8_t>;

enum class FaultKind : uint8_t {
  kErrorStatus,   // the call answers 01h
  kNotSupported,  // the call answers EFh
  kWrongRead,     // a 14h answers one byte that differs from the flash
  kPool,          // the Nth AllocatePool fails
  kPages,         // the Nth AllocatePages fails
  // Not part of a sweep: a 15h that answers success but programs nothing,
  // while reads of its bytes answer what it carried (a failed verify that
  // looks like success). Only the checker's own test plants it.
  kPlantedLostWrite,
};

struct Fault {
  FaultKind kind = FaultKind::kErrorStatus;
  uint64_t index = 0;    // call sequence number, or allocation number (1-based)
  uint8_t function = 0;  // the function of the faulted call (call faults)
};

enum class Outcome : uint8_t { kFailureReported, kRetried, kIgnored, kBad };

inline const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kFailureReported:
      return "failure reported";
    case Outcome::kRetried:
      return "retried and succeeded";
    case Outcome::kIgnored:
      return "ignored and succeeded";
    case Outcome::kBad:
      return "bad";
  }
  return "?";
}

inline std::string FunctionName(uint8_t function) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", function);
  return text;
}

// The row of the table a fault counts in.
inline std::string KindLabel(const Fault& f) {
  switch (f.kind) {
    case FaultKind::kErrorStatus:
      return FunctionName(f.function) + " error status";
    case FaultKind::kNotSupported:
      return FunctionName(f.function) + " not supported";
    case FaultKind::kWrongRead:
      return FunctionName(f.function) + " wrong read";
    case FaultKind::kPool:
      return "AllocatePool";
    case FaultKind::kPages:
      return "AllocatePages";
    case FaultKind::kPlantedLostWrite:
      return FunctionName(f.function) + " planted lost write";
  }
  return "?";
}

// How the core treats a failing call: the attempt forms of its firmware
// wrappers, and the functions whose failure (or EFh) counts as success.
struct RetryPolicy {
  uint8_t smiRetryCount = 0;  // SMIErrorRetryCount as the settings give it

  // True when one failing attempt of `function` with `status` leaves the
  // update as it would have been without the fault.
  bool Absorbs(uint8_t function, uint8_t status) const {
    if (status == sim::vfw::kStatusNotSupported &&
        (function == 0x16 || function == 0x19 || function == 0x1A || function == 0x1B))
      return true;                      // EFh counts as success for these
    if (function == 0x16) return true;  // a failed completion is not reported
    switch (function) {
      case 0x10:
      case 0x11:
      case 0x12:
      case 0x13:
      case 0x14:
      case 0x15:
      case 0x17:
      case 0x1B:
      case 0x1C:
      case 0x1E:
      case 0x20:
      case 0x21:
      case 0x41:
      case 0x42:  // count + 1 attempts, computed in 8 bits
        return static_cast<uint8_t>(smiRetryCount + 1) >= 2;
      case 0x19:
      case 0x44:
      case 0x45:
      case 0x49:  // count attempts
        return smiRetryCount >= 2;
      default:  // one attempt
        return false;
    }
  }
};

// What one sweep updates.
struct Scenario {
  std::string name;  // "secure", "shell": the table's name and the shard files'
  Bytes image;       // the .efi started
  sim::vfw::PlatformConfig board;
  Bytes newBios;  // what the ROM must hold outside reserved blocks after success
  // ROM ranges (offset, size) the platform's maps keep but the update's
  // settings let the core write (forced protected ranges, the NV storage
  // when it is updated): not reserved for this update.
  std::vector<std::pair<uint32_t, uint32_t>> releasedBySettings;
  std::string failureText;  // on the screen of every reported failure
  RetryPolicy policy;
  std::vector<std::pair<std::string, Bytes>> files;  // put in the file system root
};

struct RunRecord {
  size_t runIndex = 0;
  Fault fault;
  Outcome outcome = Outcome::kBad;
  std::string why;  // for kBad: what was wrong
  EFI_STATUS status = EFI_SUCCESS;
  // What the run made (the clean run's counts are the sweep's size).
  std::vector<sim::vfw::CallRecord> calls;
  sim::AllocationCalls allocations;
};

class Sweep {
 public:
  explicit Sweep(Scenario scenario) : s_(std::move(scenario)) {
    // The platform's reserved blocks by the dry run's own classification:
    // with no erase and no call, a block is reserved or unchanged.
    sim::vfw::VirtualPlatform platform(s_.board);
    const std::vector<uint64_t> noErases(platform.Blocks().size(), 0);
    const std::vector<flashsim::BlockReport> blocks =
        flashsim::ClassifyBlocks(platform.Config(), platform.Blocks(), noErases, {}, platform.Rom(),
                                 platform.RomBase(), nullptr);
    for (const flashsim::BlockReport& b : blocks) {
      const bool released = std::any_of(s_.releasedBySettings.begin(), s_.releasedBySettings.end(),
                                        [&](const auto& range) {
                                          return b.offset < uint64_t{range.first} + range.second &&
                                                 range.first < uint64_t{b.offset} + b.size;
                                        });
      if (b.state == flashsim::BlockState::kReserved && !released) reserved_.push_back(b);
    }
  }

  const Scenario& scenario() const { return s_; }
  const std::vector<flashsim::BlockReport>& Reserved() const { return reserved_; }

  // The clean run; every fault of the sweep is addressed from its counts.
  const RunRecord& Baseline() {
    if (!baseline_) baseline_ = Run(std::nullopt, 0);
    return *baseline_;
  }

  // Every fault the sweep runs, in run-index order: per call error status
  // and not supported (and wrong read for 14h), then per allocation.
  std::vector<Fault> Faults() {
    const RunRecord& clean = Baseline();
    std::vector<Fault> faults;
    for (const sim::vfw::CallRecord& c : clean.calls) {
      faults.push_back({FaultKind::kErrorStatus, c.sequence, c.function});
      faults.push_back({FaultKind::kNotSupported, c.sequence, c.function});
      if (c.function == 0x14) faults.push_back({FaultKind::kWrongRead, c.sequence, c.function});
    }
    for (uint64_t n = 1; n <= clean.allocations.pool; ++n)
      faults.push_back({FaultKind::kPool, n, 0});
    for (uint64_t n = 1; n <= clean.allocations.pages; ++n)
      faults.push_back({FaultKind::kPages, n, 0});
    return faults;
  }

  RunRecord RunFault(const Fault& fault, size_t runIndex) { return Run(fault, runIndex); }

 private:
  RunRecord Run(const std::optional<Fault>& fault, size_t runIndex) {
    RunRecord r;
    r.runIndex = runIndex;
    if (fault) r.fault = *fault;
    sim::TestBed bed;
    for (const auto& [name, bytes] : s_.files)
      bed.fs().WriteHostFile(name, std::string(bytes.begin(), bytes.end()));
    sim::vfw::VirtualPlatform platform(s_.board);
    platform.Install(bed);
    const sim::MemoryStats before = bed.memory().Stats();
    EFI_HANDLE handle = nullptr;
    const EFI_STATUS loaded = bed.images().Load(
        s_.image.data(), s_.image.size(), bed.HostImageHandle(), bed.FileSystemHandle(), &handle);
    if (EFI_ERROR(loaded))
      return Bad(r, "the image does not load: " + bed.images().LastLoadError());

    if (fault) Arm(*fault, bed, platform);
    bed.memory().ResetAllocationCalls();
    sim::RunLimits limits;
    limits.wallMilliseconds = 120000;
    const sim::RunOutcome outcome = sim::RunGuarded(
        bed, limits, [&] { return bed.images().StartImage(handle, nullptr, nullptr); });
    r.status = outcome.status;
    r.calls = platform.Calls();
    r.allocations = bed.memory().Calls();
    Judge(r, outcome, bed, platform, before);
    return r;
  }

  static void Arm(const Fault& f, sim::TestBed& bed, sim::vfw::VirtualPlatform& platform) {
    using sim::vfw::CallFaultKind;
    switch (f.kind) {
      case FaultKind::kErrorStatus:
        platform.InjectCallFault({f.index, CallFaultKind::kErrorStatus});
        break;
      case FaultKind::kNotSupported:
        platform.InjectCallFault({f.index, CallFaultKind::kNotSupported});
        break;
      case FaultKind::kWrongRead:
        platform.InjectCallFault({f.index, CallFaultKind::kWrongRead});
        break;
      case FaultKind::kPlantedLostWrite:
        platform.InjectCallFault({f.index, CallFaultKind::kHiddenLostWrite});
        break;
      case FaultKind::kPool:
        bed.memory().FailAllocation(sim::AllocationKind::kPool, f.index);
        break;
      case FaultKind::kPages:
        bed.memory().FailAllocation(sim::AllocationKind::kPages, f.index);
        break;
    }
  }

  static RunRecord& Bad(RunRecord& r, const std::string& why) {
    r.outcome = Outcome::kBad;
    r.why = why;
    return r;
  }

  bool IsReserved(uint32_t offset) const {
    return std::any_of(reserved_.begin(), reserved_.end(),
                       [&](const flashsim::BlockReport& b) { return b.offset == offset; });
  }

  void Judge(RunRecord& r, const sim::RunOutcome& outcome, sim::TestBed& bed,
             sim::vfw::VirtualPlatform& platform, const sim::MemoryStats& before) {
    if (outcome.end != sim::RunEnd::kReturned) {
      Bad(r, outcome.end == sim::RunEnd::kFault ? "faulted: " + sim::FaultKind(outcome.fault)
                                                : sim::RunEndText(outcome.end));
      return;
    }
    if (!bed.Errors().empty()) {
      Bad(r, "test bed error: " + bed.Errors().front());
      return;
    }
    const sim::MemoryStats after = bed.memory().Stats();
    if (bed.images().LoadedCount() != 0 || after.livePoolBlocks != before.livePoolBlocks ||
        after.livePages != before.livePages) {
      Bad(r, "left behind: " + std::to_string(bed.images().LoadedCount()) + " images, " +
                 std::to_string(after.livePoolBlocks - before.livePoolBlocks) + " pool blocks, " +
                 std::to_string(after.livePages - before.livePages) + " pages");
      return;
    }
    for (const sim::vfw::SpiFlash::Block& b : platform.Blocks()) {
      if (platform.EraseCount(b.offset) != 0 && IsReserved(b.offset)) {
        Bad(r, "erased the reserved block at " + Hex(b.offset));
        return;
      }
    }
    std::string transcript;
    for (char16_t c : bed.conOut().Transcript())
      if (c != u'\r') transcript.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    const bool failureShown = transcript.find(s_.failureText) != std::string::npos;
    if (EFI_ERROR(outcome.status)) {
      if (!failureShown) {
        Bad(r, "failed with " + flashsim::StatusText(outcome.status) + " but without \"" +
                   s_.failureText + "\" on the screen");
        return;
      }
      if (Absorbed(r)) {
        Bad(r, "failed with " + flashsim::StatusText(outcome.status) +
                   " although the core retries this call (or ignores its failure)");
        return;
      }
      r.outcome = Outcome::kFailureReported;
      return;
    }
    if (failureShown) {
      Bad(r, "returned EFI_SUCCESS with \"" + s_.failureText + "\" on the screen");
      return;
    }
    const Bytes& rom = platform.Rom();
    for (const sim::vfw::SpiFlash::Block& b : platform.Blocks()) {
      if (IsReserved(b.offset)) continue;
      if (uint64_t{b.offset} + b.size > s_.newBios.size() ||
          !std::equal(rom.begin() + b.offset, rom.begin() + b.offset + b.size,
                      s_.newBios.begin() + b.offset)) {
        Bad(r,
            "reported success, but the block at " + Hex(b.offset) + " does not hold the new image");
        return;
      }
    }
    r.outcome = Repeated(r) ? Outcome::kRetried : Outcome::kIgnored;
  }

  // The call after the faulted one is the same function with the same
  // inputs: the core tried again.
  static bool Repeated(const RunRecord& r) {
    if (r.fault.kind == FaultKind::kPool || r.fault.kind == FaultKind::kPages) return false;
    const sim::vfw::CallRecord* faulted = nullptr;
    for (const sim::vfw::CallRecord& c : r.calls) {
      if (faulted != nullptr)
        return c.function == faulted->function && c.rcx == faulted->rcx && c.rdi == faulted->rdi &&
               c.rsi == faulted->rsi;
      if (c.sequence == r.fault.index) faulted = &c;
    }
    return false;
  }

  bool Absorbed(const RunRecord& r) const {
    switch (r.fault.kind) {
      case FaultKind::kErrorStatus:
        return s_.policy.Absorbs(r.fault.function, sim::vfw::kStatusInvalidParameter);
      case FaultKind::kNotSupported:
        return s_.policy.Absorbs(r.fault.function, sim::vfw::kStatusNotSupported);
      default:
        return false;
    }
  }

  static std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
  }

  Scenario s_;
  std::vector<flashsim::BlockReport> reserved_;
  std::optional<RunRecord> baseline_;
};

// Runs per row of the table.
struct Tally {
  uint64_t runs = 0, failed = 0, retried = 0, ignored = 0, bad = 0;
  void Add(Outcome o) {
    ++runs;
    switch (o) {
      case Outcome::kFailureReported:
        ++failed;
        break;
      case Outcome::kRetried:
        ++retried;
        break;
      case Outcome::kIgnored:
        ++ignored;
        break;
      case Outcome::kBad:
        ++bad;
        break;
    }
  }
  void Add(const Tally& t) {
    runs += t.runs;
    failed += t.failed;
    retried += t.retried;
    ignored += t.ignored;
    bad += t.bad;
  }
};

using Table = std::map<std::string, Tally>;

inline void PrintTable(const std::string& name, const Table& table) {
  std::printf("TABLE %s\n", name.c_str());
  std::printf(
      "| call kind | runs | failure reported | retried and succeeded | ignored and succeeded | "
      "bad |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  Tally total;
  for (const auto& [kind, t] : table) {
    std::printf("| %s | %llu | %llu | %llu | %llu | %llu |\n", kind.c_str(),
                static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.failed),
                static_cast<unsigned long long>(t.retried),
                static_cast<unsigned long long>(t.ignored), static_cast<unsigned long long>(t.bad));
    total.Add(t);
  }
  std::printf(
      "| all | %llu | %llu | %llu | %llu | %llu |\n", static_cast<unsigned long long>(total.runs),
      static_cast<unsigned long long>(total.failed), static_cast<unsigned long long>(total.retried),
      static_cast<unsigned long long>(total.ignored), static_cast<unsigned long long>(total.bad));
  std::printf("END TABLE\n");
  std::fflush(stdout);
}

// A shard's table as tab-separated lines (kind, runs, failed, retried,
// ignored, bad), for the merge.
inline std::string TableText(const Table& table) {
  std::ostringstream out;
  for (const auto& [kind, t] : table)
    out << kind << '\t' << t.runs << '\t' << t.failed << '\t' << t.retried << '\t' << t.ignored
        << '\t' << t.bad << '\n';
  return out.str();
}

inline bool ParseTableText(const std::string& text, Table& table) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string kind;
    Tally t;
    if (!std::getline(fields, kind, '\t')) return false;
    if (!(fields >> t.runs >> t.failed >> t.retried >> t.ignored >> t.bad)) return false;
    table[kind].Add(t);
  }
  return true;
}

// Which runs a shard takes: run indices i with i % count == index, every
// `sample`-th of those (1: all).
struct Slice {
  size_t index = 0, count = 1, sample = 1;
  bool Takes(size_t run) const { return run % count == index && (run / count) % sample == 0; }
};

// The slice of FAULT_SWEEP_SHARD ("index/count", default all) and
// FAULT_SWEEP_SAMPLE (every k-th run of the slice, default 1: all).
inline Slice SliceFromEnvironment() {
  Slice slice;
  if (const char* shard = std::getenv("FAULT_SWEEP_SHARD")) {
    unsigned long index = 0, count = 0;
    if (std::sscanf(shard, "%lu/%lu", &index, &count) == 2 && count != 0 && index < count) {
      slice.index = index;
      slice.count = count;
    } else {
      ADD_FAILURE() << "FAULT_SWEEP_SHARD is not index/count: " << shard;
    }
  }
  if (const char* sample = std::getenv("FAULT_SWEEP_SAMPLE")) {
    const unsigned long k = std::strtoul(sample, nullptr, 10);
    if (k != 0) slice.sample = k;
  }
  return slice;
}

inline std::filesystem::path ShardFile(const std::string& name, const Slice& slice) {
  const char* dir = std::getenv("FAULT_SWEEP_DIR");
  return std::filesystem::path(dir != nullptr ? dir : FLASH_BUILD_DIR "/fault-sweep") /
         (name + "-" + std::to_string(slice.index) + "-of-" + std::to_string(slice.count) + ".tsv");
}

// Runs the clean update and this process's slice of the sweep, prints the
// slice's table, fails for every bad run (naming run index, function and
// outcome) and leaves the table for MergeShards.
inline Table RunShard(Sweep& sweep, const Slice& slice) {
  const RunRecord& clean = sweep.Baseline();
  EXPECT_EQ(clean.outcome, Outcome::kIgnored)
      << "the clean update must succeed: " << OutcomeName(clean.outcome) << ": " << clean.why;
  EXPECT_EQ(clean.status, EFI_SUCCESS);
  const std::vector<Fault> faults = sweep.Faults();
  Table table;
  for (size_t i = 0; i < faults.size(); ++i) {
    if (!slice.Takes(i)) continue;
    const RunRecord r = sweep.RunFault(faults[i], i);
    table[KindLabel(r.fault)].Add(r.outcome);
    if (r.outcome == Outcome::kBad)
      ADD_FAILURE() << sweep.scenario().name << " sweep, run " << i << " (" << KindLabel(r.fault)
                    << ", "
                    << (r.fault.kind == FaultKind::kPool || r.fault.kind == FaultKind::kPages
                            ? "allocation "
                            : "call ")
                    << r.fault.index << "): " << r.why;
  }
  std::printf(
      "%s sweep: %zu calls and %llu pool / %llu page allocations in the clean run, %zu runs "
      "in all, shard %zu of %zu%s\n",
      sweep.scenario().name.c_str(), clean.calls.size(),
      static_cast<unsigned long long>(clean.allocations.pool),
      static_cast<unsigned long long>(clean.allocations.pages), faults.size(), slice.index,
      slice.count, slice.sample > 1 ? " (sampled)" : "");
  PrintTable("fault-sweep-" + sweep.scenario().name + "-shard-" + std::to_string(slice.index) +
                 "-of-" + std::to_string(slice.count),
             table);
  const std::filesystem::path file = ShardFile(sweep.scenario().name, slice);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << TableText(table);
  return table;
}

// Reads the tables of shards 0 to count - 1 and prints the whole sweep's.
inline void MergeShards(const std::string& name, size_t count) {
  Table table;
  for (size_t i = 0; i < count; ++i) {
    Slice slice;
    slice.index = i;
    slice.count = count;
    std::ifstream in(ShardFile(name, slice));
    ASSERT_TRUE(in) << "no table of shard " << i << " of " << count << ": "
                    << ShardFile(name, slice);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(ParseTableText(text.str(), table))
        << "a malformed table: " << ShardFile(name, slice);
  }
  PrintTable("fault-sweep-" + name, table);
  Tally total;
  for (const auto& [kind, t] : table) total.Add(t);
  EXPECT_NE(total.runs, 0u);
  EXPECT_EQ(total.bad, 0u) << "bad runs in the " << name << " sweep (the shards name them)";
}

}  // namespace faultsweep
