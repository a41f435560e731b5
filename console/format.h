// Bounded text formatting with the C meaning of each directive, for wide
// (CHAR16) and narrow (CHAR8) output. gnu-efi's own print engine differs
// from C (upper-case %x, no '-', %X padded to 8 digits), so every log and
// screen text of the system goes through this one.
//
// Directives: %s wide string, %a narrow string, %c character, %d %i %u %x %X
// (int; 'l' or 'll' for 64 bits), %p pointer, %r EFI_STATUS as text
// (gnu-efi's StatusToString), %%. Flags '-' (left align) and '0' (leading
// zeros), a width (digits or '*') and a precision for strings. A NULL string
// argument prints as "(null)". An unknown directive is copied as it stands.
#pragma once

#include <stdarg.h>

#include "uefi.h"

// Formats into Buffer of Capacity characters (terminator included). The
// output is cut to fit and always terminated when Capacity > 0. Returns the
// number of characters stored, without the terminator.
UINTN VFormatW(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, va_list Args);
UINTN FormatW(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, ...);

// The same with narrow output and format; wide arguments (%s, %c) are
// stored as the low byte of each character.
UINTN VFormatA(CHAR8* Buffer, UINTN Capacity, const CHAR8* Format, va_list Args);
UINTN FormatA(CHAR8* Buffer, UINTN Capacity, const CHAR8* Format, ...);
