#include "launcher/driver_loader.h"

#include "base/byte_order.h"
#include "base/find_signature.h"
#include "base/pool.h"
#include "base/signature.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "image_container.h"
#include "launcher/driver_container.h"
#include "launcher/volume_walk.h"

EFI_HANDLE m_hFlashCoreImage = nullptr;
FLASH_CORE_PROTOCOL* m_pFlashCore = nullptr;
UINT8* m_pbySavedArea = nullptr;
BOOLEAN m_bAreaSaved = FALSE;
UINT32 m_dwSavedAreaOffset = 0;
UINT32 m_dwSavedAreaSize = 0;

namespace {

// The tag of the core's BIOS container, built at run time ('#' stands for
// '$') so that the launcher's image does not hold it: it occurs once, in
// the carried core.
const CHAR8 kBiosTagTemplate[kImageContainerTagSize + 1] = "#_PEMBRO_BIOSIMG";

}  // namespace

VOID DiscardSavedArea(VOID) {
  if (m_pbySavedArea != nullptr) gBS->FreePool(m_pbySavedArea);
  m_pbySavedArea = nullptr;
  m_bAreaSaved = FALSE;
  m_dwSavedAreaOffset = 0;
  m_dwSavedAreaSize = 0;
}

BOOLEAN PrepareDriverImage(UINT8* Buffer, UINT32 Size) {
  // A region saved by an earlier call is not needed any more.
  DiscardSavedArea();
  if (Buffer == nullptr) return FALSE;

  UINT8 Tag[kImageContainerTagSize];
  BuildSignature(Tag, kBiosTagTemplate, sizeof(Tag));
  // The last start position is not tried: a tag there has no header.
  UINT32 TagOffset = 0;
  if (!FindSignatureIn(Buffer, Size, Tag, sizeof(Tag), SignatureSkipLastStart, &TagOffset))
    return TRUE;
  // Without a complete container header there is no payload to search.
  if ((UINT64)TagOffset + kImageContainerHeaderSize > Size) return TRUE;

  // Only the part of the payload that lies inside the copy is walked.
  const UINT32 DataStart = (UINT32)TagOffset + kImageContainerHeaderSize;
  UINT32 DataSize = ReadLe32(Buffer + TagOffset + offsetof(IMAGE_CONTAINER, DataSize));
  if (DataSize > Size - DataStart) DataSize = Size - DataStart;

  UINT32 VolumeOffset = 0;
  UINT32 VolumeLength = 0;
  if (!FindVolumeWithFile(Buffer + DataStart, DataSize, &gBlankVolumeFileGuid, &VolumeOffset,
                          &VolumeLength))
    return TRUE;

  // The region is measured from the tag, not from the payload: it starts 24
  // bytes (a container header) ahead of the volume and has the volume's
  // length. Saving and restoring use this same region; it must lie inside
  // the copy as a whole, offset and length together.
  const UINT64 RegionOffset = (UINT64)TagOffset + VolumeOffset;
  if (RegionOffset + VolumeLength > Size) return FALSE;

  VOID* Saved = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, VolumeLength, &Saved)) ||
      Saved == nullptr)
    return FALSE;
  gBS->CopyMem(Saved, Buffer + RegionOffset, VolumeLength);
  gBS->SetMem(Buffer + RegionOffset, VolumeLength, 0xFF);

  m_pbySavedArea = (UINT8*)Saved;
  m_dwSavedAreaOffset = (UINT32)RegionOffset;
  m_dwSavedAreaSize = VolumeLength;
  m_bAreaSaved = TRUE;
  return TRUE;
}

BOOLEAN RestoreDriverImage(UINT8* ImageBase, UINT32 Size) {
  if (!m_bAreaSaved) return TRUE;
  // The whole region, offset and length together, must lie in the image.
  const BOOLEAN Fits = m_pbySavedArea != nullptr && ImageBase != nullptr &&
                       (UINT64)m_dwSavedAreaOffset + m_dwSavedAreaSize <= Size;
  if (Fits) gBS->CopyMem(ImageBase + m_dwSavedAreaOffset, m_pbySavedArea, m_dwSavedAreaSize);
  // The saved copy is not used again either way.
  DiscardSavedArea();
  return Fits;
}

BOOLEAN CopyDriverImage(VOID** Buffer, UINTN* Size) {
  if (Buffer == nullptr || Size == nullptr) return FALSE;
  *Buffer = nullptr;
  *Size = 0;
  const UINT32 DataSize = g_sFlashCoreContainer.DataSize;
  if (DataSize == 0) return FALSE;
  // The data area holds kFlashCoreAreaSize bytes; a DataSize beyond the
  // declared or the real capacity would read past it.
  if (DataSize > g_sFlashCoreContainer.AreaSize || DataSize > kFlashCoreAreaSize) return FALSE;

  VOID* Copy = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, DataSize, &Copy)) || Copy == nullptr)
    return FALSE;
  gBS->CopyMem(Copy, g_sFlashCoreContainer.Data, DataSize);
  if (!PrepareDriverImage((UINT8*)Copy, DataSize)) {
    gBS->FreePool(Copy);
    return FALSE;
  }
  *Buffer = Copy;
  *Size = DataSize;
  return TRUE;
}

EFI_STATUS LoadDriverFromBuffer(EFI_HANDLE ImageHandle, UINTN* Stage) {
  if (g_sFlashCoreContainer.DataSize == 0) {
    if (Stage != nullptr) *Stage = kLoadStageEmptyContainer;
    return EFI_NOT_FOUND;
  }

  VOID* Copy = nullptr;
  UINTN CopySize = 0;
  if (!CopyDriverImage(&Copy, &CopySize)) {
    if (Stage != nullptr) *Stage = kLoadStagePrepareFailed;
    return EFI_LOAD_ERROR;
  }

  EFI_HANDLE Loaded = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, ImageHandle, nullptr, Copy, CopySize, &Loaded);
  if (EFI_ERROR(Status)) {
    DiscardSavedArea();
    FreePoolIfSet(gBS, Copy);
    if (Stage != nullptr) *Stage = kLoadStageLoadImage;
    return Status;
  }
  m_hFlashCoreImage = Loaded;

  // The core's entry point runs here; it installs its protocols and reads
  // none of its containers, whose bytes may still be blank.
  Status = gBS->StartImage(m_hFlashCoreImage, nullptr, nullptr);
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = nullptr;
  if (!EFI_ERROR(Status)) {
    EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    Status = gBS->HandleProtocol(m_hFlashCoreImage, &LoadedImageGuid, (VOID**)&LoadedImage);
    if (!EFI_ERROR(Status) && LoadedImage == nullptr) Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    DiscardSavedArea();
    FreePoolIfSet(gBS, Copy);
    if (Stage != nullptr) *Stage = kLoadStageStartImage;
    return Status;
  }

  // The core is linked so that file offsets equal offsets from the image
  // base; the region must fit both the copy and the loaded image.
  UINT32 ImageSize = (UINT32)CopySize;
  if (LoadedImage->ImageSize < ImageSize) ImageSize = (UINT32)LoadedImage->ImageSize;
  const BOOLEAN Restored = RestoreDriverImage((UINT8*)LoadedImage->ImageBase, ImageSize);
  FreePoolIfSet(gBS, Copy);
  return Restored ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

VOID PrintLoadStageMessage(UINTN Stage, EFI_STATUS Status) {
  switch (Stage) {
    case kLoadStageEmptyContainer:
      Print(WSTR("Driver not in buffer\r\n"));
      break;
    case kLoadStagePrepareFailed:
      Print(WSTR("LoadDriverFromBuffer fail!\r\n"));
      break;
    case kLoadStageLoadImage:
      Print(WSTR("LoadImage() Failed! %r\r\n"), Status);
      break;
    case kLoadStageStartImage:
      Print(WSTR("StartImage() Failed! %r\r\n"), Status);
      break;
    default:
      break;
  }
}
