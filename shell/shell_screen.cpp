#include "shell/shell_screen.h"

#include "console/print.h"
#include "launcher/update_screen.h"

namespace {

// The last percentage shown; above 100 while none is.
UINTN m_uShownPercent = 101;
// "Completed" is shown once a run: when the core reports it (before the
// completion call) or, failing that, when the flash has returned.
BOOLEAN m_bCompletedShown = FALSE;

}  // namespace

VOID ShowShellHeader(FLASH_CORE_PROTOCOL* Core) {
  CHAR16 Title[80] = {};
  CHAR16 Version[40] = {};
  CHAR16 Build[10] = {};
  // Without a core or this slot, all three strings stay empty.
  if (Core != nullptr && Core->GetShellFlashHeader != nullptr)
    Core->GetShellFlashHeader(Title, Version, Build);
  // Whatever the core wrote, each buffer ends inside itself.
  Title[79] = 0;
  Version[39] = 0;
  Build[9] = 0;
  PrintCenteredHeader(Title, Version, Build, TRUE);
}

VOID EFIAPI ShowShellProgress(UINTN Percent) {
  if (Percent == kProgressCompleted) {
    ShowShellProgressDone();
    return;
  }
  if (Percent > 100) Percent = 100;
  if (Percent == m_uShownPercent) return;
  m_uShownPercent = Percent;
  Print(WSTR("\rUpdate Progress: %3d%%"), (int)Percent);
}

VOID ShowShellProgressDone(VOID) {
  if (m_bCompletedShown) return;
  Print(m_uShownPercent <= 100 ? WSTR("\rUpdate Progress: Completed\r\n")
                               : WSTR("Update Progress: Completed\r\n"));
  m_uShownPercent = 101;
  m_bCompletedShown = TRUE;
}

VOID ResetShellProgress(VOID) {
  m_uShownPercent = 101;
  m_bCompletedShown = FALSE;
}
