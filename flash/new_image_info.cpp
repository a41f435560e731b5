// GetNewImageInfo: whether the image to be flashed carries a BVDT.
#include "flash/shell_update.h"
#include "console/log.h"
#include "image/bvdt.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"

BOOLEAN GetNewImageInfo() {
  TraceEnter(WSTR("GetNewImageInfo"));
  // The search stays inside the buffer whatever the ROM size says.
  UINT32 size = GetRomSize();
  if (size > kNewBiosImageBufferSize) size = kNewBiosImageBufferSize;
  if (m_pbyNewBiosImage == nullptr || !FindBvdt(m_pbyNewBiosImage, size, nullptr, nullptr)) {
    TraceLeave(WSTR("GetNewImageInfo (can't find BVDT)"));
    return FALSE;
  }
  TraceLeave(WSTR("GetNewImageInfo"));
  return TRUE;
}
