// Port I/O in the test bed. In user mode an IN or OUT instruction faults
// (general protection, delivered as SIGSEGV); the trap decodes the faulting
// instruction, hands the register file to the handler a test (or the
// virtual firmware) registered, writes the handler's registers back and
// continues after the instruction. That is how one OUT to the SMI command
// port becomes a call into a host-side firmware.
//
// Any other fault, or an I/O instruction while no handler is registered,
// goes to the previous SIGSEGV disposition (for example AddressSanitizer's
// report), so a real crash stays a crash.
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
