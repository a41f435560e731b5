// The updates the fault sweeps run, shared by the sweep tests and the
// benchmark: the secure update (FlashUpdate.efi packaged from the built
// images and the sample inputs) and the normal shell update
// (FlashShell.efi BIOS.bin -bios -all) on the sample board. The board is the
// 8 MiB sample board: the default build's BIOS container holds 8 MiB.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "smi/rom_maps.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/packaged_update_run.h"

namespace faultsweep {

// SMIErrorRetry of [Others] in the Platform.ini text; the loader's default
// (5) when the key is absent.
inline uint8_t SmiRetryCount(const std::string& ini) {
  const std::string key = "\r\nSMIErrorRetry=";
  const size_t at = ini.find(key);
  if (at == std::string::npos) return 5;
  return static_cast<uint8_t>(std::strtoul(ini.c_str() + at + key.size(), nullptr, 10) & 0xFF);
}

inline bool IniHas(const std::string& ini, const std::string& line) {
  return ini.find("\r\n" + line + "\r\n") != std::string::npos;
}

// What the sample Platform.ini lets the core write of what the board keeps:
// every protected range with [ForceFlash] ALL=1, the NV storage with
// UpdateNvStorage=1.
inline std::vector<std::pair<uint32_t, uint32_t>> Released(const sim::vfw::PlatformConfig& board,
                                                           const std::string& ini) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  const uint32_t base = static_cast<uint32_t>(0x100000000ull - board.flash.size);
  auto offset = [&](const sim::vfw::RomLocation& where) {
    return static_cast<uint32_t>(where.ToAddress(base) - base);
  };
  if (IniHas(ini, "[ForceFlash]") && IniHas(ini, "ALL=1"))
    for (const auto& p : board.maps.protection) ranges.emplace_back(offset(p.where), p.size);
  if (IniHas(ini, "UpdateNvStorage=1"))
    for (const auto& b : board.maps.bios)
      if (b.type == kRomMapNvStorage) ranges.emplace_back(offset(b.where), b.size);
  return ranges;
}

inline Scenario SecureScenario() {
  Scenario s;
  s.name = "secure";
  s.image = packaged::SampleLauncher();
  s.board = packaged::SampleBoard(packaged::OldRom(packaged::SampleBios()));
  s.newBios = packaged::SampleBios();
  s.failureTexts = {"Error: Update BIOS Failed!"};
  s.policy.smiRetryCount = SmiRetryCount(samples::MakePlatformIni());
  s.releasedBySettings = Released(s.board, samples::MakePlatformIni());
  return s;
}

// The normal shell update: the built FlashShell.efi (the built core and its
// sample Platform.ini in its containers) started as the UEFI Shell starts
// it with "BIOS.bin -bios -all", the sample image as BIOS.bin in the current
// directory, on the same board as the secure update. Its failures end
// with a line that starts with "Error", or a line of the driver load.
inline Scenario ShellScenario() {
  Scenario s;
  s.name = "shell";
  s.image = testbytes::ReadFile(FLASH_BUILD_DIR "/FlashShell.efi");
  s.board = packaged::SampleBoard(packaged::OldRom(packaged::SampleBios()));
  s.newBios = packaged::SampleBios();
  s.failureTexts = {"Error", "Failed!", "fail!", "Driver not in buffer"};
  s.policy.smiRetryCount = SmiRetryCount(samples::MakeShellPlatformIni());
  s.releasedBySettings = Released(s.board, samples::MakeShellPlatformIni());
  s.shell = true;
  s.shellName = "FlashShell.efi";
  s.shellArgs = {"BIOS.bin", "-bios", "-all"};
  s.files = {{"BIOS.bin", packaged::SampleBios()}};
  return s;
}

}  // namespace faultsweep
