// Bounded text formatting with the C meaning of each directive, for wide
// (CHAR16) and narrow (CHAR8) output. gnu-efi's own print engine differs
// from C (upper-case %x, no '-', %X padded to 8 digits), so every log and
// screen text of the system goes through this one.
//
// Directives: %s wide string, %a narrow string, %c character (a CHAR16
// passed as int), %d %i %u %x %X (int; 'h' or 'hh' narrow it as in C, 'l'
// or 'll' read 64 bits), %p pointer ("0x" and lower-case hex), %r
// EFI_STATUS as text (gnu-efi's StatusToString; a code it does not know is
// shown as its full value in upper-case hex, at least eight digits), %%.
// Flags '-' (left align), '0' (leading zeros, numbers only), '+' and ' '
// (sign of signed numbers); a width (digits or '*', a negative '*' width
// aligns left); a precision (digits or '*'): at most that many characters
// of a string, which are all that is read, or the least number of digits
// of a number. A NULL string argument prints as "(null)", a NULL format
// gives an empty text. An unknown or unfinished directive is copied as it
// stands and takes no argument.
#pragma once

#include <stdarg.h>

#include "uefi.h"

// Formats into Buffer of Capacity characters (terminator included). The
// output is cut to fit and always terminated when Capacity > 0; Capacity 0
// or a NULL Buffer writes nothing. Returns the number of characters
// stored, without the terminator.
UINTN VFormatW(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, va_list Args);
UINTN FormatW(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, ...);

// The same with narrow output and format; wide arguments (%s, %c) are
// stored as the low byte of each character.
UINTN VFormatA(CHAR8* Buffer, UINTN Capacity, const CHAR8* Format, va_list Args);
UINTN FormatA(CHAR8* Buffer, UINTN Capacity, const CHAR8* Format, ...);
