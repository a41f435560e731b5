// The I/O trap: real IN and OUT instructions executed by the test reach the
// registered handler with the whole register file, the handler's changes
// come back in the registers, and every fault that is not port I/O (or port
// I/O with no handler) still ends the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include "sim/uefi/io_trap.h"
#include "sim/uefi/testbed.h"

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kCrash = "AddressSanitizer: SEGV";
#else
constexpr const char* kCrash = "";
#endif

namespace {

class IoTrapTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::InstallIoTrap(); }
  void TearDown() override { sim::SetIoHandler(nullptr); }
};

TEST(IoDecoder, DecodesEveryFormOfInAndOut) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool valid;
    uint8_t length, width;
    bool out, immediate;
    uint8_t port;
  };
  const Case cases[] = {
      {{0xEE}, true, 1, 1, true, false, 0},
      {{0xEF}, true, 1, 4, true, false, 0},
      {{0x66, 0xEF}, true, 2, 2, true, false, 0},
      {{0xE6, 0xB2}, true, 2, 1, true, true, 0xB2},
      {{0xE7, 0x80}, true, 2, 4, true, true, 0x80},
      {{0x66, 0xE7, 0x80}, true, 3, 2, true, true, 0x80},
      {{0xEC}, true, 1, 1, false, false, 0},
      {{0xED}, true, 1, 4, false, false, 0},
      {{0x66, 0xED}, true, 2, 2, false, false, 0},
      {{0xE4, 0x60}, true, 2, 1, false, true, 0x60},
      {{0xE5, 0x71}, true, 2, 4, false, true, 0x71},
      {{0x48, 0xEE}, true, 2, 1, true, false, 0},  // a REX prefix changes nothing
      {{0x66, 0x66, 0xEF}, true, 3, 2, true, false, 0},
      {{0xE6}, false, 0, 0, false, false, 0},  // immediate missing
      {{0x66}, false, 0, 0, false, false, 0},
      {{}, false, 0, 0, false, false, 0},
      {{0x90}, false, 0, 0, false, false, 0},
      {{0xF4}, false, 0, 0, false, false, 0},  // HLT also faults, but is no I/O
      {{0x0F, 0x01, 0xD0}, false, 0, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const sim::IoInstruction insn = sim::DecodeIoInstruction(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(insn.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(insn.length, c.length);
    EXPECT_EQ(insn.width, c.width);
    EXPECT_EQ(insn.out, c.out);
    EXPECT_EQ(insn.immediatePort, c.immediate);
    EXPECT_EQ(insn.port, c.port);
  }
}

struct Regs {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi;
};

// OUT DX, AL with six registers set; they come back as the handler left
// them.
__attribute__((noinline)) Regs OutWithRegisters(Regs r) {
  __asm__ volatile("outb %%al, %%dx"
                   : "+a"(r.rax), "+b"(r.rbx), "+c"(r.rcx), "+d"(r.rdx), "+S"(r.rsi), "+D"(r.rdi)
                   :
                   : "memory");
  return r;
}

struct HighRegs {
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
};

__attribute__((noinline)) HighRegs OutWithHighRegisters(HighRegs h, uint16_t port) {
  register uint64_t r8 __asm__("r8") = h.r8;
  register uint64_t r9 __asm__("r9") = h.r9;
  register uint64_t r10 __asm__("r10") = h.r10;
  register uint64_t r11 __asm__("r11") = h.r11;
  register uint64_t r12 __asm__("r12") = h.r12;
  register uint64_t r13 __asm__("r13") = h.r13;
  register uint64_t r14 __asm__("r14") = h.r14;
  register uint64_t r15 __asm__("r15") = h.r15;
  uint64_t rax = 0x5A;
  __asm__ volatile("outb %%al, %%dx"
                   : "+a"(rax), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11), "+r"(r12), "+r"(r13),
                     "+r"(r14), "+r"(r15)
                   : "d"(static_cast<uint64_t>(port))
                   : "memory");
  return {r8, r9, r10, r11, r12, r13, r14, r15};
}

TEST_F(IoTrapTest, HandsTheRegistersToTheHandlerAndTakesItsChangesBack) {
  sim::IoTrapFrame seen{};
  int calls = 0;
  sim::SetIoHandler([&](sim::IoTrapFrame& f) {
    seen = f;
    ++calls;
    f.rax = 0x1111111111111100;
    f.rbx = 0x2222;
    f.rcx = 0x3333;
    f.rdx = 0x4444;
    f.rsi = 0x5555;
    f.rdi = 0x6666;
  });
  const Regs in = {0xAABBCCDD11223344, 0x0123456789ABCDEF, 0xFEDCBA9876543210,
                   0xFFFF00000000B2B2, 0x5151515151515151, 0xD1D1D1D1D1D1D1D1};
  const Regs out = OutWithRegisters(in);
  ASSERT_EQ(calls, 1);
  EXPECT_TRUE(seen.out);
  EXPECT_EQ(seen.width, 1);
  EXPECT_EQ(seen.port, 0xB2B2);
  EXPECT_EQ(seen.value, 0x44u);
  EXPECT_EQ(seen.rax, in.rax);
  EXPECT_EQ(seen.rbx, in.rbx);
  EXPECT_EQ(seen.rcx, in.rcx);
  EXPECT_EQ(seen.rdx, in.rdx);
  EXPECT_EQ(seen.rsi, in.rsi);
  EXPECT_EQ(seen.rdi, in.rdi);
  EXPECT_EQ(out.rax, 0x1111111111111100u);
  EXPECT_EQ(out.rbx, 0x2222u);
  EXPECT_EQ(out.rcx, 0x3333u);
  EXPECT_EQ(out.rdx, 0x4444u);
  EXPECT_EQ(out.rsi, 0x5555u);
  EXPECT_EQ(out.rdi, 0x6666u);

  sim::SetIoHandler([&](sim::IoTrapFrame& f) {
    seen = f;
    f.r8 = ~f.r8;
    f.r15 = f.r15 + 1;
  });
  const HighRegs high = {8, 9, 10, 11, 12, 13, 14, 15};
  const HighRegs back = OutWithHighRegisters(high, 0x80);
  EXPECT_EQ(seen.port, 0x80);
  EXPECT_EQ(seen.r8, 8u);
  EXPECT_EQ(seen.r9, 9u);
  EXPECT_EQ(seen.r10, 10u);
  EXPECT_EQ(seen.r11, 11u);
  EXPECT_EQ(seen.r12, 12u);
  EXPECT_EQ(seen.r13, 13u);
  EXPECT_EQ(seen.r14, 14u);
  EXPECT_EQ(seen.r15, 15u);
  EXPECT_EQ(back.r8, ~uint64_t{8});
  EXPECT_EQ(back.r9, 9u);
  EXPECT_EQ(back.r14, 14u);
  EXPECT_EQ(back.r15, 16u);
}

TEST_F(IoTrapTest, TheHandlerCanSetTheCarryFlag) {
  sim::SetIoHandler([](sim::IoTrapFrame& f) { f.rflags |= 1; });
  uint8_t carry = 0;
  uint64_t rax = 1, rdx = 0xB2;
  __asm__ volatile("clc\n\toutb %%al, %%dx\n\tsetc %0"
                   : "=q"(carry), "+a"(rax)
                   : "d"(rdx)
                   : "memory", "cc");
  EXPECT_EQ(carry, 1);
  sim::SetIoHandler([](sim::IoTrapFrame& f) { f.rflags &= ~uint64_t{1}; });
  __asm__ volatile("stc\n\toutb %%al, %%dx\n\tsetc %0"
                   : "=q"(carry), "+a"(rax)
                   : "d"(rdx)
                   : "memory", "cc");
  EXPECT_EQ(carry, 0);
}

// One instruction of each form; returns RAX afterwards.
__attribute__((noinline)) uint64_t OutDxEax(uint64_t rax, uint64_t rdx) {
  __asm__ volatile("outl %%eax, %%dx" : "+a"(rax) : "d"(rdx) : "memory");
  return rax;
}
__attribute__((noinline)) uint64_t OutDxAx(uint64_t rax, uint64_t rdx) {
  __asm__ volatile("outw %%ax, %%dx" : "+a"(rax) : "d"(rdx) : "memory");
  return rax;
}
__attribute__((noinline)) uint64_t OutImmAl(uint64_t rax, uint64_t) {
  __asm__ volatile("outb %%al, $0xB2" : "+a"(rax) : : "memory");
  return rax;
}
__attribute__((noinline)) uint64_t OutImmEax(uint64_t rax, uint64_t) {
  __asm__ volatile("outl %%eax, $0x84" : "+a"(rax) : : "memory");
  return rax;
}
__attribute__((noinline)) uint64_t InDxAl(uint64_t rax, uint64_t rdx) {
  __asm__ volatile("inb %%dx, %%al" : "+a"(rax) : "d"(rdx) : "memory");
  return rax;
}
__attribute__((noinline)) uint64_t InDxAx(uint64_t rax, uint64_t rdx) {
  __asm__ volatile("inw %%dx, %%ax" : "+a"(rax) : "d"(rdx) : "memory");
  return rax;
}
__attribute__((noinline)) uint64_t InDxEax(uint64_t rax, uint64_t rdx) {
  __asm__ volatile("inl %%dx, %%eax" : "+a"(rax) : "d"(rdx) : "memory");
  return rax;
}
__attribute__((noinline)) uint64_t InImmAl(uint64_t rax, uint64_t) {
  __asm__ volatile("inb $0x71, %%al" : "+a"(rax) : : "memory");
  return rax;
}

TEST_F(IoTrapTest, EveryWidthAndPortFormReadsAndWritesTheRightBits) {
  struct Case {
    const char* name;
    uint64_t (*run)(uint64_t, uint64_t);
    bool out;
    uint8_t width;
    uint16_t port;
    uint32_t value;     // OUT: what the handler must see; IN: what it answers
    uint64_t raxAfter;  // RAX after the instruction
  };
  constexpr uint64_t kRax = 0x1122334455667788;
  const Case cases[] = {
      {"out dx, eax", OutDxEax, true, 4, 0xCF8, 0x55667788, kRax},
      {"out dx, ax", OutDxAx, true, 2, 0xCF8, 0x7788, kRax},
      {"out 0xB2, al", OutImmAl, true, 1, 0xB2, 0x88, kRax},
      {"out 0x84, eax", OutImmEax, true, 4, 0x84, 0x55667788, kRax},
      {"in al, dx", InDxAl, false, 1, 0x64, 0xAB, 0x11223344556677AB},
      {"in ax, dx", InDxAx, false, 2, 0x64, 0xBEEF, 0x112233445566BEEF},
      {"in eax, dx", InDxEax, false, 4, 0xCFC, 0xDEADBEEF, 0x00000000DEADBEEF},
      {"in al, 0x71", InImmAl, false, 1, 0x71, 0x42, 0x1122334455667742},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::IoTrapFrame seen{};
    sim::SetIoHandler([&](sim::IoTrapFrame& f) {
      seen = f;
      if (!f.out) f.value = c.value;
    });
    const uint64_t after = c.run(kRax, 0xABCD0000u | c.port);
    EXPECT_EQ(seen.out, c.out);
    EXPECT_EQ(seen.width, c.width);
    EXPECT_EQ(seen.port, c.port);
    if (c.out) {
      EXPECT_EQ(seen.value, c.value);
    }
    EXPECT_EQ(after, c.raxAfter);
  }
}

TEST_F(IoTrapTest, AnInThatTheHandlerDoesNotAnswerReadsAllOnes) {
  sim::SetIoHandler([](sim::IoTrapFrame&) {});
  EXPECT_EQ(InDxAl(0, 0x60), 0xFFu);
  EXPECT_EQ(InDxAx(0x1234000000000000, 0x60), 0x123400000000FFFFu);
  EXPECT_EQ(InDxEax(0x1234000000000000, 0x60), 0xFFFFFFFFu);
}

TEST_F(IoTrapTest, ScopedHandlersNestAndRestore) {
  std::vector<int> order;
  sim::SetIoHandler([&](sim::IoTrapFrame&) { order.push_back(1); });
  {
    sim::ScopedIoHandler inner([&](sim::IoTrapFrame&) { order.push_back(2); });
    OutImmAl(0, 0);
  }
  OutImmAl(0, 0);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_TRUE(sim::HasIoHandler());
  sim::SetIoHandler(nullptr);
  EXPECT_FALSE(sim::HasIoHandler());
}

TEST_F(IoTrapTest, ATestBedStartsAndEndsWithNoHandler) {
  sim::SetIoHandler([](sim::IoTrapFrame&) {});
  {
    sim::TestBed bed;
    EXPECT_FALSE(sim::HasIoHandler()) << "a handler of an earlier test answered I/O";
    sim::SetIoHandler([](sim::IoTrapFrame&) {});
    EXPECT_TRUE(bed.Errors().empty());
  }
  EXPECT_FALSE(sim::HasIoHandler());
}

using IoTrapDeathTest = IoTrapTest;

TEST_F(IoTrapDeathTest, PortIoWithoutAHandlerStillCrashes) {
  sim::InstallIoTrap();  // twice: still one handler, no loop when chaining
  EXPECT_DEATH(OutImmAl(1, 0), kCrash);
}

// With a handler registered: a handler that returned would let the child
// run on, and the death test would fail.
TEST_F(IoTrapDeathTest, FaultsThatAreNoPortIoStillCrash) {
  sim::SetIoHandler([](sim::IoTrapFrame&) {});
  volatile uintptr_t unmapped = 0x18;  // an address the compiler cannot see through
  EXPECT_DEATH(*reinterpret_cast<volatile int*>(unmapped) = 1, kCrash);
  EXPECT_DEATH(__asm__ volatile("hlt"), kCrash);  // privileged, but not I/O
}

}  // namespace
