// Stand-in for the power check until it is built: logs
// "CheckPwrStatus not available" and refuses.
#include "console/log.h"
#include "flash/power_check.h"

BOOLEAN CheckPwrStatus() {
  LogMessage(4, WSTR("CheckPwrStatus not available\r\n"));
  return FALSE;
}
