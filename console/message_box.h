// Console screens longer than the print buffer: the framed boxes of the
// power check and the OEM prompts (80-column rows in white on red).
#pragma once

#include "uefi.h"

// Attributes of a box and of the text after it.
constexpr UINTN kBoxAttribute = 0x4F;       // white on red
constexpr UINTN kAfterBoxAttribute = 0x0F;  // white on black

// Characters PrintLongText formats at most, and the pieces it prints them
// in (the print buffer of a UEFI toolkit holds 320 characters).
constexpr UINTN kLongTextMaxChars = 4095;
constexpr UINTN kLongTextPieceChars = 300;

// Prints Box (a format that may take Bound with %d) in attribute 0x4F, then
// returns to 0x0F and ends the line. Waits for nothing.
void ShowPowerMessageBox(const CHAR16* Box, UINT8 Bound);
// Formats into a pool buffer of up to 4095 characters (longer text is cut)
// and prints it in pieces of at most 300 characters. Without pool nothing
// is printed and the loss is logged.
void PrintLongText(const CHAR16* Format, ...);
