// The package status flag; see the header.
#include "image/package.h"

BOOLEAN m_bPackageStatus = FALSE;

BOOLEAN GetPackageStatus() {
  return m_bPackageStatus;
}

void ResetPackageState() {
  m_bPackageStatus = FALSE;
}
