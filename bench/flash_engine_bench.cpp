// Benchmark of the block write engine: UpdateProcEntire over a 16 MiB ROM
// of 4 KiB blocks in which 5 % of the blocks change, with compare before
// write and verify after write on, on the virtual platform. Prints the host
// time, the firmware calls made, the blocks written and skipped, and the
// virtual platform's estimate of how long the same work takes on a real SPI
// part. Exits with 1 when the engine made more calls than its policy needs
// (one compare read per block, one write and one verify read per changed
// block) or the ROM does not hold the image afterwards.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/efi_globals.h"
#include "settings/functional_switch.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "core/module_state.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/rom_io.h"
#include "smi/smi_port.h"

namespace {

constexpr uint32_t kRomSize = 0x1000000;
constexpr uint32_t kBlockSize = 0x1000;
constexpr uint32_t kBlocks = kRomSize / kBlockSize;
constexpr uint32_t kChangeEvery = 20;  // 5 %

double Seconds(uint64_t microseconds) {
  return static_cast<double>(microseconds) / 1e6;
}

}  // namespace

int main() {
  sim::TestBed bed;
  ResetFunctionalSwitchState();
  InitialFunctionalSwitch(TRUE);
  g_sFunctionalSwitch.CompareBeforeWrite = 1;
  g_sFunctionalSwitch.VerifyAfterWrite = 1;

  sim::vfw::PlatformConfig config;
  config.flash.size = kRomSize;
  config.flash.blockSize = kBlockSize;
  config.flash.image.resize(kRomSize);
  for (uint32_t i = 0; i < kRomSize; ++i) {
    config.flash.image[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  }
  sim::vfw::VirtualPlatform platform(config);
  platform.Install(bed);
  if (!FindSMICommadPort() || !FuncOlmic_13h() || GetBlockCount() != kBlocks) {
    std::fprintf(stderr, "flash_engine_bench: the virtual platform did not come up\n");
    return 1;
  }

  // The new image in test-bed memory (below 4 GiB, as the firmware needs).
  void* pool = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kRomSize, &pool))) {
    std::fprintf(stderr, "flash_engine_bench: no memory for the image\n");
    return 1;
  }
  auto* image = static_cast<uint8_t*>(pool);
  std::memcpy(image, platform.Rom().data(), kRomSize);
  uint32_t changed = 0;
  for (uint32_t b = 0; b < kBlocks; b += kChangeEvery, ++changed) image[b * kBlockSize + 7] ^= 0x5A;

  platform.ClearCalls();
  platform.ResetTiming();
  const auto start = std::chrono::steady_clock::now();
  const BOOLEAN ok = UpdateProcEntire(image);
  const auto end = std::chrono::steady_clock::now();
  const double hostSeconds = std::chrono::duration<double>(end - start).count();

  const uint64_t reads = platform.CallCount(0x14);
  const uint64_t writes = platform.CallCount(0x15);
  const uint64_t calls = platform.Calls().size();
  const uint64_t expected = kBlocks + 2ull * changed;
  const bool romMatches = std::memcmp(platform.Rom().data(), image, kRomSize) == 0;
  const sim::vfw::TimingEstimate t = platform.Timing();

  std::printf("UpdateProcEntire, %u KiB ROM, %u blocks of %u bytes, %u changed (%.1f %%)\n",
              kRomSize / 1024, kBlocks, kBlockSize, changed, 100.0 * changed / kBlocks);
  std::printf("  result                  %s\n", ok ? "TRUE" : "FALSE");
  std::printf("  host time               %.3f s\n", hostSeconds);
  std::printf("  firmware calls          %llu (minimum %llu: %llu reads, %llu writes)\n",
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(expected),
              static_cast<unsigned long long>(reads), static_cast<unsigned long long>(writes));
  std::printf("  blocks written          %llu\n", static_cast<unsigned long long>(writes));
  std::printf("  blocks skipped          %llu (same data)\n",
              static_cast<unsigned long long>(kBlocks - writes));
  std::printf(
      "  estimated on a real part %.3f s (calls %.3f, erase %.3f, program %.3f, read %.3f)\n",
      Seconds(t.TotalMicroseconds()), Seconds(t.callMicroseconds), Seconds(t.eraseMicroseconds),
      Seconds(t.programMicroseconds), Seconds(t.readMicroseconds));
  std::printf("  erases %llu, programmed %llu bytes, read %llu bytes\n",
              static_cast<unsigned long long>(t.work.erases),
              static_cast<unsigned long long>(t.work.programmedBytes),
              static_cast<unsigned long long>(t.work.readBytes));
  std::printf("  estimate / host time    %.1f\n",
              hostSeconds > 0 ? Seconds(t.TotalMicroseconds()) / hostSeconds : 0.0);

  gBS->FreePool(image);
  ResetModuleStates();
  if (!ok || !romMatches || calls != expected || writes != changed) {
    std::fprintf(stderr, "flash_engine_bench: %s\n",
                 !ok           ? "the update failed"
                 : !romMatches ? "the ROM does not hold the image"
                               : "more firmware calls than the policy needs");
    return 1;
  }
  return 0;
}
