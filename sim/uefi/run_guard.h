// Runs an image in the test bed so that the run always ends with an
// outcome, never with a hang or a bare signal:
// - a fault inside image code (SIGSEGV other than a trapped I/O
//   instruction, SIGILL, SIGBUS, SIGFPE, SIGTRAP; an I/O instruction while
//   no platform answers; a stack overflow, handled on an alternate stack)
//   ends the run with the fault and where it happened;
// - a wall-clock and a virtual-time limit end a run that does not return;
// - a key script that runs out ends the run at the next poll of image code;
// - ResetSystem ends the run there, as a machine does not come back;
// - a power cut of the virtual platform ends the run right after the
//   firmware call in which it happened: no more image code runs.
// A run is left through siglongjmp only while image code runs, or on entry
// to the services an image calls in a loop (Stall, ReadKeyStroke) and from
// ResetSystem, whose frames hold nothing to clean up then; so no host frame
// with state is cut short. Faults in host code go on to the previous
// disposition (AddressSanitizer's report), as outside a guarded run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/uefi/io_trap.h"
#include "uefi.h"

namespace sim {

class TestBed;

enum class RunEnd {
  kReturned,       // the body returned; status holds its result
  kFault,          // image code faulted; fault says how and where
  kWallClock,      // the wall-clock limit passed
  kVirtualTime,    // the virtual clock passed its limit
  kKeysExhausted,  // the image waited for a key past the end of the script
  kReset,          // ResetSystem was called (TestBed::reset() has its type)
  kPowerLost,      // the platform's power went during a block write
};

struct RunLimits {
  uint64_t wallMilliseconds = 300000;
  uint64_t virtualMicroseconds = 3600ull * 1000 * 1000;
  // How often the limits are checked.
  uint64_t tickMilliseconds = 10;
};

struct RunOutcome {
  RunEnd end = RunEnd::kReturned;
  EFI_STATUS status = EFI_SUCCESS;
  TrapFault fault;
  uint64_t powerLostAtWrite = 0;  // kPowerLost: the block write the power went at
};

// Runs body (which starts an image of bed) under the guard. One guarded run
// at a time; the body must keep no state with a destructor on its own
// stack, as a jump skips its frames.
RunOutcome RunGuarded(TestBed& bed, const RunLimits& limits,
                      const std::function<EFI_STATUS()>& body);

// In a process forked from inside a guarded run (timers are not inherited):
// starts the wall-clock limit anew from now and the tick that checks it.
void RestartGuardInForkedChild(const RunLimits& limits);

// Called on entry to Stall and ReadKeyStroke, before they hold any state:
// ends a guarded run whose limit has passed or whose key script ran out.
// Outside a guarded run it does nothing.
void GuardCheckpoint();

// Called by the virtual platform when its power goes at block write
// `blockWrite`: a guarded run ends once the trapped instruction has been
// answered. Returns false outside a guarded run, where nothing can stop
// the image.
bool GuardPowerLost(uint64_t blockWrite);

// Called by the virtual platform when its firmware resets or powers off the
// machine (the completion's action): a guarded run ends as at a reset once
// the trapped instruction has been answered. Returns false outside a
// guarded run.
bool GuardFirmwareReset();

// What a fault was, in words: "invalid instruction", "stack overflow",
// "wild pointer: write or read of 0x...", "OUT to port 0xB2 with no platform
// answering", ...
std::string FaultKind(const TrapFault& fault);

// One line naming an outcome other than kReturned.
std::string RunEndText(RunEnd end);

}  // namespace sim
