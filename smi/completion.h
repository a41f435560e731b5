// The end of an update run (function 16h): the completion record and the
// final action the firmware carries out.
#pragma once

#include "smi/smi_transport.h"
#include "uefi.h"

// Actions (CL) and completion statuses.
constexpr UINT8 kCompletionActionNone = 0;
constexpr UINT8 kCompletionActionShutdown = 1;
constexpr UINT8 kCompletionActionReboot = 2;

// Abort 1 ends without the configured action (no action, CMOS kept);
// otherwise Shutdown, then Reboot, then the common-flash answer decide the
// action and ClearCMOS the flag. Always TRUE: a failing 16h changes nothing
// for the caller.
BOOLEAN FuncOlmic_16h(UINT8 Abort, UINT8 CompleteStatus);
// The call: TRUE on success, or when the firmware has no 16h (EFh).
BOOLEAN Olmic_16h(UINT8 ClearCmos, UINT8 Action, UINT8 CompleteStatus);
