// The Platform.ini values the core reads. This first form holds the texts
// and flags that the OEM ME update, the warning texts and the pause after
// flashing use; the settings loader fills the record from the settings text
// and extends it with its other keys.
#pragma once

#include "uefi.h"

// Texts are NUL-terminated ASCII, at most 1023 characters; empty means the
// key is absent.
struct INI_SETTINGS {
  CHAR8 szUpdateOemMeFileName[1024];  // [UpdateOEMME] MEFileName
  CHAR8 szUpdateOemMeCommand[1024];   // [UpdateOEMME] Command
  CHAR8 szLauncherAcWarning[1024];    // [AC_Adapter] LauncherAcWarning: message name
  CHAR8 szSecurityAcWarning[1024];    // [AC_Adapter] SecurityAcWarning: message name
  UINT8 byFlashCompletePause;         // [FlashComplete] Pause (0 or 1)
  CHAR8 szPauseWarning[1024];         // [FlashComplete] PauseWarning: message name
};

// All zero (every text empty) at driver load.
extern INI_SETTINGS g_sIniSettings;
