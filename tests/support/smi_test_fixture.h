// Shared fixture of the firmware-interface tests: a fresh test bed, the
// core's switch at its defaults, the debug log on at level 4, the SMI port
// and command value set, and a scripted firmware on the test bed's I/O trap
// that records the registers of every call it receives. Every test must
// leave the test bed's pool and pages as it found them once the module
// state is released.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "console/print.h"
#include "build_settings.h"
#include "core/module_state.h"
#include "console/efi_globals.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/io_trap.h"
#include "sim/uefi/memory.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/flash_part.h"
#include "smi/interface_status.h"
#include "smi/oem_calls.h"
#include "smi/rom_io.h"
#include "smi/rom_maps.h"
#include "smi/smi_port.h"
#include "smi/smi_transport.h"
#include "tests/support/testbed_fixture.h"

namespace smitest {

constexpr uint16_t kPort = 0xB2;
constexpr uint8_t kCommand = 0xE3;
constexpr const char* kLogName = "TarvexFlash.Log";

inline uint8_t Al(const sim::IoTrapFrame& f) {
  return static_cast<uint8_t>(f.rax);
}
inline uint8_t Function(const sim::IoTrapFrame& f) {
  return static_cast<uint8_t>(f.rax >> 8);
}
inline void SetAl(sim::IoTrapFrame& f, uint8_t al) {
  f.rax = (f.rax & ~uint64_t{0xFF}) | al;
}
inline void SetAh(sim::IoTrapFrame& f, uint8_t ah) {
  f.rax = (f.rax & ~uint64_t{0xFF00}) | (uint64_t{ah} << 8);
}
inline void SetCl(sim::IoTrapFrame& f, uint8_t cl) {
  f.rcx = (f.rcx & ~uint64_t{0xFF}) | cl;
}
inline void SetCh(sim::IoTrapFrame& f, uint8_t ch) {
  f.rcx = (f.rcx & ~uint64_t{0xFF00}) | (uint64_t{ch} << 8);
}
// The memory a register points at (the firmware is handed nothing above
// 4 GiB, which the scripted firmware checks).
inline uint8_t* At(uint64_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// A firmware that answers each function number as the test scripted it
// (unscripted functions answer EFh) and records every call it receives. No
// register that can carry an address (RCX, RSI, RDI) may hold a value at or
// above 4 GiB: a call that does fails the test.
class ScriptedFirmware {
 public:
  using Answer = std::function<void(sim::IoTrapFrame&)>;

  void Install() {
    sim::SetIoHandler([this](sim::IoTrapFrame& f) { OnOut(f); });
  }
  // Answer of function `fn`; replaces an earlier one.
  void On(uint8_t fn, Answer answer) { answers_[fn] = std::move(answer); }
  // Function `fn` answers AL = status on every call.
  void Status(uint8_t fn, uint8_t status) {
    On(fn, [status](sim::IoTrapFrame& f) { SetAl(f, status); });
  }
  // Function `fn` answers the statuses in order, the last one from then on.
  void Statuses(uint8_t fn, std::vector<uint8_t> statuses) {
    auto index = std::make_shared<size_t>(0);
    On(fn, [statuses, index](sim::IoTrapFrame& f) {
      SetAl(f, statuses[std::min(*index, statuses.size() - 1)]);
      ++*index;
    });
  }

  struct Call {
    uint8_t function;
    sim::IoTrapFrame in;  // registers as the firmware received them
  };
  const std::vector<Call>& Calls() const { return calls_; }
  std::vector<Call> CallsOf(uint8_t fn) const {
    std::vector<Call> out;
    for (const Call& c : calls_)
      if (c.function == fn) out.push_back(c);
    return out;
  }
  size_t Count(uint8_t fn) const { return CallsOf(fn).size(); }
  void ClearCalls() { calls_.clear(); }

 private:
  void OnOut(sim::IoTrapFrame& f) {
    if (!f.out || f.port != kPort || static_cast<uint32_t>(f.rbx) != kOlmicSignature) return;
    calls_.push_back({Function(f), f});
    // Every register below 4 GiB but a full pointer to the caller's record
    // (RSI of 16h, RCX of 41h, 45h and 49h), which may point anywhere.
    const uint8_t fn = Function(f);
    const bool fullRcx = fn == 0x41 || fn == 0x45 || fn == 0x49;
    const bool fullRsi = fn == 0x16;
    for (const uint64_t reg : {fullRcx ? 0 : f.rcx, fullRsi ? 0 : f.rsi, f.rdi}) {
      EXPECT_LT(reg, uint64_t{1} << 32)
          << "function " << std::hex << int{fn} << " was handed 0x" << reg << ", at or above 4 GiB";
    }
    auto it = answers_.find(Function(f));
    if (it == answers_.end()) {
      SetAl(f, 0xEF);
      return;
    }
    it->second(f);
  }
  std::map<uint8_t, Answer> answers_;
  std::vector<Call> calls_;
};

// Test-bed pool holding bytes a test hands to the core: pool lies above
// 4 GiB, as on a machine with that much memory, so the core must hand the
// firmware a copy below it. (Host heap memory would not be memory of the
// test bed at all.)
class BedBuffer {
 public:
  explicit BedBuffer(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
    void* p = nullptr;
    EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, size_ == 0 ? 1 : size_, &p), EFI_SUCCESS);
    data_ = static_cast<uint8_t*>(p);
    if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
  }
  explicit BedBuffer(size_t size, uint8_t fill = 0) : BedBuffer(std::vector<uint8_t>(size, fill)) {}
  ~BedBuffer() {
    if (data_ != nullptr) gBS->FreePool(data_);
  }
  BedBuffer(const BedBuffer&) = delete;
  BedBuffer& operator=(const BedBuffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

 private:
  size_t size_;
  uint8_t* data_ = nullptr;
};

class SmiTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    before_ = Bed().memory().Stats();
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    g_wSmiPort = kPort;
    g_bySmiCommand = kCommand;
    firmware.Install();
  }

  void TearDown() override {
    RestoreAllocations();
    if (platform_ != nullptr) {
      for (const sim::vfw::HighAddress& h : platform_->HighAddresses()) {
        ADD_FAILURE() << "the firmware was handed " << h.what << " at 0x" << std::hex << h.address
                      << ", at or above 4 GiB (function " << int{h.function} << "h)";
      }
    }
    sim::SetIoHandler(nullptr);
    ResetModuleStates();
    const sim::MemoryStats after = Bed().memory().Stats();
    EXPECT_EQ(after.livePoolBlocks, before_.livePoolBlocks) << "pool left allocated";
    EXPECT_EQ(after.livePages, before_.livePages) << "pages left allocated";
    TestBedTest::TearDown();
  }

  // Fresh firmware-interface modules between the rows of a table of cases
  // (the fixture itself walks the whole module table before and after each
  // test).
  static void ResetFirmwareInterfaceModules() {
    ResetOemCallsState();
    ResetRomIoState();
    ResetRomMapsState();
    ResetFlashPartState();
    ResetInterfaceStatusState();
    ResetSmiTransportState();
  }

  // The debug log so far.
  std::string Log() {
    return Bed().fs().HostFileExists(kLogName) ? Bed().fs().ReadHostFile(kLogName) : "";
  }
  void ClearLog() { Bed().fs().WriteHostFile(kLogName, ""); }
  // A cleared screen in this attribute, no transcript, no log.
  void FreshScreen(UINT8 attribute) {
    EFI_SIMPLE_TEXT_OUT_PROTOCOL* out = gST->ConOut;
    out->SetAttribute(out, attribute);
    out->ClearScreen(out);
    Bed().conOut().ClearTranscript();
    ResetPrintState();
    ClearLog();
  }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }
  std::string Console() { return Bed().conOut().TranscriptText(); }
  uint64_t Now() { return Bed().clock().NowMicroseconds(); }
  // Live pool blocks and pages now, for checks in the middle of a test.
  size_t LiveAllocations() {
    const sim::MemoryStats s = Bed().memory().Stats();
    return s.livePoolBlocks + s.livePages;
  }

  // Replaces the scripted firmware with a virtual platform built from
  // `config` and finds its port and command value as the core would.
  sim::vfw::VirtualPlatform& UsePlatform(sim::vfw::PlatformConfig config = {}) {
    platform_ = std::make_unique<sim::vfw::VirtualPlatform>(std::move(config));
    platform_->Install(Bed());
    EXPECT_TRUE(FindSMICommadPort());
    ClearLog();
    return *platform_;
  }
  sim::vfw::VirtualPlatform& Platform() { return *platform_; }

  // Makes AllocatePages (FailPages) or AllocatePool (FailPool) fail from
  // the call after the next `after` calls on; RestoreAllocations undoes it.
  // (With the log on, every trace entry takes a pool buffer for its time.)
  void FailPages(int after = 0) {
    pagesLeft_ = after;
    if (savedPages_ == nullptr) savedPages_ = gBS->AllocatePages;
    gBS->AllocatePages = FailingPages;
  }
  void FailPool(int after = 0) {
    poolLeft_ = after;
    if (savedPool_ == nullptr) savedPool_ = gBS->AllocatePool;
    gBS->AllocatePool = FailingPool;
  }
  void RestoreAllocations() {
    if (savedPool_ != nullptr) gBS->AllocatePool = savedPool_;
    if (savedPages_ != nullptr) gBS->AllocatePages = savedPages_;
    savedPool_ = nullptr;
    savedPages_ = nullptr;
  }

  ScriptedFirmware firmware;

 private:
  static EFI_STATUS EFIAPI FailingPool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (poolLeft_ > 0) {
      --poolLeft_;
      return savedPool_(type, size, buffer);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  static EFI_STATUS EFIAPI FailingPages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS* memory) {
    if (pagesLeft_ > 0) {
      --pagesLeft_;
      return savedPages_(how, type, pages, memory);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  static inline int poolLeft_ = 0;
  static inline int pagesLeft_ = 0;
  static inline EFI_ALLOCATE_POOL savedPool_ = nullptr;
  static inline EFI_ALLOCATE_PAGES savedPages_ = nullptr;

  std::unique_ptr<sim::vfw::VirtualPlatform> platform_;
  sim::MemoryStats before_;
};

}  // namespace smitest
