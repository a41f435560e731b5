// Port I/O in the test bed. In user mode an IN or OUT instruction faults
// (general protection, delivered as SIGSEGV); the trap decodes the faulting
// instruction, hands the register file to the handler a test (or the
// virtual firmware) registered, writes the handler's registers back and
// continues after the instruction. That is how one OUT to the SMI command
// port becomes a call into a host-side firmware.
//
// Any other fault, or an I/O instruction while no handler is registered,
// goes to the fault hook when one is set (the dry run's guard, which ends a
// run that faults inside an image), and then to the previous SIGSEGV
// disposition (for example AddressSanitizer's report), so a real crash
// stays a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim {

struct IoTrapFrame {
  // General registers at the instruction; the handler may change them.
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  // Only the status flags (CF PF AF ZF SF OF) and DF are written back.
  uint64_t rflags;
  uint64_t rip;  // address of the I/O instruction (not written back)
  uint16_t port;
  uint8_t width;  // 1, 2 or 4 bytes
  bool out;       // OUT (value holds what was written) or IN
  // OUT: the value in AL/AX/EAX. IN: the value the handler wants read
  // (preset to all ones, a floating bus); it is merged into RAX after the
  // handler's own register changes (AL and AX keep the upper bits of RAX,
  // EAX clears bits 32-63 as the instruction does).
  uint32_t value;
};

using IoHandler = std::function<void(IoTrapFrame&)>;

// A fault the trap did not answer, as the signal handler saw it.
struct TrapFault {
  int signal = 0;
  int code = 0;          // si_code
  uint64_t address = 0;  // si_addr
  uint64_t rip = 0, rsp = 0;
  uint64_t returnAddress = 0;  // the quadword at RSP (0 when unreadable)
  bool io = false;             // an I/O instruction while no handler was registered
  bool ioOut = false;
  uint16_t port = 0;
};
// Called inside the signal handler (async-signal-safe code only); it may
// leave through siglongjmp. When it returns, the fault goes on to the
// previous disposition.
using FaultHook = void (*)(const TrapFault& fault);
void SetFaultHook(FaultHook hook);
// Fills a TrapFault from a signal's information and context (RIP, RSP and
// the return address at RSP, read without faulting).
TrapFault DescribeFault(int sig, const void* info, const void* context);
// Called inside the signal handler once a trapped instruction has been
// answered and its registers written back, with nothing of the handler left
// on the stack; it may leave through siglongjmp (the run guard ends a run
// there when the virtual platform lost its power), else the image goes on.
using AfterIoHook = void (*)();
void SetAfterIoHook(AfterIoHook hook);
// Runs the trap's handler on the alternate signal stack (set with
// sigaltstack) or on the faulting stack (the default).
void SetIoTrapOnAltStack(bool onAltStack);

// Installs the SIGSEGV handler once per process; later calls do nothing.
void InstallIoTrap();
// Sets the handler for every trapped instruction; an empty one clears it.
void SetIoHandler(IoHandler handler);
bool HasIoHandler();

// Registers a handler for a scope and restores the previous one after.
class ScopedIoHandler {
 public:
  explicit ScopedIoHandler(IoHandler handler);
  ~ScopedIoHandler();
  ScopedIoHandler(const ScopedIoHandler&) = delete;
  ScopedIoHandler& operator=(const ScopedIoHandler&) = delete;

 private:
  IoHandler previous_;
};

// The decoder the trap uses: an optional 0x66 prefix and an optional REX
// prefix, then IN/OUT with an immediate port (E4-E7) or DX (EC-EF).
struct IoInstruction {
  bool valid = false;
  uint8_t length = 0;  // bytes to step over
  uint8_t width = 0;   // 1, 2 or 4
  bool out = false;
  bool immediatePort = false;
  uint8_t port = 0;  // the immediate, when immediatePort
};
IoInstruction DecodeIoInstruction(const uint8_t* bytes, size_t available);

}  // namespace sim
