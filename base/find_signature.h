// First-occurrence byte-pattern search, used for every signature looked for
// in a buffer (container tags, package signatures, INI section headers,
// markers, the BVDT, the launcher's BIOS tag).
#pragma once

#include "uefi.h"

// Searches the DataLength bytes at Data for the PatternLength bytes at
// Pattern; the answer is that of trying every start position in ascending
// order. TRUE and the position of the first match in *Offset (when Offset
// is given), or FALSE and 0xFFFFFFFF in *Offset. A pattern of length 0
// matches at position 0. A NULL Data or Pattern with a non-zero length
// finds nothing. Never reads outside the two buffers.
BOOLEAN FindSignature(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                      UINT32 PatternLength, UINT32* Offset);

// The same, and in addition the pattern length in *Length (when given):
// PatternLength on a match, 0 otherwise.
BOOLEAN FindSignatureEx(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                        UINT32 PatternLength, UINT32* Offset, UINT32* Length);

// Which start positions a search tries: every one from 0 up to
// DataLength - PatternLength, or all of them but that last one.
enum SIGNATURE_STARTS { SignatureAllStarts, SignatureSkipLastStart };

// FindSignature with the start positions chosen by Starts.
BOOLEAN FindSignatureIn(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                        UINT32 PatternLength, SIGNATURE_STARTS Starts, UINT32* Offset);
