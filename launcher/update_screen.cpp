#include "launcher/update_screen.h"

#include "base/strings.h"
#include "console/print.h"
#include "console/efi_globals.h"

namespace {

// Characters handed to one Print call; Print itself takes at most 2047.
constexpr UINTN kPrintChunk = 1024;

EFI_SIMPLE_TEXT_OUT_PROTOCOL* ConOut() {
  return gST != nullptr ? gST->ConOut : nullptr;
}

VOID SetAttribute(UINTN Attribute) {
  if (EFI_SIMPLE_TEXT_OUT_PROTOCOL* Out = ConOut()) Out->SetAttribute(Out, Attribute);
}

VOID SetCursor(UINTN Column, UINTN Row) {
  if (EFI_SIMPLE_TEXT_OUT_PROTOCOL* Out = ConOut()) Out->SetCursorPosition(Out, Column, Row);
}

// Length characters of Text, as they stand (never as a format).
VOID PrintSegment(const CHAR16* Text, UINTN Length) {
  while (Length > 0) {
    const UINTN Part = Length < kPrintChunk ? Length : kPrintChunk;
    Print(WSTR("%.*s"), (int)Part, Text);
    Text += Part;
    Length -= Part;
  }
}

// Indent of a centred text: the signed half (rounding toward zero) of the
// room left; none when it is not positive.
UINTN Indent(INTN Room, INTN Base) {
  const INTN Spaces = Room / 2 + Base;
  return Spaces > 0 ? (UINTN)Spaces : 0;
}

}  // namespace

VOID PrintSpaces(UINTN Count) {
  while (Count > 0) {
    const UINTN Part = Count < kPrintChunk ? Count : kPrintChunk;
    Print(WSTR("%*s"), (int)Part, WSTR(""));
    Count -= Part;
  }
}

VOID PrintLines(const CHAR16* Text) {
  if (Text == nullptr) return;
  const CHAR16* Start = Text;
  for (const CHAR16* p = Text;; ++p) {
    if (*p != 0 && *p != u'\n') continue;
    PrintSegment(Start, (UINTN)(p - Start));
    if (*p == 0) return;
    Print(p > Start && p[-1] == u'\r' ? WSTR("\n") : WSTR("\r\n"));
    Start = p + 1;
  }
}

VOID ShowWarningBanner(const CHAR16* Text) {
  if (EFI_SIMPLE_TEXT_OUT_PROTOCOL* Out = ConOut()) Out->ClearScreen(Out);
  SetAttribute(kAttributeBanner);
  PrintSpaces(79);
  Print(WSTR("\r\n"));
  // The text comes from the settings: it is shown, never used as a format.
  PrintLines(Text);
  PrintSpaces(79);
  Print(WSTR("\r\n"));
  SetCursor(0, kBannerEndRow);
  SetAttribute(kAttributeNormal);
}

VOID PrintCenteredHeader(const CHAR16* Title, const CHAR16* Version, const CHAR16* Build,
                         BOOLEAN WithBuild) {
  Print(WSTR("\r\n\r\n"));
  const UINTN TitleLength = StringLength(Title);
  PrintSpaces(Indent(79 - (INTN)TitleLength, 0));
  PrintSegment(Title, TitleLength);
  Print(WSTR("\r\n"));

  const UINTN VersionLength = StringLength(Version);
  const UINTN BuildLength = WithBuild ? StringLength(Build) : 0;
  PrintSpaces(Indent(39 - (INTN)(VersionLength + BuildLength), 40));
  PrintSegment(Version, VersionLength);
  PrintSegment(Build, BuildLength);
  Print(WSTR("\r\n\r\n"));
}

VOID ShowFlashHeader(FLASH_CORE_PROTOCOL* Core) {
  CHAR16 Title[80] = {};
  CHAR16 Version[40] = {};
  CHAR16 Build[10] = {};
  if (Core != nullptr && Core->GetEfiToolHeader != nullptr) {
    Core->GetEfiToolHeader(Title, Version, Build);
  }
  // Whatever the core wrote, each buffer ends inside itself.
  Title[79] = 0;
  Version[39] = 0;
  Build[9] = 0;
  PrintCenteredHeader(Title, Version, Build, TRUE);
}

VOID EFIAPI ShowProgress(UINTN Percent) {
  // More than 100 % would run the bar into the percentage and the next row.
  if (Percent > 100) Percent = 100;
  if (EFI_SIMPLE_TEXT_OUT_PROTOCOL* Out = ConOut()) Out->EnableCursor(Out, FALSE);
  if (Percent == 0) {
    SetCursor(0, kProgressRow);
    SetAttribute(kAttributeBarEmpty);
    PrintSpaces(kProgressBarCells);
  }
  SetCursor(0, kProgressRow);
  SetAttribute(kAttributeBarFilled);
  PrintSpaces(Percent * (kProgressBarCells - 1) / 100 + 1);
  SetAttribute(kAttributeNormal);
  SetCursor(kProgressPercentColumn, kProgressRow);
  Print(WSTR("%3d%%\r"), (int)Percent);
}
