// Stand-in for the resource extraction until the package operations are
// built: logs "GetResourceFile not available (<name>)" and finds nothing.
// It is the only definition in this file, so that a host test can link
// its own.
#include "console/log.h"
#include "image/package.h"

BOOLEAN GetResourceFile(CHAR8* Name) {
  LogMessage(4, WSTR("GetResourceFile not available (%a)\r\n"), Name);
  return FALSE;
}
