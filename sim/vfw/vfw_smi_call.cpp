#include "sim/vfw/vfw_smi_call.h"

#include "build_settings.h"

namespace sim::vfw {

__attribute__((noinline)) SmiRegisters ExecuteSmiOut(const SmiRegisters& in) {
  SmiRegisters r = in;
  __asm__ volatile("outb %%al, %%dx"
                   : "+a"(r.rax), "+b"(r.rbx), "+c"(r.rcx), "+d"(r.rdx), "+S"(r.rsi), "+D"(r.rdi)
                   :
                   : "memory");
  return r;
}

SmiRegisters SmiCall(uint16_t port, uint8_t command, uint8_t function, uint64_t rcx, uint64_t rsi,
                     uint64_t rdi) {
  SmiRegisters in;
  in.rax = (uint64_t{function} << 8) | command;
  in.rbx = kOlmicSignature;
  in.rcx = rcx;
  in.rdx = port;
  in.rsi = rsi;
  in.rdi = rdi;
  return ExecuteSmiOut(in);
}

}  // namespace sim::vfw
