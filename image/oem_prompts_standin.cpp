// Stand-ins for the other Orla options and prompts until they are built:
// each logs "<Name> not available"; the two decisions then take the plain
// path of the model and version checks (their console message and verdict).
#include "console/log.h"
#include "image/oem_prompts.h"
#include "image/version_policy.h"

void SetForcetype_Orla() {
  LogMessage(4, WSTR("SetForcetype_Orla not available\r\n"));
}

void SetNopause_Orla() {
  LogMessage(4, WSTR("SetNopause_Orla not available\r\n"));
}

BOOLEAN OrlaPlatformDecision(EFI_STATUS Status) {
  LogMessage(4, WSTR("OrlaPlatformDecision not available\r\n"));
  return ReportPlatformCmpStatus(Status);
}

BOOLEAN OrlaVersionDecision(EFI_STATUS Status) {
  LogMessage(4, WSTR("OrlaVersionDecision not available\r\n"));
  return ReportVersionCmpStatus(Status);
}
