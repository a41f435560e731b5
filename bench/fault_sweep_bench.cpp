// What one run of the fault sweep costs, and its parts: an AllocatePool /
// FreePool pair and an AllocatePages / FreePages pair of the test bed (the
// core makes one of each for every ROM read), one trapped firmware call
// (the OUT, the I/O trap and the virtual firmware's dispatch of 1Ch), and
// one whole run of the secure update with one fault (the last pool
// allocation failing, so that the run goes the whole way). The run's
// counters give the firmware calls and allocations it made and its cost
// per call. Run it in the build the sweep runs in (the sanitizer build of
// scripts/test.sh) for the figures that decide the sweep's wall time.
#include <benchmark/benchmark.h>

#include "sim/memory.h"
#include "sim/testbed.h"
#include "sim/vfw_platform.h"
#include "sim/vfw_smi_call.h"
#include "tests/fault_sweep_scenarios.h"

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

}  // namespace

BENCHMARK_MAIN();
