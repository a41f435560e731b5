// Stand-ins for the other Orla options until they are built: each logs
// "<Name> not available".
#include "console/log.h"
#include "image/oem_prompts.h"

void SetForcetype_Orla() {
  LogMessage(4, WSTR("SetForcetype_Orla not available\r\n"));
}

void SetNopause_Orla() {
  LogMessage(4, WSTR("SetNopause_Orla not available\r\n"));
}
