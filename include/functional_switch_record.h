// The functional switch: the settings record that every flash decision of
// the core reads. Both images share it (the launcher keeps a copy of its own
// and exchanges it with the core through the protocol), so its field order,
// widths and offsets are an interface between separately built images. It
// is packed, little-endian and versioned by its first field.
#pragma once

#include <stddef.h>

#include "uefi.h"

// Layout revision of this build; a front-end sets it in its own copy before
// the first exchange.
constexpr UINT32 kFunctionalSwitchRevision = 3;

#pragma pack(push, 1)
struct FUNCTIONAL_SWITCH {
  UINT32 Revision;  // decides which field groups take part in a copy

  // Group 1 (revision 1 and later): offsets 4 to 318.
  UINT8 Confirm;
  UINT8 bVerifyChecksum;
  UINT8 SkipModelCheck;
  UINT8 CheckModelName;
  UINT8 CheckVersion;
  UINT8 ShowModelName;
  UINT8 ShowVersion;
  UINT8 AllowSameVersionUpdate;
  UINT8 QueryProtectMap;
  UINT8 QueryRegionMap;
  UINT8 CheckAC;
  UINT8 CheckDC;
  UINT8 SMIErrorRetryCount;
  UINT32 SMIErrorRetryDelay;     // microseconds
  UINT32 VerifyErrorRetryCount;  // further read-back comparisons after a failed verify
  UINT8 ForceFlashAll;
  UINT8 ForceFlashType[255];  // entry t set: flash protected areas of ROM-map type t
  UINT8 Bios;
  UINT8 GbE;
  UINT8 ME;
  UINT8 PlatformData;
  UINT8 DESC;
  UINT8 CompareBeforeWrite;
  UINT8 FlashDevice;
  UINT8 FlashProtectArea;
  UINT32 FlashAreaType;
  UINT8 UpdateFSA;
  UINT32 UpdateOffset;
  UINT32 UpdateSize;
  UINT32 UpdateAddress;
  UINT8 UpdateEcWithBiosAndPercentage;
  UINT8 UpdateEcWithPercentage;
  UINT8 Reboot;
  UINT8 Shutdown;
  UINT8 ClearCMOS;
  UINT8 OverrideReboot;
  UINT8 OverrideShutdown;
  UINT8 OverrideS3;
  UINT8 OverrideDoNothing;
  UINT8 RestoreFactoryCopy;
  UINT8 UpdateFactoryCopy;
  UINT8 UpdateNvStorage;
  UINT8 SkipSecureBootProtectionCheck;

  // Group 2 (revision 2 and later): offsets 319 to 324.
  UINT8 MultiModelName;
  UINT8 DisableSecureCapsuleFlash;
  UINT16 VendorID;
  UINT8 UpdateEcWithBios;
  UINT8 UpdateEc;

  // Group 3 (revision 3), first part: offsets 325 to 838.
  UINT8 EnableLog;
  UINT8 LogLevel;
  CHAR16 LogFileName[256];

  // Core-internal, offsets 839 to 844: computed by the core, never copied
  // between records.
  UINT8 ForceFlashAlp;
  UINT16 OLMICVersion;  // major * 256 + minor
  UINT8 VerifyAfterWrite;
  UINT8 VersionCheckByBios;
  UINT8 EnableVersionFormat;

  // Group 3, second part: offsets 845 to 1230.
  UINT8 EnableMultiFd;
  CHAR16 MFDFileBios[64];
  CHAR16 MFDFileMe[64];
  CHAR16 MFDFileIni[64];
  UINT8 SkipMeInSecureUpdate;
};
#pragma pack(pop)

static_assert(sizeof(FUNCTIONAL_SWITCH) == 1231, "FUNCTIONAL_SWITCH is 1231 bytes");
static_assert(offsetof(FUNCTIONAL_SWITCH, Revision) == 0);
static_assert(offsetof(FUNCTIONAL_SWITCH, Confirm) == 4);
static_assert(offsetof(FUNCTIONAL_SWITCH, bVerifyChecksum) == 5);
static_assert(offsetof(FUNCTIONAL_SWITCH, SkipModelCheck) == 6);
static_assert(offsetof(FUNCTIONAL_SWITCH, CheckModelName) == 7);
static_assert(offsetof(FUNCTIONAL_SWITCH, CheckVersion) == 8);
static_assert(offsetof(FUNCTIONAL_SWITCH, ShowModelName) == 9);
static_assert(offsetof(FUNCTIONAL_SWITCH, ShowVersion) == 10);
static_assert(offsetof(FUNCTIONAL_SWITCH, AllowSameVersionUpdate) == 11);
static_assert(offsetof(FUNCTIONAL_SWITCH, QueryProtectMap) == 12);
static_assert(offsetof(FUNCTIONAL_SWITCH, QueryRegionMap) == 13);
static_assert(offsetof(FUNCTIONAL_SWITCH, CheckAC) == 14);
static_assert(offsetof(FUNCTIONAL_SWITCH, CheckDC) == 15);
static_assert(offsetof(FUNCTIONAL_SWITCH, SMIErrorRetryCount) == 16);
static_assert(offsetof(FUNCTIONAL_SWITCH, SMIErrorRetryDelay) == 17);
static_assert(offsetof(FUNCTIONAL_SWITCH, VerifyErrorRetryCount) == 21);
static_assert(offsetof(FUNCTIONAL_SWITCH, ForceFlashAll) == 25);
static_assert(offsetof(FUNCTIONAL_SWITCH, ForceFlashType) == 26);
static_assert(offsetof(FUNCTIONAL_SWITCH, Bios) == 281);
static_assert(offsetof(FUNCTIONAL_SWITCH, GbE) == 282);
static_assert(offsetof(FUNCTIONAL_SWITCH, ME) == 283);
static_assert(offsetof(FUNCTIONAL_SWITCH, PlatformData) == 284);
static_assert(offsetof(FUNCTIONAL_SWITCH, DESC) == 285);
static_assert(offsetof(FUNCTIONAL_SWITCH, CompareBeforeWrite) == 286);
static_assert(offsetof(FUNCTIONAL_SWITCH, FlashDevice) == 287);
static_assert(offsetof(FUNCTIONAL_SWITCH, FlashProtectArea) == 288);
static_assert(offsetof(FUNCTIONAL_SWITCH, FlashAreaType) == 289);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateFSA) == 293);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateOffset) == 294);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateSize) == 298);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateAddress) == 302);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateEcWithBiosAndPercentage) == 306);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateEcWithPercentage) == 307);
static_assert(offsetof(FUNCTIONAL_SWITCH, Reboot) == 308);
static_assert(offsetof(FUNCTIONAL_SWITCH, Shutdown) == 309);
static_assert(offsetof(FUNCTIONAL_SWITCH, ClearCMOS) == 310);
static_assert(offsetof(FUNCTIONAL_SWITCH, OverrideReboot) == 311);
static_assert(offsetof(FUNCTIONAL_SWITCH, OverrideShutdown) == 312);
static_assert(offsetof(FUNCTIONAL_SWITCH, OverrideS3) == 313);
static_assert(offsetof(FUNCTIONAL_SWITCH, OverrideDoNothing) == 314);
static_assert(offsetof(FUNCTIONAL_SWITCH, RestoreFactoryCopy) == 315);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateFactoryCopy) == 316);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateNvStorage) == 317);
static_assert(offsetof(FUNCTIONAL_SWITCH, SkipSecureBootProtectionCheck) == 318);
static_assert(offsetof(FUNCTIONAL_SWITCH, MultiModelName) == 319);
static_assert(offsetof(FUNCTIONAL_SWITCH, DisableSecureCapsuleFlash) == 320);
static_assert(offsetof(FUNCTIONAL_SWITCH, VendorID) == 321);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateEcWithBios) == 323);
static_assert(offsetof(FUNCTIONAL_SWITCH, UpdateEc) == 324);
static_assert(offsetof(FUNCTIONAL_SWITCH, EnableLog) == 325);
static_assert(offsetof(FUNCTIONAL_SWITCH, LogLevel) == 326);
static_assert(offsetof(FUNCTIONAL_SWITCH, LogFileName) == 327);
static_assert(offsetof(FUNCTIONAL_SWITCH, ForceFlashAlp) == 839);
static_assert(offsetof(FUNCTIONAL_SWITCH, OLMICVersion) == 840);
static_assert(offsetof(FUNCTIONAL_SWITCH, VerifyAfterWrite) == 842);
static_assert(offsetof(FUNCTIONAL_SWITCH, VersionCheckByBios) == 843);
static_assert(offsetof(FUNCTIONAL_SWITCH, EnableVersionFormat) == 844);
static_assert(offsetof(FUNCTIONAL_SWITCH, EnableMultiFd) == 845);
static_assert(offsetof(FUNCTIONAL_SWITCH, MFDFileBios) == 846);
static_assert(offsetof(FUNCTIONAL_SWITCH, MFDFileMe) == 974);
static_assert(offsetof(FUNCTIONAL_SWITCH, MFDFileIni) == 1102);
static_assert(offsetof(FUNCTIONAL_SWITCH, SkipMeInSecureUpdate) == 1230);
