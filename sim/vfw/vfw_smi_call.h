// Raising an SMI from host code the way the core's entry routines do: load
// the registers, execute `out %al, %dx`, read the registers back. On the
// host the OUT faults and the I/O trap hands it to the installed handler
// (the virtual platform's firmware).
#pragma once

#include <cstdint>

namespace sim::vfw {

struct SmiRegisters {
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0;
};

// One OUT with exactly these registers; returns them as the instruction
// left them.
SmiRegisters ExecuteSmiOut(const SmiRegisters& in);

// Registers for a call: EBX the interface signature, AH the function, AL the
// command value, DX the port; RCX, RSI and RDI as given.
SmiRegisters SmiCall(uint16_t port, uint8_t command, uint8_t function, uint64_t rcx = 0,
                     uint64_t rsi = 0, uint64_t rdi = 0);

}  // namespace sim::vfw
