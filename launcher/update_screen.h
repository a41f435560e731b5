// The launcher's screen on the 80 x 25 text console: the warning banner,
// the centred tool header and the progress bar that the core drives through
// its progress callback.
#pragma once

#include "flash_core_protocol.h"
#include "uefi.h"

// Text attributes of the screen.
constexpr UINTN kAttributeBanner = 0x4F;     // white on red
constexpr UINTN kAttributeBarEmpty = 0x1F;   // white on blue
constexpr UINTN kAttributeBarFilled = 0x7F;  // white on light grey
constexpr UINTN kAttributeNormal = 0x0F;     // white on black
constexpr UINTN kBannerEndRow = 6;           // the cursor's row after the banner
constexpr UINTN kProgressRow = 21;
constexpr UINTN kProgressBarCells = 76;  // columns 0 to 75
constexpr UINTN kProgressPercentColumn = 76;

// Clears the screen and shows Text (rows of 80 characters, each ending in
// LF, as the core lays them out) between two red bars; then the cursor goes
// to column 0 of row 6 and the attribute back to normal. NULL shows the
// bars alone.
VOID ShowWarningBanner(const CHAR16* Text);

// Reads the title, version and build strings from the core (slot 16) and
// shows them with PrintCenteredHeader.
VOID ShowFlashHeader(FLASH_CORE_PROTOCOL* Core);

// Two blank lines, Title centred on the screen, then Version (followed by
// Build when WithBuild) centred in the right half (columns 40 to 79), then
// two blank lines. NULL strings count as empty.
VOID PrintCenteredHeader(const CHAR16* Title, const CHAR16* Version, const CHAR16* Build,
                         BOOLEAN WithBuild);

// The progress callback handed to the core: the bar on row 21 with
// Percent * 75 / 100 + 1 filled cells and the percentage from column 76.
// 0 first draws the empty bar; values above 100 are shown as 100.
VOID EFIAPI ShowProgress(UINTN Percent);

// Count spaces in the current attribute.
VOID PrintSpaces(UINTN Count);

// Shows Text as it stands, except that a line feed not preceded by a
// carriage return also returns the cursor to column 0, so that each line of
// the text starts in the first column.
VOID PrintLines(const CHAR16* Text);
