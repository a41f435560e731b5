// The fault sweep of the secure update (tests/support/fault_sweep_scenarios.h).
// FAULT_SWEEP_SHARD picks the slice of runs; CTest runs the slices in
// parallel and merges their tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fault_sweep_scenarios.h"
#include "tests/support/fault_sweep_shard.h"

namespace {

TEST(SecureUpdateSweep, EveryFaultOfTheSlice) {
  faultsweep::Sweep sweep(faultsweep::SecureScenario());
  faultsweep::RunShard(sweep, faultsweep::SliceFromEnvironment());
}

TEST(SecureUpdateSweep, MergedTable) {
  faultsweep::MergeShards("secure", faultsweep::ShardCountFromEnvironment(),
                          faultsweep::SliceFromEnvironment().sample);
}

}  // namespace
