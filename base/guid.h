// GUID comparison.
#pragma once

#include "uefi.h"

// TRUE when the two GUIDs hold the same 16 bytes; a NULL one equals none.
BOOLEAN GuidEqual(const EFI_GUID* A, const EFI_GUID* B);
