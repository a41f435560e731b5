// What FlashShell shows of its own in the shell's scrolling console: the
// tool header (slot 14, laid out as the launcher lays out its header) and
// the flash progress, one line rewritten in place.
#pragma once

#include "flash_core_protocol.h"
#include "uefi.h"

VOID ShowShellHeader(FLASH_CORE_PROTOCOL* Core);

// The progress callback handed to the core: "Update Progress: N%" on the
// current line, printed again only when the percentage changes; values
// above 100 are shown as 100, and kProgressCompleted ends the line with
// "Completed" (ShowShellProgressDone).
VOID EFIAPI ShowShellProgress(UINTN Percent);

// Ends the progress line with "Completed" once the flash succeeded; once a
// run (after ResetShellProgress).
VOID ShowShellProgressDone(VOID);

// Back to the state of a fresh start: no percentage shown yet.
VOID ResetShellProgress(VOID);
