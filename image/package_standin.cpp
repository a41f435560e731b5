// Stand-ins for the package operations until they are built: each logs
// "<Name> not available" and returns its failure value. No package is
// ever detected, so the status flag stays FALSE.
#include "console/log.h"
#include "image/package.h"

EFI_STATUS LoadPackageFD(UINT8* Package, UINT32 PackageSize, CHAR16* FdName, VOID** Image,
                         UINT32* ImageSize) {
  (void)Package;
  (void)PackageSize;
  (void)FdName;
  (void)Image;
  (void)ImageSize;
  LogMessage(4, WSTR("LoadPackageFD not available\r\n"));
  return EFI_UNSUPPORTED;
}

void SetApplicationName(CHAR16* Name) {
  (void)Name;
  LogMessage(4, WSTR("SetApplicationName not available\r\n"));
}

BOOLEAN SetPackageStatus() {
  LogMessage(4, WSTR("SetPackageStatus not available\r\n"));
  return FALSE;
}

void SetCmdLineArgument(UINTN Count, CHAR16** Arguments) {
  (void)Count;
  (void)Arguments;
  LogMessage(4, WSTR("SetCmdLineArgument not available\r\n"));
}

BOOLEAN GetArguFilterStatus_Pkg(CHAR8* Allowed) {
  (void)Allowed;
  LogMessage(4, WSTR("GetArguFilterStatus_Pkg not available\r\n"));
  return FALSE;
}
