// Initialisation: the release of the image buffers.
#include "flash/initialize.h"

#include "console/log.h"

void FreeResource() {
  TraceEnter(WSTR("FreeResource"));
  ReleaseImageBuffers();
  TraceLeave(WSTR("FreeResource"));
}
