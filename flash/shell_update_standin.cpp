// Stand-in for the shell update flow until it is built: logs
// "RunShellUpdate not available" and fails.
#include "console/log.h"
#include "flash/shell_update.h"

BOOLEAN RunShellUpdate(UINT8* Buffer, UINT32 Size) {
  (void)Buffer;
  (void)Size;
  LogMessage(4, WSTR("RunShellUpdate not available\r\n"));
  return FALSE;
}
