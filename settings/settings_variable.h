// Settings of one flash run handed over through the UEFI variable
// "FlashINISettings" instead of the carried Platform.ini. The core only
// reads the variable and deletes it after use, so it governs exactly one
// run.
#pragma once

#include "uefi.h"

// The variable's vendor GUID {382AF2BB-FFFF-ABCD-AAEE-CCE099338877}.
extern const EFI_GUID kFlashIniSettingsGuid;

// Loads the variable's text with LoadOption and deletes the variable (with
// the attributes it was read with); a failed deletion is only traced.
// FALSE, with the reason in the debug log, when there is no such variable,
// it is empty (it then stays), it cannot be read or no buffer can be had.
BOOLEAN LoadOptionFromVariable();
