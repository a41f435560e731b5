// The fault sweep split into CTest shards: each process runs the clean
// update and its slice of the run indices (FAULT_SWEEP_SHARD), prints the
// slice's table and leaves it in FAULT_SWEEP_DIR; a last entry merges the
// slices into the sweep's table.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fault_sweep.h"

namespace faultsweep {

// Which runs a shard takes: run indices i with i % count == index, every
// `sample`-th of those (1: all).
struct Slice {
  size_t index = 0, count = 1, sample = 1;
  bool fresh = false;  // every run from the start (FAULT_SWEEP_FRESH=1), not forked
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
  if (const char* fresh = std::getenv("FAULT_SWEEP_FRESH")) slice.fresh = std::string(fresh) == "1";
  if (const char* sample = std::getenv("FAULT_SWEEP_SAMPLE")) {
    const unsigned long k = std::strtoul(sample, nullptr, 10);
    if (k != 0) slice.sample = k;
  }
  return slice;
}

// FAULT_SWEEP_SHARDS: how many shards the merge reads (default 1, the
// whole sweep in one process).
inline size_t ShardCountFromEnvironment() {
  const char* shards = std::getenv("FAULT_SWEEP_SHARDS");
  const unsigned long count = shards != nullptr ? std::strtoul(shards, nullptr, 10) : 1;
  return count != 0 ? count : 1;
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
  std::vector<std::pair<size_t, Fault>> runs;
  for (size_t i = 0; i < faults.size(); ++i)
    if (slice.Takes(i)) runs.emplace_back(i, faults[i]);
  std::vector<RunRecord> records;
  if (slice.fresh) {
    for (const auto& [index, fault] : runs) records.push_back(sweep.RunFault(fault, index));
  } else {
    records = sweep.RunForked(runs);
  }
  Table table;
  for (const RunRecord& r : records) {
    const size_t i = r.runIndex;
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
      "in all, shard %zu of %zu%s%s\n",
      sweep.scenario().name.c_str(), clean.calls.size(),
      static_cast<unsigned long long>(clean.allocations.pool),
      static_cast<unsigned long long>(clean.allocations.pages), faults.size(), slice.index,
      slice.count, slice.sample > 1 ? " (sampled)" : "",
      slice.fresh ? ", each run from the start" : ", forked from one clean run");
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
