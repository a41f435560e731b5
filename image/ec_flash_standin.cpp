// Stand-ins for the secure flow's EC flashes until the EC update is built:
// each logs "<Name> not available" and fails. Kept apart from the
// FuncOlmic_21h stand-in, which a host test replaces at link time.
#include "console/log.h"
#include "image/ec_update.h"

BOOLEAN FlashEc() {
  LogMessage(4, WSTR("FlashEc not available\r\n"));
  return FALSE;
}

BOOLEAN FlashEcWithoutProcess() {
  LogMessage(4, WSTR("FlashEcWithoutProcess not available\r\n"));
  return FALSE;
}
