// Stand-ins for the initialisation's operations until they are built: each
// logs "<Name> not available" and returns its failure value.
#include "console/log.h"
#include "flash/initialize.h"

EFI_STATUS Initialize() {
  LogMessage(4, WSTR("Initialize not available\r\n"));
  return EFI_UNSUPPORTED;
}

BOOLEAN InitialSmi(BOOLEAN CommonFlashCheck) {
  (void)CommonFlashCheck;
  LogMessage(4, WSTR("InitialSmi not available\r\n"));
  return FALSE;
}

BOOLEAN IsSecureImageCheck(UINT8* Image, UINT32 ImageSize) {
  (void)Image;
  (void)ImageSize;
  LogMessage(4, WSTR("IsSecureImageCheck not available\r\n"));
  return FALSE;
}

BOOLEAN IsSecureImageOnSecurePlatform() {
  LogMessage(4, WSTR("IsSecureImageOnSecurePlatform not available\r\n"));
  return FALSE;
}

EFI_STATUS GetOnboardBiosImage(UINT8* Buffer, UINT32* Size) {
  (void)Buffer;
  (void)Size;
  LogMessage(4, WSTR("GetOnboardBiosImage not available\r\n"));
  return EFI_UNSUPPORTED;
}
