// The virtual platform's SMI handler: it answers the OUT of the SMI command
// value to the SMI command port (delivered by the I/O trap, sim/uefi/io_trap.h)
// like the platform firmware's SMM code would, on the state of one
// PlatformConfig and one simulated SPI flash part. Every accepted call is
// logged and counted; faults can be injected per function and call window,
// and per call of the run (CallFault).
//
// Buffers named in EDI/ESI are 32-bit addresses, records in RCX/RSI (41h,
// 45h, 49h, 16h) full pointers, and 48h/4Ch list their image pieces by
// 64-bit addresses. Every one must lie below 4 GiB and in the test bed's
// memory; each is checked before it is touched. An address at or above
// 4 GiB is recorded (HighAddresses), and like a buffer outside the test
// bed's memory reported through TestBed::ReportError and answered with
// kStatusBadBuffer.
//
// Tests normally use this through VirtualPlatform (sim/vfw/vfw_platform.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/uefi/io_trap.h"
#include "sim/vfw/vfw_config.h"
#include "sim/vfw/vfw_spi_flash.h"
#include "sim/vfw/vfw_timing.h"

namespace sim {
class TestBed;
}

namespace sim::vfw {

// Status codes (AL). The first five are the interface's own; the others are
// this firmware's failures.
constexpr uint8_t kStatusSuccess = 0x00;
constexpr uint8_t kStatusNotSupported = 0xEF;
constexpr uint8_t kStatusMeLocked = 0x2A;          // 14h: the range lies in a locked area
constexpr uint8_t kStatusSkipped = 0x29;           // 15h: write-protected, not written
constexpr uint8_t kStatusUnitNotNeeded = 0x28;     // 1Bh: unit passed over
constexpr uint8_t kStatusInvalidParameter = 0x01;  // bad register value, range or record
constexpr uint8_t kStatusBadBuffer = 0x02;         // buffer outside the test bed's memory
constexpr uint8_t kStatusAccessDenied = 0x03;  // 15h into an ME-locked or descriptor-locked range

// Error codes of the 41h type 5Ah answer after a PFAT packet.
constexpr uint64_t kPfatOk = 0;
constexpr uint64_t kPfatNoPacket = 3;      // no packet since the last 58h request
constexpr uint64_t kPfatOutOfRange = 4;    // block beyond the ROM
constexpr uint64_t kPfatBadSignature = 5;  // certificate check value wrong

struct CallRecord {
  uint64_t sequence = 0;  // 1, 2, ... over all functions
  uint8_t function = 0;
  uint64_t callNumber = 0;  // 1, 2, ... per function
  // Registers as the OUT found them.
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0;
  uint8_t status = 0;
  bool injected = false;   // the status came from a fault rule
  bool wrongData = false;  // a call fault changed what the call read or wrote
  // RAX and RCX as the firmware left them.
  uint64_t raxOut = 0, rcxOut = 0;
};

// A fault addressed by a call's place in the run: the call whose sequence
// number (CallRecord::sequence, counted since the last ClearCalls) it names.
enum class CallFaultKind : uint8_t {
  kErrorStatus,   // answers `status` and does nothing else
  kNotSupported,  // answers EFh and does nothing else
  // 14h only: the read is done, then the last byte of the answer differs
  // from the flash. Other functions run as usual.
  kWrongRead,
  // 15h only, for proving that checkers see it: the write answers success
  // but programs nothing, and later 14h reads of its bytes answer what it
  // carried, so a verify read cannot tell. Never part of a sweep.
  kHiddenLostWrite,
};

struct CallFault {
  uint64_t sequence = 0;
  CallFaultKind kind = CallFaultKind::kErrorStatus;
  uint8_t status = kStatusInvalidParameter;  // kErrorStatus
};

struct HighAddress {  // an address at or above 4 GiB the firmware was given
  uint8_t function = 0;
  std::string what;  // "destination buffer", "completion record", ...
  uint64_t address = 0;
  uint64_t length = 0;
};

struct Completion {  // 16h
  uint8_t clearCmos = 0;
  uint8_t action = 0;
  uint8_t completeStatus = 0;
};

struct HookEvent {  // 19h and 1Ah
  uint8_t function = 0;
  uint8_t cl = 0, ch = 0;
  std::vector<uint8_t> request;  // 19h: the 100-byte request
};

struct PreFlashUnit {   // 1Bh
  uint32_t target = 0;  // ROM address or EC offset
  bool ec = false;      // target below the ROM window: an EC offset
  std::vector<uint8_t> data;
  uint8_t status = 0;
};

struct CommonFlashRequest {  // 44h, as the firmware read it
  bool wellFormed = true;    // items and switch data ended as they should
  uint8_t acPresent = 0, batteryPresent = 0, batteryLevel = 0;
  std::string currentVersion, newVersion, currentModel, newModel;
  std::vector<std::string> switchWords;
};

struct ConditionRequest {  // 45h
  uint8_t dataType = 0;
  uint8_t dataFormat = 0;
  std::vector<uint8_t> data;
};

struct ImageHandOver {  // 48h and 4Ch
  uint8_t function = 0;
  uint32_t mode = 0;  // 4Ch: 1 validate only, 0 flash
  uint32_t imageSize = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // length, address
  std::vector<uint8_t> image;
  uint8_t status = 0;
};

struct ExtraDataRecord {  // 41h + 42h, types 4 to 0Ch
  uint8_t type = 0;
  uint8_t parameter = 0;  // 41h request byte 9
  uint8_t flag = 0;       // 42h CL
  uint8_t index = 0;      // 42h CH
  std::vector<uint8_t> data;
};

struct PfatWrite {  // 42h after 41h type 58h
  uint8_t index = 0;
  uint8_t flag = 0;
  uint32_t romOffset = 0;
  uint64_t errorCode = 0;
};

struct EcWrite {  // 20h
  uint8_t block = 0;
  uint32_t length = 0;
  uint8_t control = 0;
  std::vector<uint8_t> data;  // the block's bytes as received
};

class Firmware {
 public:
  // Throws ConfigError when the description cannot be built.
  explicit Firmware(PlatformConfig config);

  const PlatformConfig& Config() const { return config_; }
  void Attach(TestBed* bed) { bed_ = bed; }

  // The I/O trap's entry: an OUT of the command value to the SMI port with
  // the interface signature in EBX is a call; everything else is left alone.
  void OnIo(IoTrapFrame& frame);

  SpiFlash& Flash() { return flash_; }
  const SpiFlash& Flash() const { return flash_; }
  const std::vector<uint8_t>& EcRom() const { return ec_; }

  const std::vector<CallRecord>& Calls() const { return calls_; }
  uint64_t CallCount(uint8_t function) const;
  uint64_t IgnoredOuts() const { return ignored_; }
  // Clears the log and the per-function counters (fault windows count anew).
  void ClearCalls();
  // Every buffer, record or image piece the firmware was handed at or
  // above 4 GiB, and the last byte of the highest one below (0 before any).
  const std::vector<HighAddress>& HighAddresses() const { return highAddresses_; }
  uint64_t HighestAddress() const { return highestAddress_; }

  void InjectFault(const FaultRule& rule) { faults_.push_back(rule); }
  // Also clears the call faults.
  void ClearFaults();
  // Adds a fault for one call of the run; it comes before the per-function
  // rules. Faults at the same sequence: the first added wins.
  void InjectCallFault(const CallFault& fault) { callFaults_.push_back(fault); }
  // Called for every call before it is answered (and before its call fault
  // is looked up), with its sequence number and function: a sweep arms a
  // fault there. Runs inside the I/O trap.
  using BeforeCallHook = std::function<void(uint64_t sequence, uint8_t function)>;
  void SetBeforeCallHook(BeforeCallHook hook) { beforeCall_ = std::move(hook); }
  void SetUnsupported(uint8_t function, bool unsupported);
  bool IsSupported(uint8_t function) const;

  TimingEstimate Timing() const;
  void ResetTiming();

  // Power cut at block write `n` of the part (0: none; see
  // SpiFlash::CutPowerAtWrite). The call in which the power goes is logged
  // as it ended; a guarded run (sim/uefi/run_guard.h) ends right after it. Outside
  // one the loss is reported through TestBed::ReportError, and every later
  // OUT reaches a board without power: nothing is logged, no register and no
  // byte changes.
  void CutPowerAtWrite(uint64_t n) { flash_.CutPowerAtWrite(n); }
  uint64_t PowerLostAtWrite() const { return flash_.PowerLostAtWrite(); }
  std::optional<uint32_t> TornBlockOffset() const { return flash_.TornBlockOffset(); }
  uint64_t BlockWrites() const { return flash_.BlockWrites(); }

  // Test-only fault, for proving that the checks of a finished update bite:
  // writes (15h) of the block at ROM offset `blockOffset` answer success and
  // program nothing, and reads (14h) of that block show the bytes the last
  // such write carried, so the core's compare and verify are satisfied while
  // the ROM keeps its old bytes. No platform file can ask for it.
  void LoseWritesOfBlock(uint32_t blockOffset);

  const std::optional<Completion>& LastCompletion() const { return completion_; }
  uint64_t CompletionCount() const { return completions_; }
  const std::array<uint8_t, 19>& LastToolInfo() const { return toolInfo_; }
  const std::vector<HookEvent>& Hooks() const { return hooks_; }
  const std::vector<PreFlashUnit>& PreFlashUnits() const { return units_; }
  const std::vector<CommonFlashRequest>& CommonFlashRequests() const { return commonFlash_; }
  const std::vector<ConditionRequest>& ConditionRequests() const { return conditions_; }
  const std::vector<ImageHandOver>& HandOvers() const { return handOvers_; }
  const std::vector<ExtraDataRecord>& ExtraData() const { return extraData_; }
  const std::vector<PfatWrite>& PfatWrites() const { return pfatWrites_; }
  uint64_t PfatCommits() const { return pfatCommits_; }
  const std::vector<EcWrite>& EcWrites() const { return ecWrites_; }
  uint64_t EcUpdatesCompleted() const { return ecUpdates_; }
  uint64_t FactoryRestores() const { return restores_; }

  // Region maps as 17h would answer them: from the explicit lists, else from
  // the ROM's descriptor (current) and the given 4 KiB (new).
  std::vector<RegionEntry> CurrentRegions() const;
  // The regions whose access the chipset enforces: the ROM's descriptor at
  // power-on, none when the descriptor is unlocked.
  const std::vector<RegionEntry>& EnforcedRegions() const { return enforced_; }

 private:
  class Guest;

  static PlatformConfig Prepared(PlatformConfig config);

  uint8_t Dispatch(uint8_t function, IoTrapFrame& f, Guest& guest);
  // The power cut: true when the board has no power for this OUT; after a
  // call, hands a loss that happened in it to the run guard.
  bool WithoutPower() const;
  void OnPowerLoss(uint64_t powerLostBefore);
  // The lost-write fault around 14h and 15h: true when it answered the call.
  bool LostWriteAnswer(uint8_t function, IoTrapFrame& f, Guest& g, uint8_t& status);
  uint8_t Fn10(IoTrapFrame& f, Guest& g);
  uint8_t Fn11(IoTrapFrame& f, Guest& g);
  uint8_t Fn12(IoTrapFrame& f, Guest& g);
  uint8_t Fn13(IoTrapFrame& f, Guest& g);
  uint8_t Fn14(IoTrapFrame& f, Guest& g);
  uint8_t Fn15(IoTrapFrame& f, Guest& g);
  uint8_t Fn16(IoTrapFrame& f, Guest& g);
  uint8_t Fn17(IoTrapFrame& f, Guest& g);
  uint8_t Fn19(IoTrapFrame& f, Guest& g);
  uint8_t Fn1A(IoTrapFrame& f);
  uint8_t Fn1B(IoTrapFrame& f, Guest& g);
  uint8_t Fn1C(IoTrapFrame& f);
  uint8_t Fn1E(IoTrapFrame& f, Guest& g);
  uint8_t Fn20(IoTrapFrame& f, Guest& g);
  uint8_t Fn21(IoTrapFrame& f);
  uint8_t Fn41(IoTrapFrame& f, Guest& g);
  uint8_t Fn42(IoTrapFrame& f, Guest& g);
  uint8_t Fn44(IoTrapFrame& f, Guest& g);
  uint8_t Fn45(IoTrapFrame& f, Guest& g);
  uint8_t Fn48(IoTrapFrame& f, Guest& g);
  uint8_t Fn49(IoTrapFrame& f, Guest& g);
  uint8_t Fn4C(IoTrapFrame& f, Guest& g);
  // Reads a 48h/4Ch descriptor list and the image it describes.
  uint8_t ReadImageList(IoTrapFrame& f, Guest& g, ImageHandOver& out);

  // The call fault for this call, or nullptr.
  const CallFault* CallFaultAt(uint64_t sequence) const;
  // Runs a call that a kWrongRead or kHiddenLostWrite fault names.
  uint8_t DispatchWithCallFault(const CallFault& fault, uint8_t function, IoTrapFrame& f, Guest& g,
                                CallRecord& rec);
  // The bytes of lost writes over a 14h answer of `count` bytes at `offset`.
  void ShowLostWrites(uint32_t offset, uint8_t* out, uint32_t count) const;

  bool InRom(uint32_t address, uint32_t length) const;
  static bool Overlaps(const std::vector<RomRange>& ranges, uint32_t offset, uint32_t length);
  uint32_t EcSize() const;
  uint32_t PfatLimit() const;

  PlatformConfig config_;
  TestBed* bed_ = nullptr;
  SpiFlash flash_;
  std::vector<uint8_t> ec_;
  std::vector<RegionEntry> enforced_;  // see EnforcedRegions
  // Of those, the ranges without the BIOS master's write or read access.
  std::vector<RomRange> writeLocked_, readLocked_;

  std::vector<CallRecord> calls_;
  std::map<uint8_t, uint64_t> counts_;
  uint64_t sequence_ = 0;
  uint64_t ignored_ = 0;
  bool powerLossReported_ = false;
  std::optional<uint32_t> lostWriteBlock_;
  std::vector<uint8_t> lostWriteBytes_;  // what the last lost write carried
  std::vector<FaultRule> faults_;
  std::vector<CallFault> callFaults_;
  BeforeCallHook beforeCall_;
  struct LostWrite {  // what a kHiddenLostWrite did not program
    uint32_t offset;
    std::vector<uint8_t> data;
  };
  std::vector<LostWrite> lostWrites_;
  std::map<uint8_t, bool> unsupported_;
  uint64_t timedCalls_ = 0;
  std::vector<HighAddress> highAddresses_;
  uint64_t highestAddress_ = 0;

  std::optional<Completion> completion_;
  uint64_t completions_ = 0;
  std::array<uint8_t, 19> toolInfo_{};
  std::vector<HookEvent> hooks_;
  std::vector<PreFlashUnit> units_;
  std::vector<CommonFlashRequest> commonFlash_;
  std::vector<ConditionRequest> conditions_;
  std::vector<ImageHandOver> handOvers_;
  std::vector<ExtraDataRecord> extraData_;
  std::vector<PfatWrite> pfatWrites_;
  uint64_t pfatCommits_ = 0;
  std::vector<EcWrite> ecWrites_;
  uint64_t ecUpdates_ = 0;
  uint64_t restores_ = 0;

  // What the last 41h request prepared for the next 42h.
  enum class Armed { kNone, kPfat, kExtraData };
  Armed armed_ = Armed::kNone;
  uint8_t armedType_ = 0;
  uint8_t armedParameter_ = 0;  // extra data
  uint32_t armedSize_ = 0;
  uint64_t pfatError_ = kPfatNoPacket;
};

}  // namespace sim::vfw
