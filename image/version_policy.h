// Model and version checks of a new ROM image against the running
// platform. Results are status values; the callers refuse on a negative
// one.
//
// The model check compares the image's BVDT model name with the running
// platform's, or looks the running platform up in the [Platform_Check]
// list. The version check compares the image's BVDT version with the
// running BIOS version by numeric components or by the [BIOSVersionFormat]
// character mask, after an optional verdict of the firmware (function 45h).
// Model names and versions are ASCII texts of at most 254 characters;
// longer texts are cut where they enter the work buffers.
#pragma once

#include "uefi.h"

// Status values. 0 passes; a positive value (1 to 255) means the new
// version is greater and passes too.
constexpr EFI_STATUS kPolicyVersionOlder = 0x8000000000000001;  // also: model check failed
constexpr EFI_STATUS kPolicyNoBvdt = 0x8000000000000002;
constexpr EFI_STATUS kPolicyModelMismatch = 0x8000000000000003;
constexpr EFI_STATUS kPolicyModelNotListed = 0x8000000000000004;
// The new version is empty or the running one is "N/A"; passes.
constexpr EFI_STATUS kPolicyVersionNotComparable = 0x8000000000000005;
constexpr EFI_STATUS kPolicyImageMarkerMissing = 0x8000000000000006;
constexpr EFI_STATUS kPolicySameVersion = 0x8000000000000007;
constexpr EFI_STATUS kPolicyVersionFormatInvalid = 0x8000000000000008;
constexpr EFI_STATUS kPolicyFirmwareCheckFailed = 0x800000000000000b;
constexpr EFI_STATUS kPolicyFirmwareRefusedVersion = 0x800000000000000c;

// PlatformCmp's MatchIndex when no list entry was taken.
constexpr INT64 kPolicyNoMatchIndex = static_cast<INT64>(0x8000000000000001);
// From this interface version on, a platform whose anti-theft check passed
// requires the image marker 'p' 'T' 'A' '$' in the image (unless only the
// EC is updated).
constexpr UINT16 kImageMarkerOlmicVersion = 0x1806;

// Whether the RomSize bytes at Image may be flashed here: the image
// marker rule, then the model check (CheckModelName) and the version
// check (CheckVersion). Sets the display strings from the image's BVDT.
// Shows at most one console message for a refusal.
EFI_STATUS CheckNewRomFVPlatformInfo(CHAR8* Image, UINT32 RomSize);
// The model check of m_wcDispPlatformNew against the running platform;
// shows the message of a refusal. With [PlatformVersion] Flag 1 the display
// version becomes the version entry of the list entry taken.
BOOLEAN GetPlatformChkStatus();
// 0, kPolicyModelMismatch (MultiModelName off: the two names differ) or
// kPolicyModelNotListed (on: CurrentModel is none of the list entries).
// *MatchIndex (optional) receives the 0-based list entry taken: the match,
// else the last non-empty entry, else kPolicyNoMatchIndex.
EFI_STATUS PlatformCmp(CHAR8* NewModel, CHAR8* CurrentModel, INT64* MatchIndex);
// The firmware's verdict (VersionCheckByBios), then the local comparison
// (BiosVerFmtCmp with EnableVersionFormat, else BiosVerCmp); equal versions
// give kPolicySameVersion unless AllowSameVersionUpdate is on.
EFI_STATUS VersionCmp(CHAR8* NewVersion, CHAR8* CurrentVersion);
// Numeric components: letters are dropped, the texts split at '.', each
// piece read as a decimal number, and the pieces compared as numbers of
// at least four digits. kPolicyVersionOlder, 0, or the positive difference
// of the first differing bytes of the two normalised texts.
EFI_STATUS BiosVerCmp(CHAR8* NewVersion, CHAR8* CurrentVersion);
// Character mask: 'N' exact, 'T' case-insensitive, 'X' or '.' not compared,
// 'D' not counted (a leading run of 'D' takes the versions' last
// characters). kPolicyVersionOlder, kPolicyVersionFormatInvalid, 0, or the
// positive byte difference. Format is modified in place.
EFI_STATUS BiosVerFmtCmp(CHAR8* Format, CHAR8* NewVersion, CHAR8* CurrentVersion);

// The plain outcome of a model or version status, as the checks report
// it on platforms without their own prompts: the console message of a
// refusal, and TRUE when the check passes.
BOOLEAN ReportPlatformCmpStatus(EFI_STATUS Status);
BOOLEAN ReportVersionCmpStatus(EFI_STATUS Status);
