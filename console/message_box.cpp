// Long texts and framed boxes on the console; see the header.
#include "console/message_box.h"

#include <stdarg.h>

#include "base/pool.h"
#include "console/format.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"

void SetConsoleAttribute(UINTN Attribute) {
  if (gST == nullptr || gST->ConOut == nullptr || gST->ConOut->SetAttribute == nullptr) return;
  gST->ConOut->SetAttribute(gST->ConOut, Attribute);
}

void PrintLongText(const CHAR16* Format, ...) {
  constexpr UINTN kBufferChars = kLongTextMaxChars + 1;
  auto* text = static_cast<CHAR16*>(
      AllocateZeroedPool(gBS, EfiBootServicesData, kBufferChars * sizeof(CHAR16)));
  if (text == nullptr) {
    LogMessage(4, WSTR("PrintLongText (Allocate memory fail)\r\n"));
    return;
  }
  va_list args;
  va_start(args, Format);
  // length counts the characters stored after any cut, so the loop below stays inside text.
  const UINTN length = VFormatW(text, kBufferChars, Format, args);
  va_end(args);

  CHAR16 piece[kLongTextPieceChars + 1];
  // 700 characters go out as 300, 300 and 100; empty text prints nothing.
  for (UINTN start = 0; start < length; start += kLongTextPieceChars) {
    const UINTN count = length - start < kLongTextPieceChars ? length - start : kLongTextPieceChars;
    for (UINTN i = 0; i < count; ++i) piece[i] = text[start + i];
    piece[count] = 0;
    // The %s keeps a '%' in the finished text from being read as a directive; Print remembers its
    // last character, so a CR LF split between two pieces stays one line end.
    Print(WSTR("%s"), piece);
  }
  FreePoolIfSet(gBS, text);
}

void ShowPowerMessageBox(const CHAR16* Box, UINT8 Bound) {
  SetConsoleAttribute(kBoxAttribute);
  // Widened to int, which %d reads; a Box without %d ignores it.
  PrintLongText(Box, static_cast<int>(Bound));
  SetConsoleAttribute(kAfterBoxAttribute);
  Print(WSTR("\r\n"));
}
