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
#include <map>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fault_sweep.h"

namespace faultsweep {

// Which runs a shard takes: of the sweep's runs (or, with a sample of k,
// of every k-th run of each table row and the row's last run, so that
// every row keeps its runs at both ends), the j-th for j % count == index.
struct Slice {
  size_t index = 0, count = 1, sample = 1;
  bool fresh = false;      // every run from the start (FAULT_SWEEP_FRESH=1), not forked
  bool leakCheck = false;  // LeakSanitizer in each forked run too (FAULT_SWEEP_LEAK_CHECK=1)

  std::vector<size_t> Runs(const std::vector<Fault>& faults) const {
    std::vector<size_t> chosen;
    if (sample <= 1) {
      for (size_t i = 0; i < faults.size(); ++i) chosen.push_back(i);
    } else {
      std::map<std::string, std::vector<size_t>> rows;
      for (size_t i = 0; i < faults.size(); ++i) rows[KindLabel(faults[i])].push_back(i);
      for (const auto& [label, runs] : rows)
        for (size_t p = 0; p < runs.size(); ++p)
          if (p % sample == 0 || p + 1 == runs.size()) chosen.push_back(runs[p]);
      std::sort(chosen.begin(), chosen.end());
    }
    std::vector<size_t> mine;
    for (size_t j = 0; j < chosen.size(); ++j)
      if (j % count == index) mine.push_back(chosen[j]);
    return mine;
  }
};

// The slice of FAULT_SWEEP_SHARD ("index/count", default all) and
// FAULT_SWEEP_SAMPLE (every k-th run of each row, default 1: all).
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
  if (const char* leaks = std::getenv("FAULT_SWEEP_LEAK_CHECK"))
    slice.leakCheck = std::string(leaks) == "1";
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

// "fault-sweep-<flow>" for the whole sweep, "fault-sweep-<flow>-sampled-<k>"
// for a sample.
inline std::string TableName(const std::string& name, size_t sample) {
  return "fault-sweep-" + name + (sample > 1 ? "-sampled-" + std::to_string(sample) : "");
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
  for (size_t i : slice.Runs(faults)) runs.emplace_back(i, faults[i]);
  // FAULT_SWEEP_ONLY=<run index>: that run alone, from the start, with what
  // it wrote on the console.
  if (const char* only = std::getenv("FAULT_SWEEP_ONLY")) {
    const size_t i = std::strtoul(only, nullptr, 10);
    if (i >= faults.size()) {
      ADD_FAILURE() << "FAULT_SWEEP_ONLY: the sweep has " << faults.size() << " runs";
      return {};
    }
    const RunRecord r = sweep.RunFault(faults[i], i);
    std::printf("run %zu (%s, %llu): %s %s\n%s\n", i, KindLabel(r.fault).c_str(),
                static_cast<unsigned long long>(r.fault.index), OutcomeName(r.outcome),
                r.why.c_str(), r.transcript.c_str());
    for (const sim::vfw::CallRecord& c : r.calls)
      if (c.sequence + 8 >= r.fault.index && c.sequence <= r.fault.index + 8)
        std::printf("  call %llu: %s -> %02Xh%s\n", static_cast<unsigned long long>(c.sequence),
                    FunctionName(c.function).c_str(), c.status, c.injected ? " (injected)" : "");
    EXPECT_NE(r.outcome, Outcome::kBad) << r.why;
    return {};
  }
  std::vector<RunRecord> records;
  if (slice.fresh) {
    for (const auto& [index, fault] : runs) records.push_back(sweep.RunFault(fault, index));
  } else {
    sweep.SetForkedLeakCheck(slice.leakCheck);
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
      slice.count, slice.sample > 1 ? " (sampled: every k-th run of each row)" : "",
      slice.fresh ? ", each run from the start" : ", forked from one clean run");
  PrintTable(TableName(sweep.scenario().name, slice.sample) + "-shard-" +
                 std::to_string(slice.index) + "-of-" + std::to_string(slice.count),
             table);
  const std::filesystem::path file = ShardFile(sweep.scenario().name, slice);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << TableText(table);
  return table;
}

// Reads the tables of shards 0 to count - 1 and prints the whole sweep's.
inline void MergeShards(const std::string& name, size_t count, size_t sample) {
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
  PrintTable(TableName(name, sample), table);
  // Also beside the shards' tables, for the end of the suite's log.
  Slice first;
  first.count = count;
  std::ofstream(ShardFile(name, first).parent_path() / (TableName(name, sample) + ".md"))
      << TableMarkdown(TableName(name, sample), table);
  Tally total;
  for (const auto& [kind, t] : table) total.Add(t);
  EXPECT_NE(total.runs, 0u);
  EXPECT_EQ(total.bad, 0u) << "bad runs in the " << name << " sweep (the shards name them)";
}

}  // namespace faultsweep
