#include "sim/uefi/io_trap.h"

#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace sim {
namespace {

// The registered handler, held by shared ownership so that a trap takes a
// snapshot with a reference count instead of copying the function (the
// handler may replace itself while it runs). Leaked on purpose: a fault
// during static destruction must still find it.
std::shared_ptr<const IoHandler>& Handler() {
  static auto* handler = new std::shared_ptr<const IoHandler>();
  return *handler;
}

struct sigaction g_previous;
bool g_installed = false;
FaultHook g_faultHook = nullptr;
AfterIoHook g_afterIoHook = nullptr;

constexpr uint64_t kWritableFlags = 0x0CD5;  // CF PF AF ZF SF DF OF

// Copies the code bytes at rip without faulting when they are not readable.
// direct: when the call is not allowed, read the bytes directly (only for
// bytes known to be readable, such as an instruction the processor fetched).
__attribute__((no_sanitize_address)) size_t ReadCode(uint64_t rip, uint8_t* out, size_t n,
                                                     bool direct = true) {
  struct iovec local = {out, n};
  struct iovec remote = {reinterpret_cast<void*>(rip), n};
  const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got >= 0) return static_cast<size_t>(got);
  if (errno == EFAULT || !direct) return 0;
  // The call is not allowed here (a sandbox): a general-protection fault
  // comes from an instruction the processor fetched, so read it directly.
  const volatile uint8_t* code = reinterpret_cast<const volatile uint8_t*>(rip);
  for (size_t i = 0; i < n; ++i) out[i] = code[i];
  return n;
}

// The code bytes at rip of a fault the processor raised while executing
// the instruction there: the bytes on rip's own page were fetched, so they
// are read directly; only bytes that reach onto the next page go through
// ReadCode. An I/O instruction is at most 7 bytes, so this is rare.
__attribute__((no_sanitize_address)) size_t ReadFetchedCode(uint64_t rip, uint8_t* out, size_t n) {
  constexpr uint64_t kPage = 4096;
  if (kPage - (rip % kPage) < n) return ReadCode(rip, out, n);
  const volatile uint8_t* code = reinterpret_cast<const volatile uint8_t*>(rip);
  for (size_t i = 0; i < n; ++i) out[i] = code[i];
  return n;
}

void ChainToPrevious(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler != SIG_DFL &&
      g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // Default action: returning re-executes the instruction, which faults
  // again and now ends the process.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGSEGV, &dfl, nullptr);
}

void OnSegv(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* g = uc->uc_mcontext.gregs;
  // Port I/O in user mode is a general-protection fault (SI_KERNEL), not a
  // page fault.
  if (info != nullptr && info->si_code == SI_KERNEL && Handler()) {
    uint8_t code[16];
    const size_t n = ReadFetchedCode(static_cast<uint64_t>(g[REG_RIP]), code, sizeof code);
    const IoInstruction insn = DecodeIoInstruction(code, n);
    if (insn.valid) {
      IoTrapFrame f{};
      f.rax = g[REG_RAX];
      f.rbx = g[REG_RBX];
      f.rcx = g[REG_RCX];
      f.rdx = g[REG_RDX];
      f.rsi = g[REG_RSI];
      f.rdi = g[REG_RDI];
      f.rbp = g[REG_RBP];
      f.r8 = g[REG_R8];
      f.r9 = g[REG_R9];
      f.r10 = g[REG_R10];
      f.r11 = g[REG_R11];
      f.r12 = g[REG_R12];
      f.r13 = g[REG_R13];
      f.r14 = g[REG_R14];
      f.r15 = g[REG_R15];
      f.rflags = g[REG_EFL];
      f.rip = g[REG_RIP];
      f.port = insn.immediatePort ? insn.port : static_cast<uint16_t>(f.rdx);
      f.width = insn.width;
      f.out = insn.out;
      const uint32_t mask = insn.width == 4 ? 0xFFFFFFFFu : (1u << (8 * insn.width)) - 1;
      f.value = insn.out ? static_cast<uint32_t>(f.rax) & mask : mask;

      {
        const std::shared_ptr<const IoHandler> handler = Handler();  // it may replace itself
        (*handler)(f);
      }

      uint64_t rax = f.rax;
      if (!insn.out) {
        if (insn.width == 4) {
          rax = f.value;
        } else {
          rax = (rax & ~static_cast<uint64_t>(mask)) | (f.value & mask);
        }
      }
      g[REG_RAX] = static_cast<greg_t>(rax);
      g[REG_RBX] = static_cast<greg_t>(f.rbx);
      g[REG_RCX] = static_cast<greg_t>(f.rcx);
      g[REG_RDX] = static_cast<greg_t>(f.rdx);
      g[REG_RSI] = static_cast<greg_t>(f.rsi);
      g[REG_RDI] = static_cast<greg_t>(f.rdi);
      g[REG_RBP] = static_cast<greg_t>(f.rbp);
      g[REG_R8] = static_cast<greg_t>(f.r8);
      g[REG_R9] = static_cast<greg_t>(f.r9);
      g[REG_R10] = static_cast<greg_t>(f.r10);
      g[REG_R11] = static_cast<greg_t>(f.r11);
      g[REG_R12] = static_cast<greg_t>(f.r12);
      g[REG_R13] = static_cast<greg_t>(f.r13);
      g[REG_R14] = static_cast<greg_t>(f.r14);
      g[REG_R15] = static_cast<greg_t>(f.r15);
      const uint64_t flags = static_cast<uint64_t>(g[REG_EFL]);
      g[REG_EFL] = static_cast<greg_t>((flags & ~kWritableFlags) | (f.rflags & kWritableFlags));
      g[REG_RIP] += insn.length;
      errno = savedErrno;
      if (AfterIoHook after = g_afterIoHook) after();
      return;
    }
  }
  if (FaultHook hook = g_faultHook) {
    TrapFault fault = DescribeFault(sig, info, context);
    if (info != nullptr && info->si_code == SI_KERNEL) {
      uint8_t code[16];
      const size_t n = ReadCode(fault.rip, code, sizeof code);
      const IoInstruction insn = DecodeIoInstruction(code, n);
      if (insn.valid) {
        fault.io = true;
        fault.ioOut = insn.out;
        fault.port = insn.immediatePort ? insn.port : static_cast<uint16_t>(g[REG_RDX]);
      }
    }
    hook(fault);
  }
  errno = savedErrno;
  ChainToPrevious(sig, info, context);
}

void Install(bool onAltStack) {
  struct sigaction sa = {};
  sa.sa_sigaction = OnSegv;
  // SA_NODEFER: a fault inside a handler reaches the previous disposition
  // (a report) instead of killing the process silently.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | (onAltStack ? SA_ONSTACK : 0);
  sigemptyset(&sa.sa_mask);
  if (!g_installed) {
    if (sigaction(SIGSEGV, &sa, &g_previous) == 0) g_installed = true;
  } else {
    sigaction(SIGSEGV, &sa, nullptr);
  }
}

}  // namespace

IoInstruction DecodeIoInstruction(const uint8_t* bytes, size_t available) {
  IoInstruction insn;
  size_t i = 0;
  bool operandSize16 = false;
  while (i < available && i < 4 && bytes[i] == 0x66) {
    operandSize16 = true;
    ++i;
  }
  if (i < available && (bytes[i] & 0xF0) == 0x40) ++i;  // REX: no effect on IN/OUT
  if (i >= available) return insn;
  const uint8_t op = bytes[i++];
  const uint8_t wide = operandSize16 ? 2 : 4;
  switch (op) {
    case 0xE4:
      insn = {true, 0, 1, false, true, 0};
      break;
    case 0xE5:
      insn = {true, 0, wide, false, true, 0};
      break;
    case 0xE6:
      insn = {true, 0, 1, true, true, 0};
      break;
    case 0xE7:
      insn = {true, 0, wide, true, true, 0};
      break;
    case 0xEC:
      insn = {true, 0, 1, false, false, 0};
      break;
    case 0xED:
      insn = {true, 0, wide, false, false, 0};
      break;
    case 0xEE:
      insn = {true, 0, 1, true, false, 0};
      break;
    case 0xEF:
      insn = {true, 0, wide, true, false, 0};
      break;
    default:
      return IoInstruction{};
  }
  if (insn.immediatePort) {
    if (i >= available) return IoInstruction{};
    insn.port = bytes[i++];
  }
  insn.length = static_cast<uint8_t>(i);
  return insn;
}

void InstallIoTrap() {
  if (!g_installed) Install(false);
}

void SetIoTrapOnAltStack(bool onAltStack) {
  Install(onAltStack);
}

void SetFaultHook(FaultHook hook) {
  g_faultHook = hook;
}

void SetAfterIoHook(AfterIoHook hook) {
  g_afterIoHook = hook;
}

TrapFault DescribeFault(int sig, const void* info, const void* context) {
  TrapFault fault;
  fault.signal = sig;
  if (const auto* si = static_cast<const siginfo_t*>(info)) {
    fault.code = si->si_code;
    fault.address = reinterpret_cast<uint64_t>(si->si_addr);
  }
  if (const auto* uc = static_cast<const ucontext_t*>(context)) {
    const greg_t* g = uc->uc_mcontext.gregs;
    fault.rip = static_cast<uint64_t>(g[REG_RIP]);
    fault.rsp = static_cast<uint64_t>(g[REG_RSP]);
    uint8_t word[8];
    if (ReadCode(fault.rsp, word, sizeof word, false) == sizeof word) {
      for (int i = 7; i >= 0; --i) fault.returnAddress = fault.returnAddress << 8 | word[i];
    }
  }
  return fault;
}

void SetIoHandler(IoHandler handler) {
  if (handler) {
    Handler() = std::make_shared<const IoHandler>(std::move(handler));
  } else {
    Handler().reset();
  }
}

bool HasIoHandler() {
  return Handler() != nullptr;
}

ScopedIoHandler::ScopedIoHandler(IoHandler handler)
    : previous_(Handler() ? *Handler() : IoHandler()) {
  SetIoHandler(std::move(handler));
}

ScopedIoHandler::~ScopedIoHandler() {
  SetIoHandler(std::move(previous_));
}

}  // namespace sim
