// What a fuzz entry keeps for its whole run: one test bed, or a bed with a
// virtual platform installed on it. Built on first use and never freed: the
// fuzzer runs until it is stopped, and the log keeps the bed's files open
// between inputs.
#pragma once

#include <memory>
#include <utility>

#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"

namespace testfuzz {

inline sim::TestBed& SharedBed() {
  static sim::TestBed* bed = new sim::TestBed();
  return *bed;
}

// A bed and the platform installed on it; an entry's rig derives from it
// to keep what else it needs between inputs.
struct PlatformRig {
  sim::TestBed bed;
  std::unique_ptr<sim::vfw::VirtualPlatform> platform;

  // A new platform from config, installed on the bed in place of the last.
  void Install(sim::vfw::PlatformConfig config) {
    platform = std::make_unique<sim::vfw::VirtualPlatform>(std::move(config));
    platform->Install(bed);
  }
};

}  // namespace testfuzz
