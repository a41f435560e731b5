#include "sim/uefi/run_guard.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "sim/uefi/clock.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"

namespace sim {
namespace {

constexpr int kFatalSignals[] = {SIGILL, SIGBUS, SIGFPE, SIGTRAP};
constexpr size_t kMaxArenas = 8;
// The alternate stack: the trap's handler, and with it the virtual firmware,
// runs there during a guarded run, under the sanitizers too.
constexpr size_t kAltStackSize = 4u << 20;
// A run whose limit has passed while host code runs gets this long to reach
// image code; then the process ends with a message.
constexpr uint64_t kHardStopNanoseconds = 10ull * 1000 * 1000 * 1000;

sigjmp_buf g_jump;
volatile sig_atomic_t g_armed = 0;
volatile sig_atomic_t g_keysOut = 0;
volatile sig_atomic_t g_pending = 0;        // RunEnd + 1 of a limit seen by the tick
uint64_t g_powerLostAt = 0;                 // the block write the power went at, 0: on
volatile sig_atomic_t g_firmwareReset = 0;  // the firmware reset or powered off the machine
TrapFault g_fault;
struct Range {
  uint64_t base, size;
};
Range g_arenas[kMaxArenas];
size_t g_arenaCount = 0;
const Clock* g_clock = nullptr;
uint64_t g_wallDeadline = 0;  // CLOCK_MONOTONIC nanoseconds
uint64_t g_virtualLimit = 0;
struct sigaction g_oldFatal[sizeof kFatalSignals / sizeof kFatalSignals[0]];
struct sigaction g_oldAlarm;

uint64_t MonotonicNanoseconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

bool InImage(uint64_t address) {
  for (size_t i = 0; i < g_arenaCount; ++i) {
    if (address >= g_arenas[i].base && address - g_arenas[i].base < g_arenas[i].size) return true;
  }
  return false;
}

// A fault of image code: the instruction lies in image memory, or a call
// from image code went to an address with no code (the return address is
// still at RSP).
bool ImageFault(const TrapFault& f) {
  return InImage(f.rip) || (f.address == f.rip && InImage(f.returnAddress));
}

[[noreturn]] void Leave(RunEnd end) {
  g_armed = 0;
  siglongjmp(g_jump, static_cast<int>(end) + 1);
}

void OnSegvFault(const TrapFault& fault) {
  if (g_armed && ImageFault(fault)) {
    g_fault = fault;
    Leave(RunEnd::kFault);
  }
}

// After every answered I/O instruction: a run whose platform lost its
// power ends here, before the image's next instruction.
void OnAfterIo() {
  if (g_armed && g_powerLostAt != 0) Leave(RunEnd::kPowerLost);
  if (g_armed && g_firmwareReset != 0) Leave(RunEnd::kReset);
}

void OnFatal(int sig, siginfo_t* info, void* context) {
  const TrapFault fault = DescribeFault(sig, info, context);
  if (g_armed && ImageFault(fault)) {
    g_fault = fault;
    Leave(RunEnd::kFault);
  }
  // Not image code: the previous disposition takes it, as without a guard.
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    if (kFatalSignals[i] == sig) sigaction(sig, &g_oldFatal[i], nullptr);
  }
  if (sig == SIGTRAP) raise(sig);  // a trap does not fault again on return
}

// The first limit that has passed, kReturned for none; the first one seen
// stays the reason.
RunEnd PendingEnd(uint64_t now) {
  if (g_pending == 0) {
    if (g_keysOut) {
      g_pending = static_cast<int>(RunEnd::kKeysExhausted) + 1;
    } else if (g_clock != nullptr && g_clock->NowMicroseconds() > g_virtualLimit) {
      g_pending = static_cast<int>(RunEnd::kVirtualTime) + 1;
    } else if (now >= g_wallDeadline) {
      g_pending = static_cast<int>(RunEnd::kWallClock) + 1;
    }
  }
  return g_pending == 0 ? RunEnd::kReturned : static_cast<RunEnd>(g_pending - 1);
}

void OnTick(int, siginfo_t*, void* context) {
  if (!g_armed) return;
  const uint64_t now = MonotonicNanoseconds();
  const RunEnd end = PendingEnd(now);
  if (end == RunEnd::kReturned) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (InImage(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]))) Leave(end);
  if (now >= g_wallDeadline && now - g_wallDeadline >= kHardStopNanoseconds) {
    static const char kMessage[] =
        "flashsim: the run passed its time limit and did not come back from the test bed's own "
        "code; stopped without writing the outputs\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(1);
  }
}

void SetTimer(uint64_t milliseconds) {
  struct itimerval t {};
  t.it_interval.tv_sec = static_cast<time_t>(milliseconds / 1000);
  t.it_interval.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
  t.it_value = t.it_interval;
  setitimer(ITIMER_REAL, &t, nullptr);
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

RunOutcome RunGuarded(TestBed& bed, const RunLimits& limits,
                      const std::function<EFI_STATUS()>& body) {
  g_arenaCount = 0;
  for (const Memory::Arena& a : bed.memory().Arenas()) {
    if (g_arenaCount < kMaxArenas) g_arenas[g_arenaCount++] = {a.base, a.size};
  }
  g_clock = &bed.clock();
  g_virtualLimit = bed.clock().NowMicroseconds() + limits.virtualMicroseconds;
  g_wallDeadline = MonotonicNanoseconds() + limits.wallMilliseconds * 1000000ull;
  g_keysOut = 0;
  g_pending = 0;
  g_powerLostAt = 0;
  g_firmwareReset = 0;

  void* altStack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  stack_t oldStack{};
  bool haveAltStack = false;
  if (altStack != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = kAltStackSize;
    haveAltStack = sigaltstack(&ss, &oldStack) == 0;
  }
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = OnFatal;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(kFatalSignals[i], &sa, &g_oldFatal[i]);
  }
  InstallIoTrap();
  SetIoTrapOnAltStack(true);
  SetFaultHook(OnSegvFault);
  SetAfterIoHook(OnAfterIo);
  struct sigaction tick {};
  tick.sa_sigaction = OnTick;
  tick.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&tick.sa_mask);
  sigaction(SIGALRM, &tick, &g_oldAlarm);
  bed.conIn().SetExhaustedHandler([](const std::string&) { g_keysOut = 1; });
  bed.SetResetHandler([] {
    if (g_armed) Leave(RunEnd::kReset);
  });
  SetTimer(limits.tickMilliseconds == 0 ? 10 : limits.tickMilliseconds);

  RunOutcome outcome;
  const int jumped = sigsetjmp(g_jump, 1);
  if (jumped == 0) {
    g_armed = 1;
    const EFI_STATUS status = body();
    g_armed = 0;
    outcome.status = status;
  } else {
    outcome.end = static_cast<RunEnd>(jumped - 1);
    outcome.status = EFI_ABORTED;
    if (outcome.end == RunEnd::kFault) outcome.fault = g_fault;
    if (outcome.end == RunEnd::kPowerLost) outcome.powerLostAtWrite = g_powerLostAt;
    bed.images().AbandonRunning();
  }

  SetTimer(0);
  sigaction(SIGALRM, &g_oldAlarm, nullptr);
  bed.SetResetHandler(nullptr);
  bed.conIn().SetExhaustedHandler(nullptr);
  SetAfterIoHook(nullptr);
  SetFaultHook(nullptr);
  SetIoTrapOnAltStack(false);
  for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
    sigaction(kFatalSignals[i], &g_oldFatal[i], nullptr);
  if (haveAltStack) sigaltstack(&oldStack, nullptr);
  if (altStack != MAP_FAILED) munmap(altStack, kAltStackSize);
  g_clock = nullptr;
  return outcome;
}

bool GuardFirmwareReset() {
  if (!g_armed) return false;
  g_firmwareReset = 1;
  g_pending = static_cast<int>(RunEnd::kReset) + 1;
  return true;
}

bool GuardPowerLost(uint64_t blockWrite) {
  if (!g_armed) return false;
  g_powerLostAt = blockWrite;
  // Also the reason for a tick or checkpoint that comes first.
  g_pending = static_cast<int>(RunEnd::kPowerLost) + 1;
  return true;
}

void RestartGuardInForkedChild(const RunLimits& limits) {
  if (!g_armed) return;
  g_wallDeadline = MonotonicNanoseconds() + limits.wallMilliseconds * 1000000ull;
  SetTimer(limits.tickMilliseconds == 0 ? 10 : limits.tickMilliseconds);
}

void GuardCheckpoint() {
  if (!g_armed) return;
  const RunEnd end = PendingEnd(MonotonicNanoseconds());
  if (end != RunEnd::kReturned) Leave(end);
}

std::string FaultKind(const TrapFault& f) {
  if (f.io)
    return std::string(f.ioOut ? "OUT" : "IN") + " to port " + Hex(f.port) +
           " with no platform answering";
  switch (f.signal) {
    case SIGILL:
      return "invalid instruction";
    case SIGFPE:
      return "arithmetic fault (division by zero or overflow)";
    case SIGTRAP:
      return "breakpoint instruction";
    case SIGBUS:
      return "bus error at " + Hex(f.address);
    case SIGSEGV:
      break;
    default:
      return "signal " + std::to_string(f.signal);
  }
  if (f.code == SI_KERNEL)
    return "general-protection fault (a non-canonical address or a privileged instruction)";
  // A fault within 64 KiB below or a page above the stack pointer: the stack
  // ran into its guard.
  if (f.address + 0x10000 >= f.rsp && f.address <= f.rsp + 0x1000) return "stack overflow";
  if (f.address == f.rip) return "jump to " + Hex(f.address) + ", where there is no code";
  return std::string("wild pointer: access to ") + Hex(f.address) +
         (f.code == SEGV_ACCERR ? " (memory that is not accessible)" : " (no memory there)");
}

std::string RunEndText(RunEnd end) {
  switch (end) {
    case RunEnd::kReturned:
      return "the image returned";
    case RunEnd::kFault:
      return "the image faulted";
    case RunEnd::kWallClock:
      return "the run passed its wall-clock limit";
    case RunEnd::kVirtualTime:
      return "the run passed its virtual-time limit";
    case RunEnd::kKeysExhausted:
      return "the image waited for a key after the key script had run out";
    case RunEnd::kReset:
      return "the image reset the system";
    case RunEnd::kPowerLost:
      return "power lost during a block write";
  }
  return "?";
}

}  // namespace sim
