// Console output: the text is formatted into a bounded buffer on the stack
// and handed to ConOut in one OutputString call. Longer text is cut.
#include "console/print.h"

#include <stdarg.h>

#include "console/format.h"
#include "efi_globals.h"

namespace {

// Characters of one Print call, terminator included. Callers that show
// longer text split it into pieces themselves.
constexpr UINTN kPrintBufferSize = 2048;

}  // namespace

UINTN Print(const CHAR16* Format, ...) {
  if (gST == nullptr || gST->ConOut == nullptr || gST->ConOut->OutputString == nullptr) return 0;
  CHAR16 Text[kPrintBufferSize];
  va_list Args;
  va_start(Args, Format);
  UINTN Count = VFormatW(Text, kPrintBufferSize, Format, Args);
  va_end(Args);
  if (Count == 0) return 0;
  gST->ConOut->OutputString(gST->ConOut, Text);
  return Count;
}
