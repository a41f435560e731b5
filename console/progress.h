// The front-end's progress callback (set through protocol slot 3) and the
// one call through which the flash engine and the update flows report
// progress to it.
#pragma once

#include "flash_core_protocol.h"
#include "uefi.h"

// The callback in force; NULL when none is set (the state at load).
extern FLASH_PROGRESS_CALLBACK m_pfnProgress;

// Calls the progress callback with Percent (above 100 counts as 100);
// nothing when none is set.
void ReportProgress(UINTN Percent);

// Tells the callback that the update is complete (kProgressCompleted).
void ReportCompleted();

// Back to the state of a freshly loaded driver (no callback).
void ResetProgressState();
