// EDT update commands queued by a front-end (named entries) and sent to
// the firmware.
#pragma once

#include "uefi.h"

// The command's first 6 characters are lower-cased in place. TRUE when it
// was valid and queued.
BOOLEAN SetCommand_Edt(CHAR16* Command);
BOOLEAN GetEnableStatus_Edt();
BOOLEAN ProcUpdCommand_Edt();
