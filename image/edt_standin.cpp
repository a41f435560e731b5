// Stand-ins for the EDT commands until they are built: each logs
// "<Name> not available" and fails.
#include "console/log.h"
#include "image/edt.h"

BOOLEAN SetCommand_Edt(CHAR16* Command) {
  (void)Command;
  LogMessage(4, WSTR("SetCommand_Edt not available\r\n"));
  return FALSE;
}

BOOLEAN GetEnableStatus_Edt() {
  LogMessage(4, WSTR("GetEnableStatus_Edt not available\r\n"));
  return FALSE;
}

BOOLEAN ProcUpdCommand_Edt() {
  LogMessage(4, WSTR("ProcUpdCommand_Edt not available\r\n"));
  return FALSE;
}
