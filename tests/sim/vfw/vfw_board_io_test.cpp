// The virtual board's PCI configuration space and I/O ports: the platform
// document's fields and their errors, and the PCI Root Bridge I/O and CPU
// I/O protocols the board installs (widths, counts, alignment, ranges, all
// ones where nothing answers, and what the protocols do not provide).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "include/cpu_io_protocol.h"
#include "sim/uefi/handle_db.h"
#include "sim/vfw/vfw_config.h"
#include "sim/vfw/vfw_platform.h"
#include "tests/support/testbed_fixture.h"

namespace {

using sim::vfw::ConfigError;
using sim::vfw::VirtualPlatform;

std::string ErrorOf(const std::string& text) {
  try {
    sim::vfw::ParsePlatformJson(text, {});
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

constexpr const char* kBoard = R"({
  "pci": [
    {"bus": 0, "device": "0x1F", "function": 0,
     "registers": [{"offset": 0, "value": "0xA3048086"}, {"offset": "0x08", "value": "0x7007"}]},
    {"bus": "0xFF", "device": 31, "function": 7,
     "registers": [{"offset": "0xFFC", "value": "0x11223344"}]},
    {"bus": 1, "device": 2, "function": 3}
  ],
  "ioPorts": [
    {"port": "0x72", "value": "0x5A"},
    {"port": "0x80", "width": 2, "value": "0x0112"},
    {"port": "0xFFFC", "width": 4, "value": "0xDDCCBBAA"}
  ]
})";

class BoardIoTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    platform_ = std::make_unique<VirtualPlatform>(VirtualPlatform::FromJson(kBoard));
    platform_->Install(Bed());
    EFI_GUID pciGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
    EFI_GUID cpuGuid = CPU_IO_PROTOCOL_GUID;
    ASSERT_EQ(gBS->LocateProtocol(&pciGuid, nullptr, reinterpret_cast<VOID**>(&pci_)), EFI_SUCCESS);
    ASSERT_EQ(gBS->LocateProtocol(&cpuGuid, nullptr, reinterpret_cast<VOID**>(&cpu_)), EFI_SUCCESS);
  }

  static uint64_t Address(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset,
                          uint32_t extended = 0) {
    return (uint64_t{extended} << 32) | (uint64_t{bus} << 24) | (uint64_t{device} << 16) |
           (uint64_t{function} << 8) | offset;
  }

  EFI_STATUS PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, uint64_t address, UINTN count,
                     std::vector<uint8_t>& out) {
    return pci_->Pci.Read(pci_, width, address, count, out.data());
  }

  std::unique_ptr<VirtualPlatform> platform_;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* pci_ = nullptr;
  CPU_IO_PROTOCOL* cpu_ = nullptr;
};

TEST(BoardIoConfig, DocumentErrorsNameTheField) {
  const struct {
    const char* document;
    const char* error;
  } cases[] = {
      {R"({"pci": [{"device": 32}]})", "platform.pci[0].device: 32 is above 31"},
      {R"({"pci": [{"function": 8}]})", "platform.pci[0].function: 8 is above 7"},
      {R"({"pci": [{"bus": 256}]})", "platform.pci[0].bus: 256 is out of range (at most 255)"},
      {R"({"pci": [{}, {"bus": 0}]})", "platform.pci[1]: bus 0, device 0, function 0 given twice"},
      {R"({"pci": [{"registers": [{"offset": 2, "value": 0}]}]})",
       "platform.pci[0].registers[0].offset: 2 is not a dword offset below 4 KiB"},
      {R"({"pci": [{"registers": [{"offset": "0x1000", "value": 0}]}]})",
       "platform.pci[0].registers[0].offset: 4096 is not a dword offset below 4 KiB"},
      {R"({"pci": [{"registers": [{"offset": 4, "value": 0}, {"offset": 4, "value": 1}]}]})",
       "platform.pci[0].registers[1].offset: register given twice"},
      {R"({"pci": [{"registers": [{"value": 0}]}]})",
       "platform.pci[0].registers[0].offset: missing"},
      {R"({"pci": [{"registers": [{"offset": 0, "value": "0x100000000"}]}]})",
       "platform.pci[0].registers[0].value: 0x100000000 is out of range (at most 0xFFFFFFFF)"},
      {R"({"pci": [{"slot": 1}]})", "platform.pci[0].slot: unknown field"},
      {R"({"pci": {"bus": 0}})", "platform.pci: expected an array"},
      {R"({"ioPorts": [{"port": 1, "width": 3, "value": 0}]})",
       "platform.ioPorts[0].width: 3 is not 1, 2 or 4"},
      {R"({"ioPorts": [{"port": "0xFFFE", "width": 4, "value": 0}]})",
       "platform.ioPorts[0].port: the ports run past FFFFh"},
      {R"({"ioPorts": [{"port": 1, "width": 2, "value": "0x10000"}]})",
       "platform.ioPorts[0].value: does not fit 2 byte(s)"},
      {R"({"ioPorts": [{"port": "0x80", "width": 2, "value": 0}, {"port": "0x81", "value": 0}]})",
       "platform.ioPorts[1].port: port 129 given twice"},
      {R"({"ioPorts": [{"value": 0}]})", "platform.ioPorts[0].port: missing"},
      {R"({"ioPorts": [{"port": 65536, "value": 0}]})",
       "platform.ioPorts[0].port: 65536 is out of range (at most 65535)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.document), c.error) << c.document;
  }
  EXPECT_EQ(ErrorOf(kBoard), "");
}

TEST_F(BoardIoTest, ConfigurationReadsOfEveryWidth) {
  std::vector<uint8_t> out(16, 0);
  const struct {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width;
    uint64_t address;
    UINTN count;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {EfiPciIoWidthUint32, Address(0, 0x1F, 0, 0), 1, {0x86, 0x80, 0x04, 0xA3}},
      {EfiPciIoWidthUint16, Address(0, 0x1F, 0, 2), 1, {0x04, 0xA3}},
      {EfiPciIoWidthUint8, Address(0, 0x1F, 0, 1), 3, {0x80, 0x04, 0xA3}},
      {EfiPciIoWidthUint32, Address(0, 0x1F, 0, 4), 2, {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x70, 0, 0}},
      {EfiPciIoWidthUint64,
       Address(0, 0x1F, 0, 0),
       1,
       {0x86, 0x80, 0x04, 0xA3, 0xFF, 0xFF, 0xFF, 0xFF}},
      // FIFO: the same register again; fill: one buffer element, the last read.
      {EfiPciIoWidthFifoUint16, Address(0, 0x1F, 0, 0), 2, {0x86, 0x80, 0x86, 0x80}},
      {EfiPciIoWidthFillUint8, Address(0, 0x1F, 0, 0), 4, {0xA3}},
      // The extended register replaces the register field.
      {EfiPciIoWidthUint32, Address(0xFF, 31, 7, 0x10, 0xFFC), 1, {0x44, 0x33, 0x22, 0x11}},
      // A listed function without registers, and an absent one.
      {EfiPciIoWidthUint32, Address(1, 2, 3, 0), 1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {EfiPciIoWidthUint32, Address(9, 9, 1, 0x40), 1, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "width " << c.width << " address 0x" << std::hex << c.address);
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(PciRead(c.width, c.address, c.count, out), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.bytes.size()), c.bytes);
    EXPECT_EQ(out[c.bytes.size()], 0) << "nothing past the last element";
  }
  EXPECT_EQ(platform_->Board().Reads().size(), std::size(cases));
}

TEST_F(BoardIoTest, ConfigurationReadsOutsideTheRulesFail) {
  std::vector<uint8_t> out(16, 0x55);
  const struct {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width;
    uint64_t address;
    UINTN count;
    EFI_STATUS status;
  } cases[] = {
      {EfiPciIoWidthUint32, Address(0, 0x1F, 0, 2), 1, EFI_UNSUPPORTED},  // unaligned
      {EfiPciIoWidthUint16, Address(0, 0x1F, 0, 1), 1, EFI_UNSUPPORTED},
      {EfiPciIoWidthUint32, Address(0, 32, 0, 0), 1, EFI_INVALID_PARAMETER},  // no device 32
      {EfiPciIoWidthUint32, Address(0, 0, 8, 0), 1, EFI_INVALID_PARAMETER},   // no function 8
      {EfiPciIoWidthUint32, Address(0, 0, 0, 0, 0x1000), 1, EFI_INVALID_PARAMETER},
      {EfiPciIoWidthUint32, Address(0, 0, 0, 0, 0xFFC), 2, EFI_INVALID_PARAMETER},  // past 4 KiB
      {EfiPciIoWidthUint8, Address(0, 0, 0, 0), ~UINTN{0}, EFI_INVALID_PARAMETER},
      {EfiPciIoWidthMaximum, Address(0, 0, 0, 0), 1, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "width " << c.width << " address 0x" << std::hex << c.address);
    EXPECT_EQ(PciRead(c.width, c.address, c.count, out), c.status);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0x55)) << "nothing written";
  }
  EXPECT_EQ(pci_->Pci.Read(pci_, EfiPciIoWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BoardIoTest, PortReads) {
  uint8_t out[8] = {0};
  ASSERT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint8, 0x80, 4, out), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0x12, 0x01, 0xFF, 0xFF, 0}));
  ASSERT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint16, 0x80, 1, out), EFI_SUCCESS);
  EXPECT_EQ(out[0] | (out[1] << 8), 0x0112);
  ASSERT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint32, 0xFFFC, 1, out), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
  ASSERT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthFifoUint8, 0x72, 3, out), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x5A, 0x5A, 0x5A}));

  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint8, 0xFFFF, 2, out), EFI_UNSUPPORTED);
  EXPECT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint16, 0xFFFF, 1, out), EFI_UNSUPPORTED);
  EXPECT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint8, 0x10000, 1, out), EFI_UNSUPPORTED);
  EXPECT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint64, 0x80, 1, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthMaximum, 0x80, 1, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint8, 0x80, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(out[0], 0x55) << "nothing written";

  const auto& reads = platform_->Board().Reads();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].kind, sim::vfw::BoardIo::Read::kIoPort);
  EXPECT_EQ(reads[0].address, 0x80u);
  EXPECT_EQ(reads[0].count, 4u);
  EXPECT_EQ(reads.back().status, EFI_INVALID_PARAMETER);
}

TEST_F(BoardIoTest, WritesAndOtherServicesAreReportedAsNotProvided) {
  uint8_t byte = 0;
  EXPECT_EQ(cpu_->Io.Write(cpu_, CpuIoWidthUint8, 0x80, 1, &byte), EFI_UNSUPPORTED);
  EXPECT_EQ(cpu_->Mem.Read(cpu_, CpuIoWidthUint8, 0x1000, 1, &byte), EFI_UNSUPPORTED);
  EXPECT_EQ(pci_->Pci.Write(pci_, EfiPciIoWidthUint8, 0, 1, &byte), EFI_UNSUPPORTED);
  EXPECT_EQ(pci_->Io.Read(pci_, EfiPciIoWidthUint8, 0x80, 1, &byte), EFI_UNSUPPORTED);
  EXPECT_EQ(pci_->Flush(pci_), EFI_UNSUPPORTED);
  EXPECT_EQ(TakeErrors().size(), 5u);
  EXPECT_EQ(platform_->Board().PortByte(0x80), 0x12) << "the write changed nothing";
}

// A second board installed into the same test bed answers through the
// same protocols; the first board's object may be gone by then.
TEST_F(BoardIoTest, TheLastInstalledBoardAnswers) {
  platform_.reset();
  VirtualPlatform other =
      VirtualPlatform::FromJson(R"({"ioPorts": [{"port": "0x72", "value": 7}]})");
  other.Install(Bed());
  std::vector<EFI_HANDLE> handles;
  EFI_GUID cpuGuid = CPU_IO_PROTOCOL_GUID;
  for (EFI_HANDLE h : Bed().handles().Handles()) {
    if (Bed().handles().Find(h, cpuGuid) != nullptr) handles.push_back(h);
  }
  EXPECT_EQ(handles.size(), 1u) << "installed once per test bed";
  uint8_t value = 0;
  ASSERT_EQ(cpu_->Io.Read(cpu_, CpuIoWidthUint8, 0x72, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 7);
}

}  // namespace
