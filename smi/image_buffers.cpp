// The image buffers; see the header.
#include "smi/image_buffers.h"

#include "efi_globals.h"

UINT8* m_pbyNewBiosImage = nullptr;
UINT8* m_pbyEcImage = nullptr;
UINT32 m_dwEcImageSize = 0;
BOOLEAN m_bEcImageFound = FALSE;
UINT8* m_pbyRunInputData = nullptr;
UINT32 m_dwRunInputDataSize = 0;
BOOLEAN m_bSecureImage = FALSE;
UINT8* m_pbyLoadImage = nullptr;

// Setting the pointers to NULL makes a second call harmless. The EC size and found flag keep their
// values here; only the full reset clears them.
void ReleaseImageBuffers() {
  if (m_pbyNewBiosImage != nullptr) gBS->FreePool(m_pbyNewBiosImage);
  if (m_pbyEcImage != nullptr) gBS->FreePool(m_pbyEcImage);
  m_pbyNewBiosImage = nullptr;
  m_pbyEcImage = nullptr;
}

void ResetImageBuffersState() {
  ReleaseImageBuffers();
  m_dwEcImageSize = 0;
  m_bEcImageFound = FALSE;
  // The pointer is dropped together with its size, so no stale length remains.
  m_pbyRunInputData = nullptr;
  m_dwRunInputDataSize = 0;
  m_bSecureImage = FALSE;
  m_pbyLoadImage = nullptr;
}
