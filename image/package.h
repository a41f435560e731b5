// Package resources: the blocks of a package (a launcher file that carries
// several images, settings and tools), the package status flag, the
// resources written out to files and the package's own argument filter.
#pragma once

#include "uefi.h"

// Package status flag: FALSE at load; SetPackageStatus sets it when the
// running application holds a "$ROM_PACK" block.
extern BOOLEAN m_bPackageStatus;

// Status 0, 0x8000000000000004 (no image of that name) or
// 0x800000000000000b (no "$ROM_PACK" block). *Image is a zeroed pool
// buffer that the caller frees.
EFI_STATUS LoadPackageFD(UINT8* Package, UINT32 PackageSize, CHAR16* FdName, VOID** Image,
                         UINT32* ImageSize);
// A NULL name is ignored.
void SetApplicationName(CHAR16* Name);
// FALSE when the application file cannot be read.
BOOLEAN SetPackageStatus();
// The package status flag.
BOOLEAN GetPackageStatus();
// Writes the resource Name out to a file of that name; TRUE when it was
// found and saved.
BOOLEAN GetResourceFile(CHAR8* Name);
void SetCmdLineArgument(UINTN Count, CHAR16** Arguments);
// TRUE when every argument is allowed (Allowed: arguments separated by
// spaces).
BOOLEAN GetArguFilterStatus_Pkg(CHAR8* Allowed);

// Back to the state of a freshly loaded driver (flag FALSE).
void ResetPackageState();
