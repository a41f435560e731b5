// The image buffers; see the header.
#include "smi/image_buffers.h"

#include "smi/smi_transport.h"

UINT8* m_pbyNewBiosImage = nullptr;
UINT8* m_pbyEcImage = nullptr;
UINT32 m_dwEcImageSize = 0;
BOOLEAN m_bEcImageFound = FALSE;
UINT8* m_pbyRunInputData = nullptr;
UINT32 m_dwRunInputDataSize = 0;
BOOLEAN m_bSecureImage = FALSE;
UINT8* m_pbyLoadImage = nullptr;

namespace {

EFI_STATUS AllocateIfMissing(UINT8** Buffer, UINT32 Bytes) {
  if (*Buffer != nullptr) return EFI_SUCCESS;
  EFI_STATUS status = EFI_SUCCESS;
  *Buffer = static_cast<UINT8*>(AllocateSmiBuffer(Bytes, 0xFFFFFFFF, &status));
  return status;
}

void ReleaseIfSet(UINT8** Buffer, UINT32 Bytes) {
  FreeSmiBuffer(*Buffer, Bytes);
  *Buffer = nullptr;
}

}  // namespace

EFI_STATUS AllocateNewBiosImageBuffer() {
  return AllocateIfMissing(&m_pbyNewBiosImage, kNewBiosImageBufferSize);
}

EFI_STATUS AllocateEcImageBuffer() {
  return AllocateIfMissing(&m_pbyEcImage, kEcImageBufferSize);
}

void ReleaseImageBuffers() {
  ReleaseIfSet(&m_pbyNewBiosImage, kNewBiosImageBufferSize);
  ReleaseIfSet(&m_pbyEcImage, kEcImageBufferSize);
}

void ResetImageBuffersState() {
  ReleaseImageBuffers();
  m_dwEcImageSize = 0;
  m_bEcImageFound = FALSE;
  m_pbyRunInputData = nullptr;
  m_dwRunInputDataSize = 0;
  m_bSecureImage = FALSE;
  m_pbyLoadImage = nullptr;
}
