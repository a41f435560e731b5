// The SMI transport: port and command discovery over the test bed's ACPI
// tables and legacy area, the register contract of every entry routine as
// the firmware receives it, the copies below 4 GiB that stand in for
// buffers above it, the registers the OUT routine preserves, the refusals
// that keep a call from reaching the firmware, and the three retry forms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "sim/uefi/platform_tables.h"
#include "smi/smi_port.h"
#include "tests/support/smi_test_fixture.h"

// Calls OlmicSmiInvoke(Registers) with known values in every callee-saved
// register and stores what they hold afterwards in After[0..8] (RBX, RBP,
// R12, R13, R14, R15, RSI, RDI, RFLAGS).
extern "C" void SmiCheckPreserved(SMI_REGISTERS* Registers, uint64_t* After);
__asm__(
    ".pushsection .text\n"
    ".globl SmiCheckPreserved\n"
    ".type SmiCheckPreserved, @function\n"
    "SmiCheckPreserved:\n"
    "  pushq %rbx\n"
    "  pushq %rbp\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  pushq %rsi\n"
    "  movabsq $0x0B0B0B0B0B0B0B0B, %rbx\n"
    "  movabsq $0x0B9B9B9B9B9B9B9B, %rbp\n"
    "  movabsq $0x1212121212121212, %r12\n"
    "  movabsq $0x1313131313131313, %r13\n"
    "  movabsq $0x1414141414141414, %r14\n"
    "  movabsq $0x1515151515151515, %r15\n"
    "  movabsq $0x5151515151515151, %rsi\n"
    "  call OlmicSmiInvoke\n"
    "  movq (%rsp), %rax\n"
    "  movq %rbx, 0x00(%rax)\n"
    "  movq %rbp, 0x08(%rax)\n"
    "  movq %r12, 0x10(%rax)\n"
    "  movq %r13, 0x18(%rax)\n"
    "  movq %r14, 0x20(%rax)\n"
    "  movq %r15, 0x28(%rax)\n"
    "  movq %rsi, 0x30(%rax)\n"
    "  movq %rdi, 0x38(%rax)\n"
    "  pushfq\n"
    "  popq %rcx\n"
    "  movq %rcx, 0x40(%rax)\n"
    "  popq %rsi\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rbp\n"
    "  popq %rbx\n"
    "  ret\n"
    ".size SmiCheckPreserved, .-SmiCheckPreserved\n"
    ".popsection\n");

namespace {

using smitest::At;
using smitest::kCommand;
using smitest::kPort;
using smitest::SetAl;

// ---------------------------------------------------------------------------
// FindSMICommadPort.

class SmiPortTest : public smitest::SmiTest {
 protected:
  void SetUp() override {
    SmiTest::SetUp();
    g_wSmiPort = 0;
    g_bySmiCommand = 0;
  }
  sim::PlatformTables& Tables() { return Bed().platform(); }
  void PlaceMarker(size_t offset, uint8_t command) {
    const uint8_t bytes[7] = {'$', 'O', 'L', 'M', 'I', 'C', command};
    ASSERT_TRUE(Tables().PlaceInLegacyArea(offset, bytes, sizeof(bytes)));
  }
  uint32_t Address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  void RemoveAcpi20() {
    EFI_GUID acpi20 = ACPI_20_TABLE_GUID;
    ASSERT_EQ(Tables().InstallConfigurationTable(&acpi20, nullptr), EFI_SUCCESS);
  }
  static void SetRsdtAddress(uint8_t* rsdp, uint32_t address) {
    std::memcpy(rsdp + 16, &address, 4);
  }
};

TEST_F(SmiPortTest, TheMarkerIsLookedForOnSixteenByteBoundariesOfTheLegacyArea) {
  struct Case {
    const char* name;
    std::optional<size_t> offset;  // where the marker goes; none: no marker
    uint8_t command;
    uint8_t previous;  // g_bySmiCommand before the call
    uint8_t expected;
  };
  const Case cases[] = {
      {"at offset 0", 0, 0xE3, 0, 0xE3},
      {"at the last candidate 0x1FF0", 0x1FF0, 0x5A, 0, 0x5A},
      {"off the 16-byte grid", 0x205, 0x5A, 0x77, 0x77},
      {"absent, earlier value kept", std::nullopt, 0, 0x42, 0x42},
      {"absent, no earlier value", std::nullopt, 0, 0, 0xEF},
      {"followed by a zero byte", 0x100, 0x00, 0x42, 0xEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(Tables().LegacyArea(), 0, sim::PlatformTables::kLegacySize);
    if (c.offset) PlaceMarker(*c.offset, c.command);
    g_bySmiCommand = c.previous;
    EXPECT_TRUE(FindSMICommadPort());
    EXPECT_EQ(g_bySmiCommand, c.expected);
    EXPECT_EQ(g_wSmiPort, kPort);
  }
}

TEST_F(SmiPortTest, TheFirstMarkerWins) {
  PlaceMarker(0x40, 0x11);
  PlaceMarker(0x80, 0x22);
  EXPECT_TRUE(FindSMICommadPort());
  EXPECT_EQ(g_bySmiCommand, 0x11);
}

// A marker that starts in the last 16 bytes but not on a candidate offset,
// and one whose bytes run into the area's end, are not taken: the search
// reads nothing beyond the 8 KiB.
TEST_F(SmiPortTest, AMarkerCutByTheAreaEndIsNotFound) {
  const uint8_t partial[4] = {'$', 'O', 'L', 'M'};
  ASSERT_TRUE(Tables().PlaceInLegacyArea(0x1FFC, partial, sizeof(partial)));
  g_bySmiCommand = 0x33;
  EXPECT_TRUE(FindSMICommadPort());
  EXPECT_EQ(g_bySmiCommand, 0x33);
}

TEST_F(SmiPortTest, TheAcpi20RsdpReplacesTheAcpi10OneButItsRsdtIsUsed) {
  // The ACPI 1.0 entry comes first in the test bed's table; breaking its
  // RSDT address shows which RSDP was taken.
  SetRsdtAddress(Tables().Rsdp10(), 0);
  EXPECT_TRUE(FindSMICommadPort());
  EXPECT_EQ(g_wSmiPort, kPort);

  // The 2.0 RSDP's XSDT is never used: an RSDT without the FADT fails even
  // though the XSDT still lists it.
  ASSERT_TRUE(Tables().SetRsdtEntries({}));
  g_wSmiPort = 0;
  EXPECT_FALSE(FindSMICommadPort());
  EXPECT_EQ(g_wSmiPort, 0);
}

TEST_F(SmiPortTest, WithoutTheAcpi20EntryTheAcpi10RsdpIsUsed) {
  RemoveAcpi20();
  EXPECT_TRUE(FindSMICommadPort());
  EXPECT_EQ(g_wSmiPort, kPort);
}

// Each case on a test bed of its own, broken in one way.
TEST(SmiPortFailureTest, FailuresWriteTheirTextToTheConsoleAndTheirReasonToTheTrace) {
  auto address = [](const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  };
  auto setRsdt = [](uint8_t* rsdp, uint32_t a) { std::memcpy(rsdp + 16, &a, 4); };
  struct Case {
    const char* name;
    std::function<void(sim::PlatformTables&)> breakIt;
    const char* console;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no RSDP",
       [](sim::PlatformTables& t) {
         EFI_GUID acpi10 = ACPI_TABLE_GUID, acpi20 = ACPI_20_TABLE_GUID;
         ASSERT_EQ(t.InstallConfigurationTable(&acpi10, nullptr), EFI_SUCCESS);
         ASSERT_EQ(t.InstallConfigurationTable(&acpi20, nullptr), EFI_SUCCESS);
       },
       "Error: RSDP not found!\r\n", "FindSMICommadPort (RSDP not found)"},
      {"RSDT address 0",
       [&](sim::PlatformTables& t) {
         setRsdt(t.Rsdp(), 0);
         setRsdt(t.Rsdp10(), 0);
       },
       "Error: RSDT not found!\r\n", "FindSMICommadPort (RSDT not found)"},
      {"RSDT without a FADT",
       [&](sim::PlatformTables& t) {
         uint8_t* other = t.AddTable("APIC", 64);
         ASSERT_NE(other, nullptr);
         ASSERT_TRUE(t.SetRsdtEntries({0, address(other)}));
       },
       "Error: FADT not found!\r\n", "FindSMICommadPort (FADT not found)"},
      {"RSDT length below its header",
       [](sim::PlatformTables& t) {
         const uint32_t length = 35;
         std::memcpy(t.Rsdt() + 4, &length, 4);
       },
       "Error: FADT not found!\r\n", "FindSMICommadPort (FADT not found)"},
      {"SMI_CMD 0", [](sim::PlatformTables& t) { t.SetSmiCommandPort(0x00010000); },
       "Error: SMI Cmd not found!\r\n", "FindSMICommadPort (SMI command port not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TestBed bed;
    ResetSmiTransportState();
    SetEnableDbgLog(4);
    c.breakIt(bed.platform());
    EXPECT_FALSE(FindSMICommadPort());
    EXPECT_EQ(bed.conOut().TranscriptText(), c.console);
    const std::string log = bed.fs().ReadHostFile(smitest::kLogName);
    EXPECT_NE(log.find(std::string("<=== ") + c.reason + "\n"), std::string::npos) << log;
    EXPECT_EQ(g_bySmiCommand, 0xEF) << "no marker: the command value defaults to EFh";
    ResetLogState();
    ResetFileAccessState();
    ResetSmiTransportState();
    EXPECT_TRUE(bed.Errors().empty());
  }
}

TEST_F(SmiPortTest, TheRsdtWalkSkipsZeroEntriesAndTheFadtPortIsCutTo16Bits) {
  ASSERT_TRUE(Tables().SetRsdtEntries({0, Address(Tables().Fadt())}));
  Tables().SetSmiCommandPort(0x000100B2);
  ClearLog();
  EXPECT_TRUE(FindSMICommadPort());
  EXPECT_EQ(g_wSmiPort, 0x00B2);
  EXPECT_TRUE(LogHas("===> FindSMICommadPort ["));
  EXPECT_TRUE(LogHas("SMI port: b2\n<=== FindSMICommadPort\n")) << Log();
  EXPECT_EQ(Console(), "");
}

// ---------------------------------------------------------------------------
// Entry routines: what the firmware receives and what the core reads back.

class SmiEntryTest : public smitest::SmiTest {
 protected:
  void SetUp() override {
    SmiTest::SetUp();
    EFI_PHYSICAL_ADDRESS low = 0xFFFFFFFF;
    ASSERT_EQ(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData,
                                 EFI_SIZE_TO_PAGES(kBufferBytes), &low),
              EFI_SUCCESS);
    low_ = reinterpret_cast<void*>(low);
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, kBufferBytes, &pool_), EFI_SUCCESS);
  }
  void TearDown() override {
    gBS->FreePages(reinterpret_cast<uintptr_t>(low_), EFI_SIZE_TO_PAGES(kBufferBytes));
    gBS->FreePool(pool_);
    SmiTest::TearDown();
  }
  // Memory below 4 GiB, which the firmware is given as it is.
  uint8_t* Buffer() { return static_cast<uint8_t*>(low_); }
  // Pool, which lies above 4 GiB.
  uint8_t* Pool() { return static_cast<uint8_t*>(pool_); }
  uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

  static constexpr size_t kBufferBytes = 0x3000;

 private:
  void* low_ = nullptr;
  void* pool_ = nullptr;
};

// The firmware's answer in every case: AH C3h, AL A5h; ECX 765497B6h (CH
// 97h, CL B6h); the upper halves set too, which no result may show.
constexpr uint64_t kAnswerRax = 0xDEAD00000000C3A5;
constexpr uint64_t kAnswerRcx = 0xFEDCBA98765497B6;

TEST_F(SmiEntryTest, EveryFunctionReceivesExactlyItsRegistersAndReturnsItsResult) {
  uint8_t* b = Buffer();
  uint8_t* record = b + 0x2000;
  UINT32 extension = 0;
  struct Case {
    uint8_t function;
    std::function<uint64_t()> call;
    uint64_t rcx, rsi, rdi;  // what the firmware must receive (0: nothing)
    uint64_t result;
  };
  const std::vector<Case> cases = {
      {0x10, [&] { return OlmicSmi_10h(b + 4); }, 0, 0, Addr(b + 4), 0xC3A597B6},
      {0x11, [&] { return OlmicSmi_11h(b, &extension); }, 0, 0, Addr(b), 0xC3A5},
      {0x12, [&] { return OlmicSmi_12h(b, b + 0x400); }, 0, Addr(b + 0x400), Addr(b), 0xA5},
      {0x13, [&] { return OlmicSmi_13h(b, b + 0x200, 0x7C); }, 0x7C, Addr(b + 0x200), Addr(b),
       0xA5},
      {0x14, [&] { return OlmicSmi_14h(b, 0x1000, 0xFF801000); }, 0x1000, Addr(b), 0xFF801000,
       0xA5},
      {0x15, [&] { return OlmicSmi_15h(b, 0x800, 0xFFC00000); }, 0x800, Addr(b), 0xFFC00000, 0xA5},
      {0x16, [&] { return OlmicSmi_16h(1, 2, record); }, 0x0102, Addr(record), 0, 0xA5},
      {0x17, [&] { return OlmicSmi_17h(b, b + 0x1000, 0x1000); }, 0x1000, Addr(b + 0x1000), Addr(b),
       0xA5},
      {0x19, [&] { return OlmicSmi_19h(b); }, 1, 0, Addr(b), 0xA5},
      {0x1A, [&] { return OlmicSmi_1Ah(3, 4); }, 0x0403, 0, 0, 0xA5},
      {0x1B, [&] { return OlmicSmi_1Bh(b, 0x1000, 0x1F000); }, 0x1000, Addr(b), 0x1F000, 0xA5},
      {0x1C, [&] { return OlmicSmi_1Ch(); }, 0, 0, 0, 0xB6A5},
      {0x1E, [&] { return OlmicSmi_1Eh(b); }, 0, 0, Addr(b), 0xA5},
      {0x20, [&] { return OlmicSmi_20h(b, 0x400, 0x81, 0x07); }, 0x0781, Addr(b), 0x400, 0xA5},
      {0x21, [&] { return OlmicSmi_21h(5); }, 0x0500, 0, 0, 0xB6A5},
      {0x41, [&] { return OlmicSmi_41h(record); }, Addr(record), 0, 0, 0xA5},
      {0x42, [&] { return OlmicSmi_42h(1, 9, b, 0x300); }, 0x0901, Addr(b), 0x300, 0xA5},
      {0x44, [&] { return OlmicSmi_44h(b, b + 0x400); }, 0, Addr(b), Addr(b + 0x400), 0xA5},
      {0x45, [&] { return OlmicSmi_45h(record); }, Addr(record), 0, 0, 0xA5},
      {0x48, [&] { return OlmicSmi_48h(b, 0x123456); }, 0x123456, Addr(b), 0, 0xB6A5},
      {0x49, [&] { return OlmicSmi_49h(record); }, Addr(record), 0, 0, 0xA5},
      {0x4C, [&] { return OlmicSmi_4Ch(b, 0x80001, 1); }, 0x80001, Addr(b), 1, 0x97B6C3A5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << std::hex << int(c.function));
    firmware.ClearCalls();
    firmware.On(c.function, [](sim::IoTrapFrame& f) {
      f.rax = kAnswerRax;
      f.rcx = kAnswerRcx;
      f.rsi = 0x5E5E5E5E5E5E5E5E;  // registers a result must not depend on
      f.rdi = 0xD1D1D1D1D1D1D1D1;
      f.r8 = 0x8888888888888888;
    });
    EXPECT_EQ(c.call(), c.result);
    ASSERT_EQ(firmware.Calls().size(), 1u);
    const sim::IoTrapFrame& in = firmware.Calls()[0].in;
    EXPECT_EQ(in.port, kPort);
    EXPECT_EQ(in.width, 1);
    EXPECT_EQ(in.rax, (uint64_t{c.function} << 8) | kCommand);
    EXPECT_EQ(in.rbx, uint64_t{kOlmicSignature});
    EXPECT_EQ(in.rdx, uint64_t{kPort});
    EXPECT_EQ(in.rcx, c.rcx);
    EXPECT_EQ(in.rsi, c.rsi);
    EXPECT_EQ(in.rdi, c.rdi);
    EXPECT_EQ(in.r8, 0u);
  }
  EXPECT_EQ(extension, 0x765497B6u);  // ECX of the 11h answer
}

TEST_F(SmiEntryTest, TheOutRoutineRestoresCalleeSavedRegistersAndTheDirectionFlag) {
  firmware.On(0x12, [](sim::IoTrapFrame& f) {
    f.rbx = f.rbp = f.r12 = f.r13 = f.r14 = f.r15 = f.rsi = f.rdi = 0xBADBADBADBADBAD0;
    f.rflags |= 0x400;  // DF
    SetAl(f, 0);
  });
  SMI_REGISTERS r = {};
  r.Rax = (0x12 << 8) | kCommand;
  r.Rbx = kOlmicSignature;
  r.Rdx = kPort;
  uint64_t after[9] = {};
  SmiCheckPreserved(&r, after);
  ASSERT_EQ(firmware.Count(0x12), 1u);
  EXPECT_EQ(after[0], 0x0B0B0B0B0B0B0B0Bu);  // RBX
  EXPECT_EQ(after[1], 0x0B9B9B9B9B9B9B9Bu);  // RBP
  EXPECT_EQ(after[2], 0x1212121212121212u);
  EXPECT_EQ(after[3], 0x1313131313131313u);
  EXPECT_EQ(after[4], 0x1414141414141414u);
  EXPECT_EQ(after[5], 0x1515151515151515u);
  EXPECT_EQ(after[6], 0x5151515151515151u);              // RSI
  EXPECT_EQ(after[7], reinterpret_cast<uintptr_t>(&r));  // RDI
  EXPECT_EQ(after[8] & 0x400, 0u) << "direction flag left set";
  // The firmware's registers reached the record.
  EXPECT_EQ(r.Rbx, 0xBADBADBADBADBAD0u);
  EXPECT_EQ(r.Rdi, 0xBADBADBADBADBAD0u);
  EXPECT_EQ(r.Rax & 0xFF, 0u);
}

// A buffer above 4 GiB reaches the firmware as a copy below it: the
// firmware reads the caller's bytes there, and what it writes into a buffer
// it fills comes back into the caller's (never into a source it only
// reads). The copy is gone when the routine returns.
TEST_F(SmiEntryTest, BuffersAbove4GiBReachTheFirmwareAsCopiesBelowIt) {
  uint8_t* p = Pool();
  ASSERT_GE(Addr(p), uint64_t{1} << 32);
  enum Reg { kRsi, kRdi, kRcx };
  struct Case {
    uint8_t function;
    std::function<void()> call;
    Reg reg;       // the register that names the buffer
    size_t bytes;  // of the buffer the firmware may touch
    bool filled;   // the firmware writes it: the answer comes back
  };
  UINT32 extension = 0;
  const std::vector<Case> cases = {
      {0x10, [&] { OlmicSmi_10h(p); }, kRdi, kToolInfoBufferBytes, true},
      {0x11, [&] { OlmicSmi_11h(p, &extension); }, kRdi, kIdentityBufferBytes, true},
      {0x12, [&] { OlmicSmi_12h(Buffer(), p); }, kRsi, kProtectMapBufferBytes, true},
      {0x13, [&] { OlmicSmi_13h(p, Buffer(), 0); }, kRdi, kPartInfoBufferBytes, true},
      {0x14, [&] { OlmicSmi_14h(p, 0x1000, 0xFF800000); }, kRsi, 0x1000, true},
      {0x15, [&] { OlmicSmi_15h(p, 0x1000, 0xFF800000); }, kRsi, 0x1000, false},
      {0x17, [&] { OlmicSmi_17h(Buffer(), p, 0x1000); }, kRsi, 0x1000, false},
      {0x19, [&] { OlmicSmi_19h(p); }, kRdi, kRequestPageBytes, true},
      {0x1B, [&] { OlmicSmi_1Bh(p, 0x1000, 0x1000); }, kRsi, 0x1000, false},
      {0x1E, [&] { OlmicSmi_1Eh(p); }, kRdi, kRegionMapBufferBytes, true},
      {0x20, [&] { OlmicSmi_20h(p, 0x400, 0, 0); }, kRsi, 0x400, false},
      {0x42, [&] { OlmicSmi_42h(0, 0, p, 0x300); }, kRsi, 0x300, false},
      {0x44, [&] { OlmicSmi_44h(p, p + 0x400); }, kRsi, kRequestPageBytes, true},
      {0x48, [&] { OlmicSmi_48h(p, 0); }, kRsi, kRequestPageBytes, true},
      {0x4C, [&] { OlmicSmi_4Ch(p, 0, 1); }, kRsi, kRequestPageBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << std::hex << int(c.function));
    for (size_t i = 0; i < kBufferBytes; ++i) p[i] = static_cast<uint8_t>(i * 7 + c.function);
    const std::vector<uint8_t> before(p, p + kBufferBytes);
    std::vector<uint8_t> seen;
    uint64_t named = 0;
    firmware.ClearCalls();
    firmware.On(c.function, [&](sim::IoTrapFrame& f) {
      named = c.reg == kRsi ? f.rsi : c.reg == kRdi ? f.rdi : f.rcx;
      if (named == 0 || named >= (uint64_t{1} << 32)) return;
      seen.assign(smitest::At(named), smitest::At(named) + c.bytes);
      std::memset(smitest::At(named), 0xA7, c.bytes);
      SetAl(f, 0);
    });
    const size_t live = LiveAllocations();
    c.call();
    ASSERT_EQ(firmware.Calls().size(), 1u);
    EXPECT_LT(named, uint64_t{1} << 32);
    EXPECT_NE(named, 0u);
    EXPECT_EQ(seen, std::vector<uint8_t>(before.begin(), before.begin() + c.bytes))
        << "the copy holds the caller's bytes";
    const std::vector<uint8_t> after(p, p + kBufferBytes);
    if (c.filled) {
      EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + c.bytes),
                std::vector<uint8_t>(c.bytes, 0xA7))
          << "the firmware's answer came back";
    } else {
      EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + c.bytes),
                std::vector<uint8_t>(before.begin(), before.begin() + c.bytes))
          << "a source the firmware reads is not written";
    }
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + c.bytes, after.end()),
              std::vector<uint8_t>(before.begin() + c.bytes, before.end()))
        << "nothing past the buffer comes back";
    EXPECT_EQ(LiveAllocations(), live) << "the copy was freed";
  }
}

// A record passed by a full 64-bit pointer is the caller's own: the
// register names it where it lies (here pool above 4 GiB), the firmware
// works on it, and no copy is made, even when no pages could be had.
TEST_F(SmiEntryTest, RecordsPassedByAFullPointerAreTheCallersOwn) {
  uint8_t* p = Pool();
  ASSERT_GE(Addr(p), uint64_t{1} << 32);
  enum Reg { kRsi, kRcx };
  struct Case {
    uint8_t function;
    std::function<void()> call;
    Reg reg;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {0x16, [&] { OlmicSmi_16h(0, 2, p); }, kRsi, kCompletionRecordBytes},
      {0x41, [&] { OlmicSmi_41h(p); }, kRcx, kExtraDataBlockBytes},
      {0x45, [&] { OlmicSmi_45h(p); }, kRcx, kConditionRecordBytes},
      {0x49, [&] { OlmicSmi_49h(p); }, kRcx, kRestoreRecordBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << std::hex << int(c.function));
    std::memset(p, 0x11, kBufferBytes);
    uint64_t named = 0;
    firmware.ClearCalls();
    firmware.On(c.function, [&](sim::IoTrapFrame& f) {
      named = c.reg == kRsi ? f.rsi : f.rcx;
      if (named == Addr(p)) std::memset(p, 0xA7, c.bytes);
      SetAl(f, 0);
    });
    FailPages();
    const size_t live = LiveAllocations();
    c.call();
    RestoreAllocations();
    ASSERT_EQ(firmware.Calls().size(), 1u);
    EXPECT_EQ(named, Addr(p)) << "the caller's record itself";
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.bytes), std::vector<uint8_t>(c.bytes, 0xA7));
    EXPECT_EQ(p[c.bytes], 0x11);
    EXPECT_EQ(LiveAllocations(), live) << "no copy";
  }
}

TEST_F(SmiEntryTest, NoSmiIsRaisedWithoutAPortABufferOrItsCopy) {
  uint8_t* b = Buffer();
  auto* edge = reinterpret_cast<uint8_t*>(uintptr_t{0xFFFFF000});
  struct Case {
    const char* name;
    bool noPages;  // no pages can be had for a copy
    std::function<uint64_t()> call;
    uint64_t result;
  };
  const std::vector<Case> cases = {
      {"12h NULL map", false, [&] { return OlmicSmi_12h(b, nullptr); }, 0xFE},
      {"16h NULL record", false, [&] { return OlmicSmi_16h(0, 0, nullptr); }, 0xFE},
      {"41h NULL block", false, [&] { return OlmicSmi_41h(nullptr); }, 0xFE},
      {"44h switch data outside the page above 4 GiB", false,
       [&] { return OlmicSmi_44h(b, Pool()); }, 0xFE},
      {"14h in pool, no pages for the copy", true,
       [&] { return OlmicSmi_14h(Pool(), 0x1000, 0xFF800000); }, 0xFE},
      {"10h in pool, no pages for the copy", true, [&] { return OlmicSmi_10h(Pool()); },
       0x00FE0000},
      {"45h NULL record", false, [&] { return OlmicSmi_45h(nullptr); }, 0xFE},
      {"49h NULL record", false, [&] { return OlmicSmi_49h(nullptr); }, 0xFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.noPages) FailPages();
    const size_t live = LiveAllocations();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(LiveAllocations(), live);
    RestoreAllocations();
  }
  // The last byte just below 4 GiB is still fine as it is.
  EXPECT_TRUE(SmiBufferFits(edge, 0x1000));
  EXPECT_FALSE(SmiBufferFits(edge, 0x1001));
  EXPECT_FALSE(SmiBufferFits(Pool(), 1));
  EXPECT_FALSE(SmiBufferFits(nullptr, 1));
  EXPECT_TRUE(firmware.Calls().empty());

  g_wSmiPort = 0;
  EXPECT_EQ(OlmicSmi_14h(b, 0x1000, 0xFF800000), 0xFE);
  EXPECT_EQ(OlmicSmi_1Ch(), 0x00FE);
  EXPECT_TRUE(firmware.Calls().empty()) << "an OUT went to port 0";
}

// ---------------------------------------------------------------------------
// Retry forms.

TEST_F(SmiEntryTest, RetryFormsMakeTheirNumberOfAttemptsAndWaitAfterEachFailure) {
  struct Case {
    SMI_RETRY_FORM form;
    uint8_t count;
    uint32_t attempts;
  };
  const Case cases[] = {
      {SmiRetryCountPlusOne, 0, 1},
      {SmiRetryCountPlusOne, 5, 6},
      {SmiRetryCountPlusOne, 254, 255},
      {SmiRetryCountPlusOne, 255, 0},
      {SmiRetryCount, 0, 0},
      {SmiRetryCount, 1, 1},
      {SmiRetryCount, 255, 255},
      {SmiRetrySingle, 0, 1},
      {SmiRetrySingle, 255, 1},
  };
  g_sFunctionalSwitch.SMIErrorRetryDelay = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "form " << int(c.form) << " count " << int(c.count));
    g_sFunctionalSwitch.SMIErrorRetryCount = c.count;
    uint32_t calls = 0;
    const uint64_t start = Now();
    const SMI_ATTEMPTS a = SmiRetry(c.form, OLMIC_SUCCESS, [&] {
      ++calls;
      return UINT8{0x01};
    });
    EXPECT_EQ(calls, c.attempts);
    EXPECT_EQ(a.Made, c.attempts);
    EXPECT_EQ(a.Status, c.attempts == 0 ? 0xFF : 0x01);
    EXPECT_EQ(Now() - start, c.attempts * 70) << "a wait follows every failed attempt";
  }
}

// Success, a final status and a call that raised no SMI (FEh) end the
// attempts without a wait.
TEST_F(SmiEntryTest, SuccessAndAFinalStatusEndTheAttemptsWithoutAWait) {
  g_sFunctionalSwitch.SMIErrorRetryCount = 5;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 1000;
  struct Case {
    const char* name;
    std::vector<uint8_t> answers;
    uint8_t final;
    uint32_t made;
    uint8_t status;
    uint64_t waited;
  };
  const Case cases[] = {
      {"success at once", {0x00}, 0x00, 1, 0x00, 0},
      {"success on the third", {0x01, 0xEF, 0x00}, 0x00, 3, 0x00, 2000},
      {"final status at once", {0x2A}, 0x2A, 1, 0x2A, 0},
      {"final status after a failure", {0x05, 0x29}, 0x29, 2, 0x29, 1000},
      {"another function's final status", {0x2A}, 0x29, 6, 0x2A, 6000},
      {"no SMI raised", {0xFE}, 0x00, 1, 0xFE, 0},
      {"no SMI raised after a failure", {0x01, 0xFE}, 0x2A, 2, 0xFE, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t i = 0;
    const uint64_t start = Now();
    const SMI_ATTEMPTS a = SmiRetry(SmiRetryCountPlusOne, c.final, [&] {
      const uint8_t s = c.answers[std::min(i, c.answers.size() - 1)];
      ++i;
      return s;
    });
    EXPECT_EQ(a.Made, c.made);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(Now() - start, c.waited);
  }
}

}  // namespace
