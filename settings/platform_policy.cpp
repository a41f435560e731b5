/*
 * Holds the policy record that the settings loader reads, with one function that stores the
 * defaults field by field and one that zeroes the record byte by byte.
 */
#include "settings/platform_policy.h"

PLATFORM_POLICY m_sPlatformPolicy = {};

void SetPlatformPolicyDefaults(PLATFORM_POLICY* Policy) {
  if (Policy == nullptr) return;
  Policy->Revision = kPlatformPolicyRevision;
  Policy->ModelNameCheck = 1;
  Policy->ModelVersionCheck = 1;
  Policy->DisplayModelName = 1;
  Policy->DisplayModelVersion = 1;
  Policy->SameVersionAllowed = 1;
  Policy->ComparisonEnabled = 1;
  Policy->FileChecksumVerify = 1;
  Policy->AlpCommandAllowed = 0;
}

void ResetPlatformPolicyState() {
  auto* bytes = reinterpret_cast<UINT8*>(&m_sPlatformPolicy);
  for (UINTN i = 0; i < sizeof(m_sPlatformPolicy); ++i) bytes[i] = 0;
}
