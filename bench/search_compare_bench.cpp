// Search and compare over whole 16 MiB images: FindSignature and BytesEqual
// beside the byte loops they replace and glibc's memmem and memcmp, on
// random, 0xFF-filled and 0x00-filled buffers. The pattern sits at the last
// position, so every search scans the whole buffer and finds one offset.
// After the table, the ratios of each pair. FindSignature and BytesEqual are
// compiled as the images compile them (general registers only; see
// bench/CMakeLists.txt), so the host compiler cannot vectorise them. A
// program that measures, not a test: build it without sanitizers for
// numbers worth reporting.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/find_signature.h"

namespace {

// 16,777,216 bytes, which fits the UINT32 length that FindSignature takes and the long offsets the
// searches return.
constexpr size_t kBufferBytes = 16u << 20;

// The values index kFillNames, and the loops below run from kRandom to kAllZero, so a new fill
// must keep both in step.
enum Fill { kRandom, kAllFf, kAllZero };
const char* const kFillNames[] = {"random", "0xFF", "0x00"};

// The container tag and the identification record's signature (the long
// and the short search the images do), and a worst case: 0xFF bytes with
// one 0x00, whose first and last bytes match everywhere in 0xFF data.
const std::string kPatterns[] = {"$_PEMBRO_BIOSIMG", "$BVDT",
                                 std::string(8, '\xFF') + '\0' + std::string(7, '\xFF')};
const char* const kPatternNames[] = {"16B", "5B", "16B_hollow"};

std::vector<UINT8> MakeBuffer(Fill fill) {
  std::vector<UINT8> buffer(kBufferBytes, fill == kAllFf ? 0xFF : 0x00);
  if (fill == kRandom) {
    // The fixed seed gives the same bytes on every call; Compare relies on this when it builds its
    // two buffers separately.
    std::mt19937_64 random(20240611);
    for (UINT8& byte : buffer) byte = static_cast<UINT8>(random());
  }
  return buffer;
}

// One buffer per fill and pattern, the pattern in its last bytes.
const std::vector<UINT8>& Haystack(Fill fill, size_t pattern) {
  // Static, so repeated calls for one benchmark reuse the buffer; map nodes don't move, so a
  // returned reference stays valid as entries are added.
  static std::map<std::pair<int, size_t>, std::vector<UINT8>> cache;
  auto& buffer = cache[{fill, pattern}];
  if (buffer.empty()) {
    buffer = MakeBuffer(fill);
    const std::string& p = kPatterns[pattern];
    std::memcpy(buffer.data() + buffer.size() - p.size(), p.data(), p.size());
  }
  return buffer;
}

// The first-occurrence byte loop the images used before.
long ByteLoopSearch(const UINT8* data, size_t length, const UINT8* pattern, size_t patternLength) {
  // Adding on the left avoids an unsigned wrap when the pattern is longer than the data: for 5 in
  // 3, 0 + 5 <= 3 fails and the result is -1.
  for (size_t start = 0; start + patternLength <= length; ++start) {
    // Reads pattern[0] unconditionally, so the pattern must hold at least one byte.
    if (data[start] != pattern[0]) continue;
    size_t i = 1;
    while (i < patternLength && data[start + i] == pattern[i]) ++i;
    // For 16B_hollow in 0xFF data, each start before the 0x00 comes into reach matches through
    // index 7 and stops at index 8, so nearly every position costs eight comparisons.
    if (i == patternLength) return static_cast<long>(start);
  }
  return -1;
}

bool ByteLoopEqual(const UINT8* a, const UINT8* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Same order as kSearchNames; RegisterAll loops from the first value to the last.
enum SearchKind { kFindSignature, kByteLoop, kMemmem };

void Search(benchmark::State& state, SearchKind kind, Fill fill, size_t pattern) {
  const std::vector<UINT8>& data = Haystack(fill, pattern);
  const std::string& p = kPatterns[pattern];
  // 16,777,200 for the 16-byte patterns and 16,777,211 for the 5-byte one.
  const long expected = static_cast<long>(data.size() - p.size());
  const auto* pb = reinterpret_cast<const UINT8*>(p.data());
  for (auto _ : state) {
    const UINT8* d = data.data();
    // Makes the compiler treat the pointer as used and possibly changed, so it can't move the
    // search out of the timed loop.
    benchmark::DoNotOptimize(d);
    // Stays -1 when FindSignature reports no match, which then fails the check against expected.
    long found = -1;
    if (kind == kFindSignature) {
      UINT32 offset = 0;
      if (FindSignature(d, static_cast<UINT32>(data.size()), pb, static_cast<UINT32>(p.size()),
                        &offset))
        found = offset;
    } else if (kind == kByteLoop) {
      found = ByteLoopSearch(d, data.size(), pb, p.size());
    } else {
      const void* at = memmem(d, data.size(), pb, p.size());
      found = at == nullptr ? -1 : static_cast<const UINT8*>(at) - d;
    }
    benchmark::DoNotOptimize(found);
    // One integer comparison per full scan, so checking inside the timed loop hardly affects the
    // result. An error here also keeps the run out of the ratios.
    if (found != expected) {
      state.SkipWithError("wrong offset");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

enum CompareKind { kBytesEqual, kByteLoopCompare, kMemcmp };

void Compare(benchmark::State& state, CompareKind kind, Fill fill) {
  static std::map<int, std::pair<std::vector<UINT8>, std::vector<UINT8>>> cache;
  auto& buffers = cache[fill];
  // Two separate allocations with equal content: no comparison can end early or succeed merely
  // because the pointers are the same.
  if (buffers.first.empty()) buffers = {MakeBuffer(fill), MakeBuffer(fill)};
  const UINT8* a = buffers.first.data();
  const UINT8* b = buffers.second.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    bool same;
    if (kind == kBytesEqual) {
      same = BytesEqual(a, b, kBufferBytes) != FALSE;
    } else if (kind == kByteLoopCompare) {
      same = ByteLoopEqual(a, b, kBufferBytes);
    } else {
      same = memcmp(a, b, kBufferBytes) == 0;
    }
    benchmark::DoNotOptimize(same);
    if (!same) {
      state.SkipWithError("buffers differ");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}

const char* const kSearchNames[] = {"FindSignature", "byte_loop", "memmem"};
const char* const kCompareNames[] = {"BytesEqual", "byte_loop", "memcmp"};

// Used both to register a benchmark and to look up its speed, so the two spellings can't drift
// apart.
std::string SearchName(SearchKind kind, Fill fill, size_t pattern) {
  return std::string("search/") + kSearchNames[kind] + "/" + kFillNames[fill] + "/" +
         kPatternNames[pattern];
}
std::string CompareName(CompareKind kind, Fill fill) {
  return std::string("compare/") + kCompareNames[kind] + "/" + kFillNames[fill];
}

// Keeps each run's speed (bytes per second) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips aggregates such as mean and median, failed runs, and a zero count that would divide
      // by zero below.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // The accumulated time covers all iterations: 2 s over 1000 gives 0.002 s per pass, or about
      // 8.39 GB/s. With repetitions, the last one overwrites the earlier speeds.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      if (seconds > 0) speeds_[run.benchmark_name()] = kBufferBytes / seconds;
    }
  }

  void PrintRatios() const {
    std::printf("\nratios of real-time speeds (0.50 is half as fast)\n");
    for (int f = kRandom; f <= kAllZero; ++f) {
      for (size_t p = 0; p < std::size(kPatterns); ++p) {
        const Fill fill = static_cast<Fill>(f);
        Ratio(SearchName(kFindSignature, fill, p), SearchName(kMemmem, fill, p));
        Ratio(SearchName(kFindSignature, fill, p), SearchName(kByteLoop, fill, p));
      }
    }
    for (int f = kRandom; f <= kAllZero; ++f) {
      const Fill fill = static_cast<Fill>(f);
      Ratio(CompareName(kBytesEqual, fill), CompareName(kMemcmp, fill));
      Ratio(CompareName(kBytesEqual, fill), CompareName(kByteLoopCompare, fill));
    }
  }

 private:
  // Prints nothing unless both speeds were recorded, as when a command-line filter leaves one out.
  // Speeds of 4 and 8 GB/s print 0.50.
  void Ratio(const std::string& ours, const std::string& theirs) const {
    const auto a = speeds_.find(ours);
    const auto b = speeds_.find(theirs);
    if (a == speeds_.end() || b == speeds_.end()) return;
    std::printf("  %-40s / %-36s %6.2f  (%.2f / %.2f GB/s)\n", ours.c_str(), theirs.c_str(),
                a->second / b->second, a->second / 1e9, b->second / 1e9);
  }

  std::map<std::string, double> speeds_;
};

// Registers 36 benchmarks: for each of three fills, nine searches and three comparisons.
void RegisterAll() {
  for (int f = kRandom; f <= kAllZero; ++f) {
    const Fill fill = static_cast<Fill>(f);
    for (size_t p = 0; p < std::size(kPatterns); ++p) {
      for (int k = kFindSignature; k <= kMemmem; ++k) {
        const SearchKind kind = static_cast<SearchKind>(k);
        // The arguments after the function are passed on to Search following the state.
        benchmark::RegisterBenchmark(SearchName(kind, fill, p).c_str(), Search, kind, fill, p)
            ->Unit(benchmark::kMillisecond);
      }
    }
    for (int k = kBytesEqual; k <= kMemcmp; ++k) {
      const CompareKind kind = static_cast<CompareKind>(k);
      benchmark::RegisterBenchmark(CompareName(kind, fill).c_str(), Compare, kind, fill)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever remains is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, since ReportRuns fills the speeds that the ratios read.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
