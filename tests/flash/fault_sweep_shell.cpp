// The fault sweep of the normal shell update (tests/support/fault_sweep_scenarios.h).
// FAULT_SWEEP_SHARD picks the slice of runs; CTest runs the slices in
// parallel and merges their tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fault_sweep_scenarios.h"
#include "tests/support/fault_sweep_shard.h"

namespace {

TEST(ShellUpdateSweep, EveryFaultOfTheSlice) {
  faultsweep::Sweep sweep(faultsweep::ShellScenario());
  faultsweep::RunShard(sweep, faultsweep::SliceFromEnvironment());
}

TEST(ShellUpdateSweep, MergedTable) {
  faultsweep::MergeShards("shell", faultsweep::ShardCountFromEnvironment(),
                          faultsweep::SliceFromEnvironment().sample);
}

}  // namespace
