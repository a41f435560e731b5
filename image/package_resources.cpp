// Placeholder package services; the package module replaces this file.
#include "image/package_resources.h"

#include "console/log.h"

// Answers package queries from two globals that callers set directly: the flag is returned as it
// stands, and the hook, when present, takes over resource requests.
BOOLEAN m_bPackageStatus = FALSE;
PACKAGE_RESOURCE_HOOK m_pfnPackageResourceHook = nullptr;

BOOLEAN GetPackageStatus() {
  LogMessage(4, WSTR("GetPackageStatus: package detection not available\r\n"));
  return m_bPackageStatus;
}

BOOLEAN GetResourceFile(CHAR8* Name) {
  // The hook's result is final, FALSE included; the log line below is then skipped.
  if (m_pfnPackageResourceHook != nullptr) return m_pfnPackageResourceHook(Name);
  LogMessage(4, WSTR("GetResourceFile: package resources not available (%a)\r\n"), Name);
  return FALSE;
}

void ResetPackageResourcesState() {
  m_bPackageStatus = FALSE;
  // A hook must be set again after each reset.
  m_pfnPackageResourceHook = nullptr;
}
