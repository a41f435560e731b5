// Console screens longer than the print buffer: the framed boxes of the
// power check and the OEM prompts (80-column rows in white on red).
#pragma once

#include "uefi.h"

// Prints Box (a format taking Bound) in attribute 0x4F, then returns to
// 0x0F and ends the line.
void ShowPowerMessageBox(const CHAR16* Box, UINT8 Bound);
// Formats into a buffer of up to 4095 characters and prints it in pieces
// that fit the print buffer.
void PrintLongText(const CHAR16* Format, ...);
