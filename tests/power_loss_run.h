// Power lost at every block write of one update, and the update run again
// on the flash as it was left. Shared by the sweeps of the update flows:
// one guarded run of an updater image on a fresh test bed and virtual
// platform, what the second run must leave (the new image in every block
// the platform does not keep, the old bytes in the ones it keeps), and the
// table of outcomes printed for the reliability report.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "image/bvdt.h"
#include "sim/console_out.h"
#include "sim/image_loader.h"
#include "sim/run_guard.h"
#include "sim/testbed.h"
#include "sim/vfw_config.h"
#include "sim/vfw_platform.h"

namespace powerloss {

using Bytes = std::vector<uint8_t>;

// What one run of the updater did.
struct UpdaterRun {
  bool loaded = false;
  sim::RunEnd end = sim::RunEnd::kReturned;
  EFI_STATUS status = EFI_SUCCESS;  // when end is kReturned
  uint64_t powerLostAtWrite = 0;
  std::string transcript;  // everything written, CRs removed, non-ASCII as '?'
  std::string screen;      // the final 80 x 25 screen
  Bytes rom;
  uint64_t blockWrites = 0;
  uint64_t completions = 0;  // 16h calls
  std::optional<sim::vfw::Completion> completion;
  std::vector<std::string> testBedErrors;
};

// Before the image starts: a planted fault, a file for the image to read.
using Prepare = std::function<void(sim::TestBed&, sim::vfw::VirtualPlatform&)>;

// Loads `image` into a fresh test bed on a platform built from `config`
// and starts it under the run guard.
inline UpdaterRun RunUpdater(const sim::vfw::PlatformConfig& config, const Bytes& image,
                             const Prepare& prepare = nullptr) {
  UpdaterRun r;
  sim::TestBed bed;
  sim::vfw::VirtualPlatform platform(config);
  platform.Install(bed);
  if (prepare) prepare(bed, platform);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS load = bed.images().Load(image.data(), image.size(), bed.HostImageHandle(),
                                            bed.FileSystemHandle(), &handle);
  r.loaded = load == EFI_SUCCESS;
  if (r.loaded) {
    const sim::RunOutcome outcome = sim::RunGuarded(
        bed, sim::RunLimits{}, [&] { return bed.images().StartImage(handle, nullptr, nullptr); });
    r.end = outcome.end;
    r.status = outcome.status;
    r.powerLostAtWrite = outcome.powerLostAtWrite;
  }
  for (char16_t c : bed.conOut().Transcript())
    if (c != u'\r') r.transcript.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  r.screen = bed.conOut().ScreenText();
  r.rom = platform.Rom();
  r.blockWrites = platform.BlockWrites();
  r.completions = platform.CompletionCount();
  r.completion = platform.LastCompletion();
  r.testBedErrors = bed.TakeErrors();
  return r;
}

// The BIOS version a board started from `rom` reports: the version of the
// ROM's BVDT record, or `fallback` when the cut left no readable record.
inline std::u16string VersionInRom(const Bytes& rom, const std::u16string& fallback) {
  Bytes copy = rom;
  CHAR16 model[256] = {}, version[256] = {};
  if (GetPlatformInfoFromImageBuffer(reinterpret_cast<CHAR8*>(copy.data()),
                                     static_cast<UINT32>(copy.size()), model, 255, version,
                                     255) != EFI_SUCCESS ||
      version[0] == 0)
    return fallback;
  std::u16string out;
  for (const CHAR16* c = version; *c != 0; ++c) out.push_back(static_cast<char16_t>(*c));
  return out;
}

// The erase blocks that the platform keeps: its private map. (The sample
// Platform.ini has the protected ranges and the NV storage written.)
inline std::set<uint32_t> PrivateBlocks(const sim::vfw::PlatformConfig& config,
                                        uint32_t blockSize) {
  const uint32_t base = static_cast<uint32_t>(0x100000000ull - config.flash.size);
  std::set<uint32_t> blocks;
  for (const sim::vfw::PrivateEntry& e : config.maps.privateMap) {
    const uint64_t address = e.where.ToAddress(base);
    if (address < base) continue;
    const uint64_t from = address - base;
    for (uint64_t at = from / blockSize * blockSize; at < from + e.size; at += blockSize)
      blocks.insert(static_cast<uint32_t>(at));
  }
  return blocks;
}

// The blocks of `rom` that are wrong after a finished update: those outside
// `kept` that do not hold the image, and those in it that do not hold the
// old bytes. Empty when the ROM is right.
inline std::vector<uint32_t> WrongBlocks(const Bytes& rom, const Bytes& image, const Bytes& old,
                                         const std::set<uint32_t>& kept, uint32_t blockSize) {
  std::vector<uint32_t> wrong;
  if (rom.size() != image.size() || rom.size() != old.size()) return {0};
  for (uint32_t at = 0; at + blockSize <= rom.size(); at += blockSize) {
    const Bytes& want = kept.count(at) ? old : image;
    if (!std::equal(rom.begin() + at, rom.begin() + at + blockSize, want.begin() + at))
      wrong.push_back(at);
  }
  return wrong;
}

// The last non-blank lines of a screen, joined with " / ": what the user
// sees when a run stops.
inline std::string KeyLines(const std::string& screen, size_t count = 3) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    const size_t end = line.find_last_not_of(' ');
    if (end == std::string::npos) continue;
    const size_t begin = line.find_first_not_of(" #");
    if (begin == std::string::npos || begin > end) continue;
    lines.push_back(line.substr(begin, end - begin + 1));
  }
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += (out.empty() ? "" : " / ") + lines[i];
  return out;
}

// Consecutive block writes with the same outcome, as Markdown rows between
// "TABLE name" and "END TABLE".
class OutcomeTable {
 public:
  void Add(uint64_t n, const std::string& outcome) {
    if (!rows_.empty() && rows_.back().outcome == outcome && rows_.back().last + 1 == n) {
      rows_.back().last = n;
    } else {
      rows_.push_back({n, n, outcome});
    }
  }
  std::string Markdown(const std::string& name) const {
    std::ostringstream out;
    out << "TABLE " << name
        << "\n| power lost at block write | second run | runs |\n|---|---|---|\n";
    for (const Row& r : rows_) {
      out << "| " << r.first;
      if (r.last != r.first) out << "-" << r.last;
      out << " | " << r.outcome << " | " << (r.last - r.first + 1) << " |\n";
    }
    out << "END TABLE\n";
    return out.str();
  }

 private:
  struct Row {
    uint64_t first, last;
    std::string outcome;
  };
  std::vector<Row> rows_;
};

}  // namespace powerloss
