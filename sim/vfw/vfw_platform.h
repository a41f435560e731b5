// A virtual platform for tests: the firmware's SMI interface over a
// simulated SPI flash, described in C++ (PlatformConfig) or by a JSON file
// (docs/virtual-platform.md). Install() puts it into a test bed: the FADT's
// SMI command port, the "$OLMIC" marker with the command value in the legacy
// BIOS area, the "SetupMode" variable when the platform has one, and the
// I/O handler that answers the OUT instructions of the code under test.
//
//   sim::vfw::VirtualPlatform platform =
//       sim::vfw::VirtualPlatform::FromFile(FLASH_SOURCE_DIR "/sim/platforms/plain.json");
//   platform.Install(Bed());
//   ... run the core ...
//   EXPECT_EQ(platform.CallCount(0x15), 2048u);
//
// The installed handler shares the firmware's state, so it stays valid
// until the test bed is destroyed or another handler is set, even when this
// object goes first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/vfw/vfw_board_io.h"
#include "sim/vfw/vfw_config.h"
#include "sim/vfw/vfw_firmware.h"

namespace sim {
class TestBed;
}

namespace sim::vfw {

class VirtualPlatform {
 public:
  // Throws ConfigError for a description that cannot be built.
  explicit VirtualPlatform(PlatformConfig config = {});
  static VirtualPlatform FromFile(const std::filesystem::path& path);
  static VirtualPlatform FromJson(const std::string& text,
                                  const std::filesystem::path& baseDir = {});
  // Move-only: a copy would share the firmware's state without saying so.
  VirtualPlatform(const VirtualPlatform&) = delete;
  VirtualPlatform& operator=(const VirtualPlatform&) = delete;
  VirtualPlatform(VirtualPlatform&&) = default;
  VirtualPlatform& operator=(VirtualPlatform&&) = default;

  // Tables, marker, variable, I/O handler and the board's PCI Root Bridge
  // I/O and CPU I/O protocols; problems (a marker that does
  // not fit) are reported through TestBed::ReportError.
  void Install(TestBed& bed);

  const PlatformConfig& Config() const { return firmware_->Config(); }
  uint16_t SmiPort() const { return Config().smi.port; }
  uint8_t SmiCommand() const { return Config().smi.command; }
  uint32_t RomSize() const { return firmware_->Flash().Size(); }
  uint32_t RomBase() const { return firmware_->Flash().Base(); }

  // The ROM as it is now, and setting it up without counting as work.
  const std::vector<uint8_t>& Rom() const { return firmware_->Flash().Bytes(); }
  std::vector<uint8_t> RomBytes(uint32_t offset, uint32_t length) const;
  // Throws std::out_of_range when the bytes do not fit the ROM.
  void WriteRom(uint32_t offset, const std::vector<uint8_t>& bytes);
  const std::vector<SpiFlash::Block>& Blocks() const { return firmware_->Flash().Blocks(); }
  // Erases of the block at `offset` so far (wear).
  uint64_t EraseCount(uint32_t offset) const;
  const std::vector<uint8_t>& EcRom() const { return firmware_->EcRom(); }

  // Every call, per-function counts, OUTs to the port that were no call.
  const std::vector<CallRecord>& Calls() const { return firmware_->Calls(); }
  uint64_t CallCount(uint8_t function) const { return firmware_->CallCount(function); }
  uint64_t IgnoredOuts() const { return firmware_->IgnoredOuts(); }
  void ClearCalls() { firmware_->ClearCalls(); }
  const std::vector<HighAddress>& HighAddresses() const { return firmware_->HighAddresses(); }
  uint64_t HighestAddress() const { return firmware_->HighestAddress(); }

  // Function `function` answers `status` (and does nothing else) for its
  // calls number `from` to `to` (1-based, inclusive; counted since the last
  // ClearCalls), or from `from` on when `to` is absent.
  void InjectFault(uint8_t function, uint8_t status, uint64_t from = 1,
                   std::optional<uint64_t> to = std::nullopt);
  void InjectFaultAlways(uint8_t function, uint8_t status) { InjectFault(function, status, 1); }
  // One call of the run (its sequence number, as Calls() counts) fails in
  // the way `fault` says; this comes before the per-function rules.
  void InjectCallFault(const CallFault& fault) { firmware_->InjectCallFault(fault); }
  // Called before every call is answered (see Firmware::SetBeforeCallHook).
  void SetBeforeCallHook(Firmware::BeforeCallHook hook) {
    firmware_->SetBeforeCallHook(std::move(hook));
  }
  // Clears both kinds of fault.
  void ClearFaults() { firmware_->ClearFaults(); }
  // A function that answers EFh; false undoes it (a feature that the
  // description lacks stays unsupported).
  void SetUnsupported(uint8_t function, bool unsupported = true) {
    firmware_->SetUnsupported(function, unsupported);
  }

  // Power cut at block write `n` (0: none), the block write the power went
  // at (0 while it is on), the block it tore and the block writes so far
  // (sim/vfw/vfw_firmware.h).
  void CutPowerAtWrite(uint64_t n) { firmware_->CutPowerAtWrite(n); }
  uint64_t PowerLostAtWrite() const { return firmware_->PowerLostAtWrite(); }
  std::optional<uint32_t> TornBlockOffset() const { return firmware_->TornBlockOffset(); }
  uint64_t BlockWrites() const { return firmware_->BlockWrites(); }

  // The estimate for the SPI work and calls since the last reset.
  TimingEstimate Timing() const { return firmware_->Timing(); }
  void ResetTiming() { firmware_->ResetTiming(); }

  const std::optional<Completion>& LastCompletion() const { return firmware_->LastCompletion(); }
  uint64_t CompletionCount() const { return firmware_->CompletionCount(); }
  const std::array<uint8_t, 19>& LastToolInfo() const { return firmware_->LastToolInfo(); }
  const std::vector<HookEvent>& Hooks() const { return firmware_->Hooks(); }
  const std::vector<PreFlashUnit>& PreFlashUnits() const { return firmware_->PreFlashUnits(); }
  const std::vector<CommonFlashRequest>& CommonFlashRequests() const {
    return firmware_->CommonFlashRequests();
  }
  const std::vector<ConditionRequest>& ConditionRequests() const {
    return firmware_->ConditionRequests();
  }
  const std::vector<ImageHandOver>& HandOvers() const { return firmware_->HandOvers(); }
  const std::vector<ExtraDataRecord>& ExtraData() const { return firmware_->ExtraData(); }
  const std::vector<PfatWrite>& PfatWrites() const { return firmware_->PfatWrites(); }
  uint64_t PfatCommits() const { return firmware_->PfatCommits(); }
  const std::vector<EcWrite>& EcWrites() const { return firmware_->EcWrites(); }
  uint64_t EcUpdatesCompleted() const { return firmware_->EcUpdatesCompleted(); }
  uint64_t FactoryRestores() const { return firmware_->FactoryRestores(); }
  std::vector<RegionEntry> CurrentRegions() const { return firmware_->CurrentRegions(); }
  // The descriptor regions the chipset enforces (none while unlocked).
  const std::vector<RegionEntry>& EnforcedRegions() const { return firmware_->EnforcedRegions(); }

  Firmware& firmware() { return *firmware_; }
  // The PCI configuration space and I/O ports, and the reads they received.
  BoardIo& Board() { return *board_; }

 private:
  std::shared_ptr<Firmware> firmware_;
  std::shared_ptr<BoardIo> board_;
};

}  // namespace sim::vfw
