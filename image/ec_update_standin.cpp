// Stand-in for the EC size query until the EC update is built: logs
// "FuncOlmic_21h not available" and answers the failure value. It is the
// only definition in this file, so that a host test can link its own.
#include "console/log.h"
#include "image/ec_update.h"

UINT32 FuncOlmic_21h(UINT32 EcSize) {
  (void)EcSize;
  LogMessage(4, WSTR("FuncOlmic_21h not available\r\n"));
  return 0xFFFFFFFF;
}
