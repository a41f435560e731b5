// Placeholders for the package services that the OEM ME update calls. The
// package module replaces this file with the real search of the running
// package's blocks; until then no package is ever detected and no resource
// can be unpacked, and both calls say so in the log.
#pragma once

#include "uefi.h"

// Package status flag: FALSE at load. The package module's SetPackageStatus
// sets it when the running application holds a "$ROM_PACK" block; until
// that module exists only tests set it.
extern BOOLEAN m_bPackageStatus;

// Stand-in for the resource extraction while the package module does not
// exist: when set, GetResourceFile hands the name to it. Tests use it to
// play a package that holds (or lacks) a resource; product code never sets
// it.
typedef BOOLEAN (*PACKAGE_RESOURCE_HOOK)(CHAR8* Name);
extern PACKAGE_RESOURCE_HOOK m_pfnPackageResourceHook;

// Returns the package status flag (logs that package detection is not
// available yet).
BOOLEAN GetPackageStatus();

// Writes the package resource Name out to a file of that name. Without the
// package module: logs "... not available" and returns FALSE (or asks the
// test hook).
BOOLEAN GetResourceFile(CHAR8* Name);

// Back to the state of a freshly loaded driver (flag FALSE, no hook).
void ResetPackageResourcesState();
