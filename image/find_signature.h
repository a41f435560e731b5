// First-occurrence byte-pattern search, used for every signature the core
// looks for in a buffer (container tags, package signatures, INI section
// headers, markers, the BVDT).
#pragma once

#include "uefi.h"

// Searches the DataLength bytes at Data for the PatternLength bytes at
// Pattern, trying every start position in ascending order. TRUE and the
// position of the first match in *Offset (when Offset is given), or FALSE
// and 0xFFFFFFFF in *Offset. A pattern of length 0 matches at position 0.
// A NULL Data or Pattern with a non-zero length finds nothing.
BOOLEAN FindSignature(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                      UINT32 PatternLength, UINT32* Offset);

// The same, and in addition the pattern length in *Length (when given):
// PatternLength on a match, 0 otherwise.
BOOLEAN FindSignatureEx(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                        UINT32 PatternLength, UINT32* Offset, UINT32* Length);
