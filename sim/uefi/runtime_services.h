// The runtime services table of the test bed.
#pragma once

#include "uefi.h"

namespace sim {

// Fills the table header and every service of rt. GetTime, SetTime,
// GetVariable, SetVariable, GetNextVariableName and ResetSystem work on
// TestBed::Current() (its clock, variables and reset record); the others
// report their use through TestBed::ReportError and return EFI_UNSUPPORTED.
//
// ResetSystem records the type and status in TestBed::reset() and returns
// EFI_SUCCESS, because a test bed cannot restart; a firmware never returns
// from it, so code after the call is code that never runs on a machine. A
// second reset is reported.
void FillRuntimeServices(EFI_RUNTIME_SERVICES& rt);

}  // namespace sim
