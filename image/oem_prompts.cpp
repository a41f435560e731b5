// The Orla options and prompts; see the header.
#include "image/oem_prompts.h"

#include <stddef.h>

#include "base/bytes.h"
#include "console/format.h"
#include "console/log.h"
#include "console/message_box.h"
#include "console/print.h"
#include "console/wait_key.h"
#include "image/bvdt.h"
#include "smi/interface_status.h"

namespace {

// The three options stay set until ResetOemPromptsState clears them. This one is only handed out
// by IsForceit_Orla; neither decision below reads it.
BOOLEAN m_bForceitOrla = FALSE;
BOOLEAN m_bForcetypeOrla = FALSE;
BOOLEAN m_bNopauseOrla = FALSE;

// The rows of the mismatch box that hold no text: 80 characters each,
// without line breaks (the 80-column console wraps them).
constexpr char16_t kMismatchTopRow[] =
    u"#===================================== ERROR ==================================#";
constexpr char16_t kMismatchEmptyRow[] =
    u"#                                                                              #";
constexpr char16_t kMismatchNotPerformedRow[] =
    u"# Rom update not performed.                                                    #";
constexpr char16_t kMismatchPressKeyRow[] =
    u"# press any key to exit.                                                       #";
constexpr char16_t kMismatchBottomRow[] =
    u"#==============================================================================#";
// 80 characters and the terminator. The rows are printed without line breaks, so one of another
// length would shift each row after it.
static_assert(sizeof(kMismatchTopRow) == 81 * sizeof(char16_t) &&
              sizeof(kMismatchEmptyRow) == 81 * sizeof(char16_t) &&
              sizeof(kMismatchNotPerformedRow) == 81 * sizeof(char16_t) &&
              sizeof(kMismatchPressKeyRow) == 81 * sizeof(char16_t) &&
              sizeof(kMismatchBottomRow) == 81 * sizeof(char16_t));

// A text row of the box: "# ", the text right-aligned in 76 columns, " #".
// The precision keeps a row at 80 columns whatever the text's length.
#define MISMATCH_TEXT_ROW "# %76.76s #"

// A box text: a 256-byte buffer, at most 127 characters.
constexpr UINTN kBoxTextChars = 128;

// The identity record's texts are CHAR16 at odd offsets of a packed
// record: an aligned, terminated copy.
constexpr UINTN kIdentityTextChars = 256;
static_assert(sizeof(PLATFORM_IDENTITY::ModelName) == kIdentityTextChars * sizeof(CHAR16));
static_assert(sizeof(PLATFORM_IDENTITY::ModelVersion) == kIdentityTextChars * sizeof(CHAR16));

// Out is an array reference, so sizeof(Out) is the full 512 bytes and not the size of a pointer. A
// text that fills all 256 characters loses its last one to the terminator.
void CopyIdentityText(CHAR16 (&Out)[kIdentityTextChars], const VOID* Field) {
  CopyBytes(Out, Field, sizeof(Out));
  Out[kIdentityTextChars - 1] = 0;
}

// The user declined: says so, waits for a key and refuses.
BOOLEAN CancelledByUser() {
  Print(WSTR("ERROR: BIOS update cancelled by user\r\nPress any key to exit\r\n\n"));
  WaitForAnyKey();
  Print(WSTR("ROM update not performed\r\n\n"));
  return FALSE;
}

}  // namespace

void SetForceit_Orla() {
  m_bForceitOrla = TRUE;
  LogMessage(4, WSTR("Orla -forceit enable\r\n"));
}

BOOLEAN IsForceit_Orla() {
  return m_bForceitOrla;
}

void SetForcetype_Orla() {
  m_bForcetypeOrla = TRUE;
  LogMessage(4, WSTR("Orla -forcetype enable\r\n"));
}

void SetNopause_Orla() {
  m_bNopauseOrla = TRUE;
  LogMessage(4, WSTR("Orla -nopause enable\r\n"));
}

// Reads one key with no second try: another key, or a failed read, counts as a refusal. Adding 20h
// turns 'Y' (59h) into 'y' (79h), which is why Key must be an upper-case letter.
BOOLEAN WaitForKeyPress(CHAR16 Key) {
  EFI_INPUT_KEY key;
  if (!ReadOneKey(&key)) return FALSE;
  return key.UnicodeChar == Key || key.UnicodeChar == static_cast<CHAR16>(Key + 0x20);
}

// The -forcetype flag is tested first and overrides a mismatch without showing the box. Otherwise
// only status 0 passes; a warning is refused just like an error.
BOOLEAN OrlaPlatformDecision(EFI_STATUS Status) {
  if (m_bForcetypeOrla) {
    LogMessage(4, WSTR("Skip platform check (Orla)\r\n"));
    return TRUE;
  }
  if (Status == 0) return TRUE;
  ShowPlatformMismatchBox();
  return FALSE;
}

void ShowPlatformMismatchBox() {
  PLATFORM_IDENTITY identity;
  GetPlatformIdentity(&identity);
  CHAR16 model[kIdentityTextChars];
  // The field's address is computed in bytes, so no CHAR16 pointer to an odd address is formed.
  CopyIdentityText(
      model, reinterpret_cast<const UINT8*>(&identity) + offsetof(PLATFORM_IDENTITY, ModelName));
  CHAR16 running[kBoxTextChars];
  CHAR16 image[kBoxTextChars];
  // Each text is built first so that its row can pad it as a whole: with model X1 it has 22
  // characters and gets 54 spaces in front to fill the 76 columns.
  FormatW(running, kBoxTextChars, WSTR("Cannot use a \"%s\" BIOS"), model);
  FormatW(image, kBoxTextChars, WSTR("In a \"%s\" "), m_wcDispPlatformNew);

  SetConsoleAttribute(kBoxAttribute);
  // Seven rows of 80 characters in a single print; the arguments must stay in the order in which
  // the rows appear on screen.
  PrintLongText(WSTR("%s" MISMATCH_TEXT_ROW MISMATCH_TEXT_ROW "%s%s%s%s"), kMismatchTopRow, running,
                image, kMismatchEmptyRow, kMismatchNotPerformedRow, kMismatchPressKeyRow,
                kMismatchBottomRow);
  SetConsoleAttribute(kAfterBoxAttribute);
  Print(WSTR("\r\n"));
  WaitForAnyKey();
}

#undef MISMATCH_TEXT_ROW

// An error status asks for one 'Y' to accept an older version, another non-zero status for one 'Y'
// to replace the BIOS, and 0 (same version) for 'Y' and then 'C'. With -nopause the answer is TRUE
// before any of these, even for an older version.
BOOLEAN OrlaVersionDecision(EFI_STATUS Status) {
  if (m_bNopauseOrla) return TRUE;
  if (EFI_ERROR(Status)) {
    Print(
        WSTR("You are about to flash your BIOS to an older version.\r\nOrla does not recommend "
             "flashing your BIOS to an older version.\r\nPress 'Y' to continue the flash "
             "process.\r\n\n"));
    return WaitForKeyPress(u'Y') ? TRUE : CancelledByUser();
  }
  PLATFORM_IDENTITY identity;
  GetPlatformIdentity(&identity);
  CHAR16 running[kIdentityTextChars];
  CopyIdentityText(running, reinterpret_cast<const UINT8*>(&identity) +
                                offsetof(PLATFORM_IDENTITY, ModelVersion));
  Print(WSTR("About to replace Orla System\r\nPress 'Y' to replace \"%s\" BIOS with \"%s\" "
             "BIOS\r\n\n"),
        running, m_wcDispVersionNew);
  if (!WaitForKeyPress(u'Y')) return CancelledByUser();
  if (Status != 0) return TRUE;
  Print(
      WSTR("Flash contents already the same\r\nUpgrade will have no effect\r\nPress 'C' to "
           "continue anyway\r\n\n"));
  return WaitForKeyPress(u'C') ? TRUE : CancelledByUser();
}

// Each new flag must be cleared here too: a leftover m_bNopauseOrla, for example, would make
// OrlaVersionDecision return TRUE without a prompt.
void ResetOemPromptsState() {
  m_bForceitOrla = FALSE;
  m_bForcetypeOrla = FALSE;
  m_bNopauseOrla = FALSE;
}
