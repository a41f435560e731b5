// Hexadecimal digits of wide text.
#pragma once

#include "uefi.h"

// The value (0 to 15) of a hexadecimal digit in either case into *Value;
// FALSE, *Value untouched, for any other character.
BOOLEAN HexDigitValue(CHAR16 Character, UINT32* Value);

// The Length characters at Text as a 32-bit number: 1 to 8 hexadecimal
// digits in either case and nothing else (no prefix, no blanks, no sign).
// FALSE, *Value untouched, for anything else.
BOOLEAN ReadHex32(const CHAR16* Text, UINTN Length, UINT32* Value);
