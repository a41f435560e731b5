// The firmware's flash policy: which model and version checks the platform
// asks for, what it lets the tool display and whether it allows the ALP
// command. The initialisation rebuilds it from the platform identity
// record; the settings loader maps it into the functional switch. Until
// then it holds the defaults that the first switch initialisation writes.
#pragma once

#include <stddef.h>

#include "uefi.h"

// Revision of the policy layout.
constexpr UINT32 kPlatformPolicyRevision = 2;

#pragma pack(push, 1)
struct PLATFORM_POLICY {
  UINT32 Revision;
  UINT8 ModelNameCheck;       // identity byte 0
  UINT8 ModelVersionCheck;    // identity byte 1
  UINT8 DisplayModelName;     // 1 when identity byte 4 (disable display name) is 0
  UINT8 DisplayModelVersion;  // 1 when identity byte 5 (disable display version) is 0
  UINT8 SameVersionAllowed;   // identity byte 2
  UINT8 ComparisonEnabled;    // 1 when identity byte 6 (disable comparison) is 0
  UINT8 FileChecksumVerify;   // identity byte 3
  UINT8 AlpCommandAllowed;    // identity byte 8
};
#pragma pack(pop)

static_assert(sizeof(PLATFORM_POLICY) == 12);
static_assert(offsetof(PLATFORM_POLICY, Revision) == 0);
static_assert(offsetof(PLATFORM_POLICY, ModelNameCheck) == 4);
static_assert(offsetof(PLATFORM_POLICY, ModelVersionCheck) == 5);
static_assert(offsetof(PLATFORM_POLICY, DisplayModelName) == 6);
static_assert(offsetof(PLATFORM_POLICY, DisplayModelVersion) == 7);
static_assert(offsetof(PLATFORM_POLICY, SameVersionAllowed) == 8);
static_assert(offsetof(PLATFORM_POLICY, ComparisonEnabled) == 9);
static_assert(offsetof(PLATFORM_POLICY, FileChecksumVerify) == 10);
static_assert(offsetof(PLATFORM_POLICY, AlpCommandAllowed) == 11);

// The core's policy record; all zero at driver load.
extern PLATFORM_POLICY m_sPlatformPolicy;

// Writes the defaults into Policy: revision 2, every check and display
// allowed, the ALP command not allowed. NULL is ignored.
void SetPlatformPolicyDefaults(PLATFORM_POLICY* Policy);

// Back to the state of a freshly loaded driver (record all zero).
void ResetPlatformPolicyState();
