// The board behind the virtual platform's buses: PCI configuration space
// (functions by bus, device and function, each 4 KiB of registers) and the
// processor's I/O ports, as the platform description gives them, and the
// two firmware protocols that read them: the PCI Root Bridge I/O protocol
// (Pci.Read) and the CPU I/O protocol (Io.Read).
//
// Whatever the description does not name reads as all ones, as a bus does
// where no device answers: an absent function's registers, a listed
// function's registers that are not given, and every port not given.
// Writes and the other services are not provided (reported, EFI_UNSUPPORTED).
//
// VirtualPlatform::Install() installs both protocols on one handle of the
// test bed (once per test bed) and makes its board the one they answer for;
// the board is held by shared ownership until another board is installed,
// so the protocols never reach freed memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "uefi.h"

namespace sim {
class TestBed;
}

namespace sim::vfw {

// One configuration dword: `value` little-endian at `offset` (a multiple
// of 4 below 4 KiB).
struct PciRegisterConfig {
  uint16_t offset = 0;
  uint32_t value = 0;
};

struct PciFunctionConfig {
  uint8_t bus = 0;
  uint8_t device = 0;    // 0 to 31
  uint8_t function = 0;  // 0 to 7
  std::vector<PciRegisterConfig> registers;
};

// `width` consecutive byte ports from `port` holding `value` little-endian.
struct IoPortConfig {
  uint16_t port = 0;
  uint8_t width = 1;  // 1, 2 or 4
  uint32_t value = 0;
};

constexpr uint32_t kPciConfigBytes = 0x1000;

// Throws ConfigError naming the first field that cannot be built:
// "platform.pci[1].device", "platform.ioPorts[0].value", ...
void ValidateBoardIo(const std::vector<PciFunctionConfig>& pci,
                     const std::vector<IoPortConfig>& ports);

class BoardIo {
 public:
  // One read as a protocol received it.
  struct Read {
    enum Kind { kPciConfig, kIoPort } kind;
    uint64_t address;  // the root bridge's PCI address, or the first port
    uint32_t width;    // the protocol's width code
    uint64_t count;
    EFI_STATUS status;
  };

  // The description must have passed ValidateBoardIo.
  BoardIo(const std::vector<PciFunctionConfig>& pci, const std::vector<IoPortConfig>& ports);

  // Installs the two protocols in `bed` unless they are there already, and
  // makes `board` answer them.
  static void Install(const std::shared_ptr<BoardIo>& board, TestBed& bed);

  // The board's registers as the protocols read them.
  uint8_t PciByte(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) const;
  uint8_t PortByte(uint16_t port) const;

  // Every read the protocols received, in order.
  const std::vector<Read>& Reads() const { return reads_; }
  void ClearReads() { reads_.clear(); }

  // The protocol calls, for the thunks.
  EFI_STATUS PciRead(uint32_t width, uint64_t address, uint64_t count, void* buffer);
  EFI_STATUS IoRead(uint32_t width, uint64_t address, uint64_t count, void* buffer);

 private:
  static uint32_t Key(uint8_t bus, uint8_t device, uint8_t function) {
    return (uint32_t{bus} << 8) | (uint32_t{device} << 3) | function;
  }

  std::map<uint32_t, std::vector<uint8_t>> functions_;  // by Key, kPciConfigBytes each
  std::map<uint16_t, uint8_t> ports_;
  std::vector<Read> reads_;
};

}  // namespace sim::vfw
