// Console output: the text is formatted into a bounded buffer on the stack
// and handed to ConOut. Longer text is cut. As with the toolkit's console
// print, a line feed that no carriage return precedes is written as CR LF,
// so texts that end their lines with "\n" start the next line in column 0.
#include "console/print.h"

#include <stdarg.h>

#include "console/format.h"
#include "console/efi_globals.h"

namespace {

// Characters of one Print call, terminator included. Callers that show
// longer text split it into pieces themselves.
constexpr UINTN kPrintBufferSize = 2048;
// Characters handed to OutputString at a time while line feeds are expanded.
constexpr UINTN kChunkSize = 256;

// The last character Print wrote and the console it went to, so that a CR
// at the end of one call and an LF at the start of the next still count as
// one line end.
CHAR16 m_wcLastPrinted = 0;
EFI_SIMPLE_TEXT_OUT_PROTOCOL* m_pLastConOut = nullptr;

void OutputExpanded(const CHAR16* Text, UINTN Count) {
  if (m_pLastConOut != gST->ConOut) m_wcLastPrinted = 0;
  m_pLastConOut = gST->ConOut;
  CHAR16 Chunk[kChunkSize + 1];
  UINTN Used = 0;
  auto Flush = [&]() {
    if (Used == 0) return;
    Chunk[Used] = 0;
    gST->ConOut->OutputString(gST->ConOut, Chunk);
    Used = 0;
  };
  for (UINTN I = 0; I < Count; ++I) {
    const CHAR16 Previous = I == 0 ? m_wcLastPrinted : Text[I - 1];
    if (Text[I] == u'\n' && Previous != u'\r') {
      if (Used + 2 > kChunkSize) Flush();
      Chunk[Used++] = u'\r';
    } else if (Used + 1 > kChunkSize) {
      Flush();
    }
    Chunk[Used++] = Text[I];
  }
  Flush();
  m_wcLastPrinted = Text[Count - 1];
}

}  // namespace

UINTN Print(const CHAR16* Format, ...) {
  if (gST == nullptr || gST->ConOut == nullptr || gST->ConOut->OutputString == nullptr) return 0;
  CHAR16 Text[kPrintBufferSize];
  va_list Args;
  va_start(Args, Format);
  UINTN Count = VFormatW(Text, kPrintBufferSize, Format, Args);
  va_end(Args);
  if (Count == 0) return 0;
  OutputExpanded(Text, Count);
  return Count;
}

void ResetPrintState() {
  m_wcLastPrinted = 0;
  m_pLastConOut = nullptr;
}
