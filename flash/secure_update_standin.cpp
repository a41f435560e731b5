// Stand-in for the secure update flow until it is built: logs
// "RunSecureUpdate not available" and fails.
#include "console/log.h"
#include "flash/secure_update.h"

BOOLEAN RunSecureUpdate(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize) {
  (void)Image;
  (void)ImageSize;
  (void)EcImage;
  (void)EcSize;
  LogMessage(4, WSTR("RunSecureUpdate not available\r\n"));
  return FALSE;
}
