// Stand-in for the multi-image selection until it is built: logs
// "ProcessMultiFd not available" and matches nothing.
#include "console/log.h"
#include "image/multi_image.h"

BOOLEAN ProcessMultiFd(FUNCTIONAL_SWITCH* Switch) {
  (void)Switch;
  LogMessage(4, WSTR("ProcessMultiFd not available\r\n"));
  return FALSE;
}
