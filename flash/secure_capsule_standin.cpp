// Stand-ins for the capsule and OEM secure flashes until they are built:
// each logs "<name> not available" and fails.
#include "console/log.h"
#include "flash/secure_capsule.h"

BOOLEAN SMI_SecureCapsuleFlash(UINT8* Image, UINT32 ImageSize, UINT8* Action) {
  (void)Image;
  (void)ImageSize;
  if (Action != nullptr) *Action = 0;
  LogMessage(4, WSTR("SMI_SecureCapsuleFlash not available\r\n"));
  return FALSE;
}

void SecureFlashShutDown(UINT8 Action) {
  (void)Action;
  LogMessage(4, WSTR("SecureFlashShutDown not available\r\n"));
}

BOOLEAN RunOemSecureFlash(UINT8* Image, UINT32 ImageSize, BOOLEAN* Continue) {
  (void)Image;
  (void)ImageSize;
  if (Continue != nullptr) *Continue = FALSE;
  LogMessage(4, WSTR("RunOemSecureFlash not available\r\n"));
  return FALSE;
}
