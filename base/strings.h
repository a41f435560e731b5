// Length, compare and copy of NUL-terminated 8-bit (CHAR8) and 16-bit
// (CHAR16) strings. A NULL string reads as the empty string.
#pragma once

#include "uefi.h"

// Characters before the terminator.
UINTN StringLength(const CHAR8* Text);
UINTN StringLength(const CHAR16* Text);

// The same, reading at most Limit characters: Limit when no terminator
// lies among them, so a text in a fixed window need not be terminated.
UINTN StringLengthBounded(const CHAR8* Text, UINTN Limit);
UINTN StringLengthBounded(const CHAR16* Text, UINTN Limit);

// Negative, 0 or positive as A sorts before, equal to or after B, by the
// characters' values; the Bounded form looks at most at Limit characters.
INTN StringCompare(const CHAR8* A, const CHAR8* B);
INTN StringCompare(const CHAR16* A, const CHAR16* B);
INTN StringCompareBounded(const CHAR8* A, const CHAR8* B, UINTN Limit);
INTN StringCompareBounded(const CHAR16* A, const CHAR16* B, UINTN Limit);

inline BOOLEAN StringEqual(const CHAR8* A, const CHAR8* B) {
  return StringCompare(A, B) == 0 ? TRUE : FALSE;
}
inline BOOLEAN StringEqual(const CHAR16* A, const CHAR16* B) {
  return StringCompare(A, B) == 0 ? TRUE : FALSE;
}

// Equal but for the case of the ASCII letters (as FAT compares file names).
BOOLEAN StringEqualIgnoringCase(const CHAR8* A, const CHAR8* B);
BOOLEAN StringEqualIgnoringCase(const CHAR16* A, const CHAR16* B);

// Text and its terminator into Out, which holds Capacity characters. TRUE
// when the whole text fits; otherwise FALSE and Out holds what fits of it,
// terminated (nothing is written when Capacity is 0).
BOOLEAN StringCopy(CHAR8* Out, UINTN Capacity, const CHAR8* Text);
BOOLEAN StringCopy(CHAR16* Out, UINTN Capacity, const CHAR16* Text);
