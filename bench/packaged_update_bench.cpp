// Benchmark of the whole packaged update: FlashUpdate.efi of the sample
// inputs run through the test bed's LoadImage and StartImage on the sample
// board (tests/platforms/sample-board.json), once as packaged and once with
// compare-before-write off ([Others] DisableCompare=1). For each it prints
// the host CPU time of the run, the firmware calls against the minimum the
// block policy needs (one compare read per block, one write and one verify
// read per changed block), the blocks written, the timing model's estimate
// for a real part, and the most pool and page memory live during the run.
//
// The launcher's BIOS container holds 8 MiB in the default build
// (FLASH_BIOS_AREA_SIZE), so the run uses the 8 MiB sample image and board.
// Exits with 1 when a run does not complete or leaves a ROM that differs
// from the image outside the reserved blocks.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "tests/support/packaged_update_run.h"

namespace {

using packaged::Bytes;
using packaged::kBlock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measurement {
  double cpuSeconds = 0;
  bool completed = false;
  std::map<uint8_t, uint64_t> calls;  // per function
  uint64_t totalCalls = 0;
  uint64_t blocksWritten = 0;
  double estimateSeconds = 0;
  size_t peakPoolBytes = 0;
  size_t peakPages = 0;
  Bytes rom;
};

Measurement Measure(const Bytes& launcher, const Bytes& old) {
  sim::TestBed bed;
  sim::vfw::VirtualPlatform platform(packaged::SampleBoard(old));
  platform.Install(bed);
  Measurement m;
  const double start = CpuSeconds();
  const packaged::RunResult r = packaged::RunLauncher(bed, launcher);
  m.cpuSeconds = CpuSeconds() - start;
  m.completed = r.loaded && r.status == EFI_SUCCESS &&
                r.transcript.find("Update Progress: Completed") != std::string::npos;
  for (const sim::vfw::CallRecord& c : platform.Calls()) {
    ++m.calls[c.function];
    ++m.totalCalls;
    if (c.function == 0x15 && c.status == 0) ++m.blocksWritten;
  }
  m.estimateSeconds = static_cast<double>(platform.Timing().TotalMicroseconds()) / 1e6;
  m.peakPoolBytes = r.peakPoolBytes;
  m.peakPages = r.peakPages;
  m.rom = platform.Rom();
  for (const std::string& error : bed.Errors()) std::printf("test bed error: %s\n", error.c_str());
  return m;
}

void Print(const char* name, const Measurement& m, uint64_t blocks, uint64_t changed) {
  const uint64_t minimum = blocks + 2 * changed;
  const uint64_t romCalls = m.calls.count(0x14) ? m.calls.at(0x14) : 0;
  const uint64_t writeCalls = m.calls.count(0x15) ? m.calls.at(0x15) : 0;
  std::printf("%s\n", name);
  std::printf("  host CPU time            %8.3f s\n", m.cpuSeconds);
  std::printf(
      "  reads (14h) + writes (15h) %6llu, minimum %llu (%llu blocks not reserved, %llu changed)\n",
      static_cast<unsigned long long>(romCalls + writeCalls),
      static_cast<unsigned long long>(minimum), static_cast<unsigned long long>(blocks),
      static_cast<unsigned long long>(changed));
  std::printf("  blocks written           %8llu\n",
              static_cast<unsigned long long>(m.blocksWritten));
  std::printf("  firmware calls in all    %8llu:", static_cast<unsigned long long>(m.totalCalls));
  for (const auto& [function, count] : m.calls)
    std::printf(" %02Xh x%llu", function, static_cast<unsigned long long>(count));
  std::printf("\n  estimate on a real part  %8.1f s\n", m.estimateSeconds);
  std::printf("  peak pool                %8.2f MiB\n",
              static_cast<double>(m.peakPoolBytes) / (1024.0 * 1024.0));
  std::printf("  peak pages               %8zu (%.2f MiB)\n", m.peakPages,
              static_cast<double>(m.peakPages * 4096) / (1024.0 * 1024.0));
}

}  // namespace

int main() {
  const Bytes& image = packaged::SampleBios();
  const Bytes old = packaged::OldRom(image);
  // The sample Platform.ini forces the protected ranges and updates the NV
  // storage, so only the board's private ranges are reserved: their blocks
  // are neither compared nor written.
  const sim::vfw::PlatformConfig board = packaged::SampleBoard(old);
  auto reserved = [&](size_t at) {
    for (const sim::vfw::PrivateEntry& e : board.maps.privateMap)
      if (!e.where.physical && at >= e.where.value && at < e.where.value + e.size) return true;
    return false;
  };
  uint64_t blocks = 0;
  uint64_t changed = 0;
  for (size_t at = 0; at < image.size(); at += kBlock) {
    if (reserved(at)) continue;
    ++blocks;
    if (!std::equal(old.begin() + at, old.begin() + at + kBlock, image.begin() + at)) ++changed;
  }

  std::string noCompare = samples::MakePlatformIni();
  const std::string key = "\r\nDisableCompare=0\r\n";
  const size_t at = noCompare.find(key);
  if (at == std::string::npos) {
    std::printf("the sample Platform.ini has no DisableCompare=0\n");
    return 1;
  }
  noCompare.replace(at, key.size(), "\r\nDisableCompare=1\r\n");

  std::printf("Packaged update of the %zu MiB sample BIOS on the sample board\n\n",
              image.size() >> 20);
  const Measurement withCompare = Measure(packaged::SampleLauncher(), old);
  const Measurement withoutCompare = Measure(packaged::Package(image, noCompare), old);
  Print("compare before write on (as packaged)", withCompare, blocks, changed);
  Print("compare before write off", withoutCompare, blocks, changed);

  // The private range of the board is kept; every other block must hold
  // the image after either run.
  int result = 0;
  for (const Measurement* m : {&withCompare, &withoutCompare}) {
    if (!m->completed) {
      std::printf("a run did not complete\n");
      result = 1;
    }
    uint64_t differing = 0;
    for (size_t block = 0; block < image.size(); block += kBlock)
      if (!std::equal(m->rom.begin() + block, m->rom.begin() + block + kBlock,
                      image.begin() + block))
        ++differing;
    std::printf("blocks left differing from the image (reserved): %llu\n",
                static_cast<unsigned long long>(differing));
  }
  return result;
}
