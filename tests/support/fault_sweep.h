// The fault sweep: one update, run once clean to count its firmware calls
// and boot-services allocations, then once per fault with exactly that one
// fault: each call answering an error status, each answering "not
// supported", each ROM read (14h) answering a wrong byte, each AllocatePool
// and each AllocatePages call failing with EFI_OUT_OF_RESOURCES. Every run
// starts the built image in a fresh test bed on a fresh virtual board under
// the run guard, as the dry run does, and is judged:
//
// - bad: the run faulted, hit a limit or reset; the test bed reported a
//   misuse; memory or an image was left behind after the image returned
//   (or, in forked runs of sanitizer builds, host memory was leaked);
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

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "host/utf16_text.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/run_guard.h"
#include "sim/uefi/shell_services.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "sim/dryrun/dry_run.h"

#if defined(__SANITIZE_ADDRESS__)
#define FAULT_SWEEP_WITH_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULT_SWEEP_WITH_LSAN 1
#endif
#endif
#ifdef FAULT_SWEEP_WITH_LSAN
#include <sanitizer/lsan_interface.h>
#endif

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
  // Not part of a sweep either: the block of the Nth AllocatePool is never
  // freed, its FreePool answers success (an image that leaks a pool block).
  kPlantedLeak,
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
    case FaultKind::kPlantedLeak:
      return "FreePool planted leak";
  }
  return "?";
}

// How the core treats a failing call: the attempt forms of its firmware
// wrappers, and the functions whose failure (or EFh) counts as success.
struct RetryPolicy {
  uint8_t smiRetryCount = 0;  // SMIErrorRetryCount as the settings give it

  // How many attempts the core's wrapper of `function` makes.
  uint32_t Attempts(uint8_t function) const {
    switch (function) {
      case 0x10:
      case 0x11:
      case 0x12:
      case 0x13:
      case 0x14:
      case 0x15:
      case 0x16:
      case 0x17:
      case 0x1B:
      case 0x1C:
      case 0x1E:
      case 0x20:
      case 0x21:
      case 0x41:
      case 0x42:  // count + 1, computed in 8 bits
        return static_cast<uint8_t>(smiRetryCount + 1);
      case 0x19:
      case 0x44:
      case 0x45:
      case 0x49:  // count
        return smiRetryCount;
      default:  // one
        return 1;
    }
  }

  // A failing `status` that the core takes as success (EFh for 16h, 19h,
  // 1Ah and 1Bh), or a failure it does not report (16h).
  static bool Ignored(uint8_t function, uint8_t status) {
    if (function == 0x16) return true;
    return status == sim::vfw::kStatusNotSupported &&
           (function == 0x19 || function == 0x1A || function == 0x1B);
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
  // A reported failure shows one of these on the screen; a success none.
  std::vector<std::string> failureTexts;
  // Started as the UEFI Shell starts an application, with these arguments
  // (argv[0] is shellName); otherwise started plainly.
  bool shell = false;
  std::string shellName;
  std::vector<std::string> shellArgs;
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
  std::string transcript;  // what the image wrote (runs from the start only)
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

  void SetForkedLeakCheck(bool on) { forkedLeakCheck_ = on; }

  // The same runs as RunFault, made faster: one clean run goes ahead, and
  // when the call or allocation a fault names comes, the process forks;
  // the child arms the fault there and runs on to the end of its update,
  // judged as RunFault judges it, while the clean run waits and then goes
  // on. Up to the fault a run does exactly what the clean run does (the
  // test bed is deterministic), so a child is that fault's run without
  // repeating the part before it. Each child gets a fresh wall-clock limit;
  // a child that dies is a bad run. An image's leaks are judged by the test
  // bed's own accounting (pool, pages, images left), as in runs from the
  // start; LeakSanitizer's scan of host memory, a fifth of a child's time,
  // runs in a child only after SetForkedLeakCheck(true) (host-side leaks
  // are the normal suite's and the runs from the start's to find).
  std::vector<RunRecord> RunForked(const std::vector<std::pair<size_t, Fault>>& runs) {
    std::map<uint64_t, std::vector<std::pair<size_t, Fault>>> byCall, byPool, byPages;
    for (const auto& run : runs) {
      const FaultKind kind = run.second.kind;
      auto& map = kind == FaultKind::kPool || kind == FaultKind::kPlantedLeak ? byPool
                  : kind == FaultKind::kPages                                 ? byPages
                                                                              : byCall;
      map[run.second.index].push_back(run);
    }
    std::vector<RunRecord> records;
    void* page = mmap(nullptr, sizeof(ForkedVerdict), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      for (const auto& [index, fault] : runs) {
        RunRecord r;
        r.runIndex = index;
        r.fault = fault;
        records.push_back(Bad(r, "no shared page for the forked runs"));
      }
      return records;
    }
    auto* verdict = static_cast<ForkedVerdict*>(page);

    sim::TestBed bed;
    for (const auto& [name, bytes] : s_.files)
      bed.fs().WriteHostFile(name, std::string(bytes.begin(), bytes.end()));
    sim::vfw::VirtualPlatform platform(s_.board);
    platform.Install(bed);
    const sim::MemoryStats before = bed.memory().Stats();
    EFI_HANDLE handle = nullptr;
    const EFI_STATUS loaded = bed.images().Load(
        s_.image.data(), s_.image.size(), bed.HostImageHandle(), bed.FileSystemHandle(), &handle);
    std::optional<sim::ShellLaunch> shell;
    if (s_.shell && !EFI_ERROR(loaded)) shell.emplace(bed, handle, ShellArgv(), u"FS0:\\");
    bool inChild = false;
    RunRecord child;
    const sim::RunLimits childLimits = Limits();
    // True in the child.
    auto spawn = [&](size_t runIndex, const Fault& fault) {
      verdict->done = 0;
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        inChild = true;
        child.runIndex = runIndex;
        child.fault = fault;
        Arm(fault, bed, platform);
        sim::RestartGuardInForkedChild(childLimits);
        return true;
      }
      RunRecord r;
      r.runIndex = runIndex;
      r.fault = fault;
      int status = 0;
      if (pid < 0) {
        Bad(r, "fork failed");
      } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (verdict->done == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          r.outcome = static_cast<Outcome>(verdict->outcome);
          r.status = verdict->status;
          r.why = verdict->why;
        } else {
          Bad(r, WIFSIGNALED(status)
                     ? "the run's process died of signal " + std::to_string(WTERMSIG(status))
                     : "the run's process ended with exit status " +
                           std::to_string(WEXITSTATUS(status)) + " and no verdict");
        }
      }
      records.push_back(r);
      return false;
    };
    platform.SetBeforeCallHook([&](uint64_t sequence, uint8_t function) {
      if (inChild) return;
      auto it = byCall.find(sequence);
      if (it == byCall.end()) return;
      for (const auto& [index, fault] : it->second) {
        if (fault.function != function) {
          RunRecord r;
          r.runIndex = index;
          r.fault = fault;
          records.push_back(Bad(r, "the run went another way than the clean run: call " +
                                       std::to_string(sequence) + " is " + FunctionName(function)));
        } else if (spawn(index, fault)) {
          return;
        }
      }
      byCall.erase(it);
    });
    bed.memory().SetBeforeAllocationHook([&](sim::AllocationKind kind, uint64_t nth) {
      if (inChild) return;
      auto& map = kind == sim::AllocationKind::kPool ? byPool : byPages;
      auto it = map.find(nth);
      if (it == map.end()) return;
      for (const auto& [index, fault] : it->second)
        if (spawn(index, fault)) return;
      map.erase(it);
    });

    bed.memory().ResetAllocationCalls();
    sim::RunLimits cleanLimits;
    cleanLimits.wallMilliseconds = 24ull * 3600 * 1000;  // it waits for every child
    sim::RunOutcome outcome;
    if (!EFI_ERROR(loaded)) {
      outcome = sim::RunGuarded(bed, cleanLimits,
                                [&] { return bed.images().StartImage(handle, nullptr, nullptr); });
    }
    if (inChild) {
      child.status = outcome.status;
      child.calls = platform.Calls();
      Judge(child, outcome, bed, platform, before);
#ifdef FAULT_SWEEP_WITH_LSAN
      if (forkedLeakCheck_ && child.outcome != Outcome::kBad &&
          __lsan_do_recoverable_leak_check() != 0)
        Bad(child, "host memory leaked (LeakSanitizer's report above)");
#endif
      verdict->outcome = static_cast<uint8_t>(child.outcome);
      verdict->status = child.status;
      std::snprintf(verdict->why, sizeof verdict->why, "%s", child.why.c_str());
      verdict->done = 1;
      _exit(0);
    }
    platform.SetBeforeCallHook(nullptr);
    bed.memory().SetBeforeAllocationHook(nullptr);
    munmap(page, sizeof(ForkedVerdict));
    // Faults whose call or allocation never came.
    for (const auto* map : {&byCall, &byPool, &byPages}) {
      for (const auto& [key, list] : *map) {
        for (const auto& [index, fault] : list) {
          RunRecord r;
          r.runIndex = index;
          r.fault = fault;
          records.push_back(Bad(
              r, EFI_ERROR(loaded) ? "the image does not load" : "the clean run never reached it"));
        }
      }
    }
    std::sort(records.begin(), records.end(),
              [](const RunRecord& a, const RunRecord& b) { return a.runIndex < b.runIndex; });
    return records;
  }

 private:
  struct ForkedVerdict {
    volatile uint32_t done;
    uint8_t outcome;
    EFI_STATUS status;
    char why[1024];
  };

  std::vector<std::u16string> ShellArgv() const {
    std::vector<std::u16string> argv{host::Utf16FromUtf8(s_.shellName)};
    for (const std::string& a : s_.shellArgs) argv.push_back(host::Utf16FromUtf8(a));
    return argv;
  }

  static sim::RunLimits Limits() {
    sim::RunLimits limits;
    limits.wallMilliseconds = 120000;
    return limits;
  }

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
    std::optional<sim::ShellLaunch> shell;
    if (s_.shell) shell.emplace(bed, handle, ShellArgv(), u"FS0:\\");

    if (fault) Arm(*fault, bed, platform);
    bed.memory().ResetAllocationCalls();
    const sim::RunOutcome outcome = sim::RunGuarded(
        bed, Limits(), [&] { return bed.images().StartImage(handle, nullptr, nullptr); });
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
      case FaultKind::kPlantedLeak:
        bed.memory().LoseFreeOfPool(f.index);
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
    r.transcript = transcript;
    std::string shown;
    for (const std::string& text : s_.failureTexts) {
      if (transcript.find(text) != std::string::npos) {
        shown = text;
        break;
      }
    }
    const bool failureShown = !shown.empty();
    if (EFI_ERROR(outcome.status)) {
      if (!failureShown) {
        Bad(r, "failed with " + flashsim::StatusText(outcome.status) +
                   " but without its failure text on the screen");
        return;
      }
      if (Absorbed(r)) {
        Bad(r, "failed with " + flashsim::StatusText(outcome.status) +
                   " although the core ignores this failure or had attempts left for the call");
        return;
      }
      r.outcome = Outcome::kFailureReported;
      return;
    }
    if (failureShown) {
      Bad(r, "returned EFI_SUCCESS with \"" + shown + "\" on the screen");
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
    if (r.fault.kind == FaultKind::kPool || r.fault.kind == FaultKind::kPages ||
        r.fault.kind == FaultKind::kPlantedLeak)
      return false;
    const sim::vfw::CallRecord* faulted = nullptr;
    for (const sim::vfw::CallRecord& c : r.calls) {
      if (faulted != nullptr)
        return c.function == faulted->function && c.rcx == faulted->rcx && c.rdi == faulted->rdi &&
               c.rsi == faulted->rsi;
      if (c.sequence == r.fault.index) faulted = &c;
    }
    return false;
  }

  // True when the core must come through the fault as if it had not
  // happened: it ignores that failure, or the clean run's call succeeded
  // and its wrapper had attempts left after it.
  bool Absorbed(const RunRecord& r) const {
    uint8_t status;
    switch (r.fault.kind) {
      case FaultKind::kErrorStatus:
        status = sim::vfw::kStatusInvalidParameter;
        break;
      case FaultKind::kNotSupported:
        status = sim::vfw::kStatusNotSupported;
        break;
      default:
        return false;
    }
    if (RetryPolicy::Ignored(r.fault.function, status)) return true;
    if (!baseline_ || r.fault.index == 0 || r.fault.index > baseline_->calls.size()) return false;
    const std::vector<sim::vfw::CallRecord>& calls = baseline_->calls;
    const sim::vfw::CallRecord& call = calls[r.fault.index - 1];
    if (call.status != sim::vfw::kStatusSuccess) return false;  // then its outcome changes
    // The clean call's attempt number: the failed attempts of the same
    // call just before it.
    uint32_t attempt = 1;
    for (size_t k = r.fault.index - 1; k-- > 0;) {
      const sim::vfw::CallRecord& before = calls[k];
      if (before.function != call.function || before.rcx != call.rcx || before.rdi != call.rdi ||
          before.rsi != call.rsi || before.status == sim::vfw::kStatusSuccess)
        break;
      ++attempt;
    }
    return attempt < s_.policy.Attempts(r.fault.function);
  }

  static std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
  }

  Scenario s_;
  std::vector<flashsim::BlockReport> reserved_;
  std::optional<RunRecord> baseline_;
  bool forkedLeakCheck_ = false;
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

// The table as printed: "TABLE <name>", Markdown rows, "END TABLE".
inline std::string TableMarkdown(const std::string& name, const Table& table) {
  std::ostringstream out;
  out << "TABLE " << name << '\n'
      << "| call kind | runs | failure reported | retried and succeeded | ignored and succeeded | "
         "bad |\n"
      << "|---|---:|---:|---:|---:|---:|\n";
  Tally total;
  for (const auto& [kind, t] : table) {
    out << "| " << kind << " | " << t.runs << " | " << t.failed << " | " << t.retried << " | "
        << t.ignored << " | " << t.bad << " |\n";
    total.Add(t);
  }
  out << "| all | " << total.runs << " | " << total.failed << " | " << total.retried << " | "
      << total.ignored << " | " << total.bad << " |\n"
      << "END TABLE\n";
  return out.str();
}

inline void PrintTable(const std::string& name, const Table& table) {
  std::fputs(TableMarkdown(name, table).c_str(), stdout);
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

}  // namespace faultsweep
