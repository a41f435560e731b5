#include "sim/vfw/vfw_board_io.h"

#include <set>
#include <string>
#include <utility>

#include "cpu_io_protocol.h"
#include "sim/uefi/handle_db.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_config.h"

namespace sim::vfw {
namespace {

constexpr uint64_t kPortSpace = 0x10000;
constexpr uint8_t kDevices = 32;
constexpr uint8_t kFunctions = 8;

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw ConfigError(path + ": " + what);
}

std::string Indexed(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

// The board the installed protocols answer for, and the test bed it was
// installed in.
struct Installed {
  std::shared_ptr<BoardIo> board;
  TestBed* bed = nullptr;
};

Installed& Current() {
  static Installed installed;
  return installed;
}

// The board for a protocol call, or nullptr (reported) when the call does
// not come from the test bed the board was installed in.
BoardIo* BoardFor(const char* service) {
  TestBed* bed = LiveTestBed(service);
  if (bed == nullptr) return nullptr;
  if (Current().bed != bed || !Current().board) {
    bed->ReportError(std::string(service) + " called on a board installed in another test bed");
    return nullptr;
  }
  return Current().board.get();
}

// Width codes shared by both protocols: 0-3 plain, 4-7 FIFO (the address
// stays), 8-11 fill (the buffer stays); the low two bits give the size.
struct Access {
  uint64_t size;
  bool stepAddress;
  bool stepBuffer;
};

bool DecodeWidth(uint32_t width, uint32_t maxSizeCode, Access& access) {
  if (width > CpuIoWidthFillUint64 || (width & 3) > maxSizeCode) return false;
  access.size = uint64_t{1} << (width & 3);
  access.stepAddress = width < CpuIoWidthFifoUint8 || width >= CpuIoWidthFillUint8;
  access.stepBuffer = width < CpuIoWidthFillUint8;
  return true;
}

// The byte span [first, first + size × count) an access covers, when it
// stays below `limit` (count checked before it is multiplied).
bool SpanFits(uint64_t first, const Access& access, uint64_t count, uint64_t limit) {
  if (first >= limit) return false;
  const uint64_t steps = access.stepAddress ? count : (count == 0 ? 0 : 1);
  return steps <= (limit - first) / access.size;
}

// PCI Root Bridge I/O protocol.

EFI_STATUS EFIAPI PciConfigRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*,
                                EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                                UINTN Count, VOID* Buffer) {
  BoardIo* board = BoardFor("PciRootBridgeIo.Pci.Read");
  if (board == nullptr) return EFI_DEVICE_ERROR;
  return board->PciRead(static_cast<uint32_t>(Width), Address, Count, Buffer);
}

EFI_STATUS EFIAPI RootBridgeIoMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*,
                                  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINTN, VOID*) {
  return ServiceNotProvided("PciRootBridgeIo",
                            "PCI Root Bridge I/O: a write or a memory or I/O access");
}
EFI_STATUS EFIAPI RootBridgePoll(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*,
                                 EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINT64, UINT64,
                                 UINT64, UINT64*) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: PollMem and PollIo");
}
EFI_STATUS EFIAPI RootBridgeCopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*,
                                    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINT64, UINTN) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: CopyMem");
}
EFI_STATUS EFIAPI RootBridgeMap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*,
                                EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION, VOID*, UINTN*,
                                EFI_PHYSICAL_ADDRESS*, VOID**) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: Map");
}
EFI_STATUS EFIAPI RootBridgeUnmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID*) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: Unmap");
}
EFI_STATUS EFIAPI RootBridgeAllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_ALLOCATE_TYPE,
                                           EFI_MEMORY_TYPE, UINTN, VOID**, UINT64) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: AllocateBuffer");
}
EFI_STATUS EFIAPI RootBridgeFreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINTN, VOID*) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: FreeBuffer");
}
EFI_STATUS EFIAPI RootBridgeFlush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: Flush");
}
EFI_STATUS EFIAPI RootBridgeGetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64*, UINT64*) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: GetAttributes");
}
EFI_STATUS EFIAPI RootBridgeSetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64, UINT64*,
                                          UINT64*) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: SetAttributes");
}
EFI_STATUS EFIAPI RootBridgeConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID**) {
  return ServiceNotProvided("PciRootBridgeIo", "PCI Root Bridge I/O: Configuration");
}

EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL g_rootBridge = {
    nullptr,
    RootBridgePoll,
    RootBridgePoll,
    {RootBridgeIoMem, RootBridgeIoMem},
    {RootBridgeIoMem, RootBridgeIoMem},
    {PciConfigRead, RootBridgeIoMem},
    RootBridgeCopyMem,
    RootBridgeMap,
    RootBridgeUnmap,
    RootBridgeAllocateBuffer,
    RootBridgeFreeBuffer,
    RootBridgeFlush,
    RootBridgeGetAttributes,
    RootBridgeSetAttributes,
    RootBridgeConfiguration,
    0,
};

// CPU I/O protocol.

EFI_STATUS EFIAPI CpuPortRead(CPU_IO_PROTOCOL*, CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                              UINTN Count, VOID* Buffer) {
  BoardIo* board = BoardFor("CpuIo.Io.Read");
  if (board == nullptr) return EFI_DEVICE_ERROR;
  return board->IoRead(static_cast<uint32_t>(Width), Address, Count, Buffer);
}

EFI_STATUS EFIAPI CpuIoNotProvided(CPU_IO_PROTOCOL*, CPU_IO_PROTOCOL_WIDTH, UINT64, UINTN, VOID*) {
  return ServiceNotProvided("CpuIo", "CPU I/O: a port write or a memory access");
}

CPU_IO_PROTOCOL g_cpuIo = {{CpuIoNotProvided, CpuIoNotProvided}, {CpuPortRead, CpuIoNotProvided}};

EFI_GUID g_rootBridgeGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
EFI_GUID g_cpuIoGuid = CPU_IO_PROTOCOL_GUID;

}  // namespace

void ValidateBoardIo(const std::vector<PciFunctionConfig>& pci,
                     const std::vector<IoPortConfig>& ports) {
  std::set<uint32_t> functions;
  for (size_t i = 0; i < pci.size(); ++i) {
    const PciFunctionConfig& f = pci[i];
    const std::string path = Indexed("platform.pci", i);
    if (f.device >= kDevices) Fail(path + ".device", std::to_string(f.device) + " is above 31");
    if (f.function >= kFunctions)
      Fail(path + ".function", std::to_string(f.function) + " is above 7");
    if (!functions.insert((uint32_t{f.bus} << 8) | (uint32_t{f.device} << 3) | f.function).second)
      Fail(path, "bus " + std::to_string(f.bus) + ", device " + std::to_string(f.device) +
                     ", function " + std::to_string(f.function) + " given twice");
    std::set<uint16_t> offsets;
    for (size_t k = 0; k < f.registers.size(); ++k) {
      const PciRegisterConfig& r = f.registers[k];
      const std::string rp = Indexed(path + ".registers", k);
      if (r.offset % 4 != 0 || r.offset >= kPciConfigBytes)
        Fail(rp + ".offset", std::to_string(r.offset) + " is not a dword offset below 4 KiB");
      if (!offsets.insert(r.offset).second) Fail(rp + ".offset", "register given twice");
    }
  }
  std::set<uint32_t> taken;
  for (size_t i = 0; i < ports.size(); ++i) {
    const IoPortConfig& p = ports[i];
    const std::string path = Indexed("platform.ioPorts", i);
    if (p.width != 1 && p.width != 2 && p.width != 4)
      Fail(path + ".width", std::to_string(p.width) + " is not 1, 2 or 4");
    if (uint64_t{p.port} + p.width > kPortSpace) Fail(path + ".port", "the ports run past FFFFh");
    if (p.width < 4 && (uint64_t{p.value} >> (8 * p.width)) != 0)
      Fail(path + ".value", "does not fit " + std::to_string(p.width) + " byte(s)");
    for (uint32_t k = 0; k < p.width; ++k) {
      if (!taken.insert(p.port + k).second)
        Fail(path + ".port", "port " + std::to_string(p.port + k) + " given twice");
    }
  }
}

BoardIo::BoardIo(const std::vector<PciFunctionConfig>& pci,
                 const std::vector<IoPortConfig>& ports) {
  for (const PciFunctionConfig& f : pci) {
    std::vector<uint8_t>& space = functions_[Key(f.bus, f.device, f.function)];
    space.assign(kPciConfigBytes, 0xFF);
    for (const PciRegisterConfig& r : f.registers) {
      for (uint32_t k = 0; k < 4; ++k)
        space.at(r.offset + k) = static_cast<uint8_t>(r.value >> (8 * k));
    }
  }
  for (const IoPortConfig& p : ports) {
    for (uint32_t k = 0; k < p.width; ++k)
      ports_[static_cast<uint16_t>(p.port + k)] = static_cast<uint8_t>(p.value >> (8 * k));
  }
}

void BoardIo::Install(const std::shared_ptr<BoardIo>& board, TestBed& bed) {
  Current() = Installed{board, &bed};
  VOID* present = nullptr;
  if (bed.handles().LocateProtocol(&g_rootBridgeGuid, nullptr, &present) == EFI_SUCCESS &&
      present == &g_rootBridge) {
    return;
  }
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = bed.handles().InstallMultiple(
      &handle, {{&g_rootBridgeGuid, &g_rootBridge}, {&g_cpuIoGuid, &g_cpuIo}});
  if (status != EFI_SUCCESS)
    bed.ReportError(
        "virtual platform: the PCI Root Bridge I/O and CPU I/O protocols could not be installed");
}

uint8_t BoardIo::PciByte(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) const {
  const auto it = functions_.find(Key(bus, device, function));
  if (it == functions_.end() || offset >= kPciConfigBytes) return 0xFF;
  return it->second[offset];
}

uint8_t BoardIo::PortByte(uint16_t port) const {
  const auto it = ports_.find(port);
  return it == ports_.end() ? 0xFF : it->second;
}

EFI_STATUS BoardIo::PciRead(uint32_t width, uint64_t address, uint64_t count, void* buffer) {
  // EFI_PCI_ADDRESS: register in bits 0-7, function 8-15, device 16-23,
  // bus 24-31; an extended register in bits 32-63 replaces the register.
  const auto bus = static_cast<uint8_t>(address >> 24);
  const auto device = static_cast<uint8_t>(address >> 16);
  const auto function = static_cast<uint8_t>(address >> 8);
  const uint64_t extended = address >> 32;
  const uint64_t offset = extended != 0 ? extended : (address & 0xFF);

  Access access{};
  EFI_STATUS status = EFI_SUCCESS;
  if (buffer == nullptr || !DecodeWidth(width, 3, access) || device >= kDevices ||
      function >= kFunctions || !SpanFits(offset, access, count, kPciConfigBytes)) {
    status = EFI_INVALID_PARAMETER;
  } else if (offset % access.size != 0) {
    status = EFI_UNSUPPORTED;  // configuration cycles are naturally aligned
  } else {
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t n = 0; n < count; ++n) {
      const uint64_t at = offset + (access.stepAddress ? n * access.size : 0);
      uint8_t* to = out + (access.stepBuffer ? n * access.size : 0);
      for (uint64_t k = 0; k < access.size; ++k)
        to[k] = PciByte(bus, device, function, static_cast<uint16_t>(at + k));
    }
  }
  reads_.push_back(Read{Read::kPciConfig, address, width, count, status});
  return status;
}

EFI_STATUS BoardIo::IoRead(uint32_t width, uint64_t address, uint64_t count, void* buffer) {
  Access access{};
  EFI_STATUS status = EFI_SUCCESS;
  // Port space holds no 64-bit accesses.
  if (buffer == nullptr || !DecodeWidth(width, 2, access)) {
    status = EFI_INVALID_PARAMETER;
  } else if (!SpanFits(address, access, count, kPortSpace)) {
    status = EFI_UNSUPPORTED;
  } else {
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t n = 0; n < count; ++n) {
      const uint64_t at = address + (access.stepAddress ? n * access.size : 0);
      uint8_t* to = out + (access.stepBuffer ? n * access.size : 0);
      for (uint64_t k = 0; k < access.size; ++k) to[k] = PortByte(static_cast<uint16_t>(at + k));
    }
  }
  reads_.push_back(Read{Read::kIoPort, address, width, count, status});
  return status;
}

}  // namespace sim::vfw
