// Model and version checks of a new ROM image against the running
// platform. Results are status values; the callers refuse on a negative
// one.
#pragma once

#include "uefi.h"

EFI_STATUS CheckNewRomFVPlatformInfo(CHAR8* Image, UINT32 RomSize);
BOOLEAN GetPlatformChkStatus();
EFI_STATUS PlatformCmp(CHAR8* NewModel, CHAR8* CurrentModel, INT64* MatchIndex);
EFI_STATUS VersionCmp(CHAR8* NewVersion, CHAR8* CurrentVersion);
EFI_STATUS BiosVerCmp(CHAR8* NewVersion, CHAR8* CurrentVersion);
// Format is modified in place.
EFI_STATUS BiosVerFmtCmp(CHAR8* Format, CHAR8* NewVersion, CHAR8* CurrentVersion);
