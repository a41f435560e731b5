// The libFuzzer side of a fuzz entry: a problem the entry's check found
// stops the fuzzer with the problem on standard error, so libFuzzer keeps
// the input as a reproducer.
#pragma once

#include <cstdio>
#include <string>

namespace testfuzz {

inline int StopOnProblem(const char* entry, const std::string& problem) {
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", entry, problem.c_str());
    __builtin_trap();
  }
  return 0;
}

}  // namespace testfuzz
