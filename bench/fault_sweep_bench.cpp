// What one run of the fault sweep costs, and its parts: an AllocatePool /
// FreePool pair and an AllocatePages / FreePages pair of the test bed (the
// core makes one of each for every ROM read), one trapped firmware call
// (the OUT, the I/O trap and the virtual firmware's dispatch of 1Ch), and
// one whole run of the secure update with one fault (the last pool
// allocation failing, so that the run goes the whole way), and runs as the
// sweep makes them, forked from one clean run. The counters give the
// firmware calls and allocations a run makes, its cost per call, and the
// sweep's average cost per run. Run it in the build the sweep runs in (the sanitizer build of
// scripts/test.sh) for the figures that decide the sweep's wall time.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "sim/vfw/vfw_smi_call.h"
#include "tests/support/fault_sweep_scenarios.h"

namespace {

void BM_PoolAllocateAndFree(benchmark::State& state) {
  sim::TestBed bed;
  const UINTN size = static_cast<UINTN>(state.range(0));
  for (auto _ : state) {
    VOID* buffer = nullptr;
    if (bed.memory().AllocatePool(EfiBootServicesData, size, &buffer) != EFI_SUCCESS)
      state.SkipWithError("AllocatePool failed");
    bed.memory().FreePool(buffer);
  }
}
BENCHMARK(BM_PoolAllocateAndFree)->Arg(16)->Arg(4096)->Arg(64 << 10);

void BM_PagesBelow16MiBAllocateAndFree(benchmark::State& state) {
  sim::TestBed bed;
  for (auto _ : state) {
    EFI_PHYSICAL_ADDRESS address = 0x00FFFFFF;
    if (bed.memory().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &address) !=
        EFI_SUCCESS)
      state.SkipWithError("AllocatePages failed");
    bed.memory().FreePages(address, 1);
  }
}
BENCHMARK(BM_PagesBelow16MiBAllocateAndFree);

void BM_TrappedFirmwareCall(benchmark::State& state) {
  sim::TestBed bed;
  sim::vfw::VirtualPlatform platform{sim::vfw::PlatformConfig{}};
  platform.Install(bed);
  for (auto _ : state) {
    const sim::vfw::SmiRegisters r =
        sim::vfw::SmiCall(platform.SmiPort(), platform.SmiCommand(), 0x1C);
    benchmark::DoNotOptimize(r);
  }
  state.counters["logged calls"] = static_cast<double>(platform.Calls().size());
}
BENCHMARK(BM_TrappedFirmwareCall);

void BM_SecureSweepRun(benchmark::State& state) {
  faultsweep::Sweep sweep(faultsweep::SecureScenario());
  const faultsweep::RunRecord& clean = sweep.Baseline();
  const faultsweep::Fault lastPool{faultsweep::FaultKind::kPool, clean.allocations.pool, 0};
  faultsweep::RunRecord r;
  for (auto _ : state) r = sweep.RunFault(lastPool, 0);
  if (r.outcome == faultsweep::Outcome::kBad) state.SkipWithError(r.why.c_str());
  state.counters["calls"] = static_cast<double>(r.calls.size());
  state.counters["allocations"] = static_cast<double>(r.allocations.pool + r.allocations.pages);
  state.counters["per call"] = benchmark::Counter(
      static_cast<double>(r.calls.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SecureSweepRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same runs forked from one clean run (Sweep::RunForked), as the sweep
// makes them: 32 faults spread evenly over the sweep's run indices, so the
// time per fault is the sweep's average cost per run (wall time: the
// children do the work).
void BM_SecureSweepForkedRuns(benchmark::State& state) {
  faultsweep::Sweep sweep(faultsweep::SecureScenario());
  const std::vector<faultsweep::Fault> all = sweep.Faults();
  std::vector<std::pair<size_t, faultsweep::Fault>> picked;
  for (size_t k = 0; k < 32; ++k) {
    const size_t i = k * all.size() / 32;
    picked.emplace_back(i, all[i]);
  }
  for (auto _ : state) {
    const std::vector<faultsweep::RunRecord> records = sweep.RunForked(picked);
    for (const faultsweep::RunRecord& r : records)
      if (r.outcome == faultsweep::Outcome::kBad) state.SkipWithError(r.why.c_str());
  }
  state.counters["per run"] = benchmark::Counter(
      static_cast<double>(picked.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["sweep runs"] = static_cast<double>(all.size());
}
BENCHMARK(BM_SecureSweepForkedRuns)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
