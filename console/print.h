// Console output for what the user must read: formats with FormatW and
// writes the text through the system table's ConOut in one OutputString
// call. One call shows at most 2047 characters; longer text is cut.
#pragma once

#include "uefi.h"

// Returns the number of characters written; nothing is written (0) when
// there is no console.
UINTN Print(const CHAR16* Format, ...);

// Back to the state of a freshly loaded image: no character printed yet.
void ResetPrintState();
