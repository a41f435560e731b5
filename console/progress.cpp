// Progress reports to the front-end; see the header.
#include "console/progress.h"

FLASH_PROGRESS_CALLBACK m_pfnProgress = nullptr;

void ReportProgress(UINTN Percent) {
  if (m_pfnProgress == nullptr) return;
  m_pfnProgress(Percent > 100 ? 100 : Percent);
}

void ReportCompleted() {
  if (m_pfnProgress != nullptr) m_pfnProgress(kProgressCompleted);
}

void ResetProgressState() {
  m_pfnProgress = nullptr;
}
