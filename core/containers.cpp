// Payload containers, markers, the copy-out services and the payload
// search in an input file.
#include "core/containers.h"

#include "base/byte_order.h"
#include "base/find_signature.h"
#include "base/signature.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "image/ec_update.h"
#include "smi/image_buffers.h"

// The initialisers spell each tag and marker as a list of characters, so
// that the bytes exist only inside these objects (a string literal could
// be kept as a separate constant as well).
IMAGE_CONTAINER_OF<kBiosAreaSize> g_sBiosImageContainer = {
    {'$', '_', 'P', 'E', 'M', 'B', 'R', 'O', '_', 'B', 'I', 'O', 'S', 'I', 'M', 'G'},
    kBiosAreaSize,
    0,
    {0}};
IMAGE_CONTAINER_OF<kIniAreaSize> g_sIniImageContainer = {
    {'$', '_', 'P', 'E', 'M', 'B', 'R', 'O', '_', 'I', 'N', 'I', '_', 'I', 'M', 'G'},
    kIniAreaSize,
    0,
    {0}};
IMAGE_CONTAINER_OF<kEcAreaSize> g_sEcImageContainer = {
    {'$', '_', 'P', 'E', 'M', 'B', 'R', 'O', '_', 'E', 'C', '_', 'I', 'M', 'G', '_'},
    kEcAreaSize,
    0,
    {0}};
IMAGE_CONTAINER_OF<kCerAreaSize> g_sBiosCerContainer = {
    {'$', '_', 'P', 'E', 'M', 'B', 'R', 'O', '_', 'B', 'I', 'O', 'S', 'C', 'E', 'R'},
    kCerAreaSize,
    0,
    {0}};
IMAGE_CONTAINER_OF<kCr2AreaSize> g_sBiosCr2Container = {
    {'$', '_', 'P', 'E', 'M', 'B', 'R', 'O', '_', 'B', 'I', 'O', 'S', 'C', 'R', '2'},
    kCr2AreaSize,
    0,
    {0}};

CHAR8 DRIVER_VERSION_MARKER[kDriverVersionMarkerSize] = {'Q', '#', 'E', 'F', 'I', '#', 'D', 'R',
                                                         'V', '_', '1', '.', '2', 'd', 0};

UINT8 SECURE_IMAGE_MARKER[kSecureImageMarkerSize] = {'$',  'Q',  'Z',  'N',  0x33, 0x38, 0xA1,
                                                     0xDD, 0x42, 0xC3, 0xAE, 0x4E, 0xB5, 0xC9,
                                                     0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};

namespace {

// A payload in the core's own container is usable when it fits both the
// area the image was built with and the area its header declares.
template <UINT32 kAreaSize>
BOOLEAN PayloadFits(const IMAGE_CONTAINER_OF<kAreaSize>& Container, const CHAR16* Name) {
  const UINT32 dataSize = Container.DataSize;
  const UINT32 areaSize = Container.AreaSize;
  if (dataSize <= kAreaSize && dataSize <= areaSize) return TRUE;
  LogMessage(4, WSTR("%s: container DataSize 0x%x exceeds its area (0x%x, built 0x%x)\r\n"), Name,
             dataSize, areaSize, kAreaSize);
  return FALSE;
}

// The copy-out pattern shared by slots 6 to 8. Only the settings copy
// tells the console why it failed.
template <UINT32 kAreaSize>
BOOLEAN CopyContainer(const IMAGE_CONTAINER_OF<kAreaSize>& Container, const CHAR16* Name,
                      BOOLEAN IsSettings, VOID** Buffer, UINTN* Size) {
  if (Buffer == nullptr || Size == nullptr || gBS == nullptr) return FALSE;
  const UINT32 dataSize = Container.DataSize;
  if (dataSize == 0) {
    if (IsSettings) Print(WSTR("Error: Settings buffer is empty!\n"));
    return FALSE;
  }
  if (!PayloadFits(Container, Name)) return FALSE;

  VOID* copy = nullptr;
  EFI_STATUS status = gBS->AllocatePool(EfiRuntimeServicesData, dataSize, &copy);
  if (EFI_ERROR(status) || copy == nullptr) {
    if (IsSettings) Print(WSTR("Error: AllocatePool file buffer - %r\n"), status);
    return FALSE;
  }
  gBS->CopyMem(copy, const_cast<UINT8*>(Container.Data), dataSize);
  *Buffer = copy;
  *Size = dataSize;
  return TRUE;
}

enum class FindResult { kFound, kAbsent, kBroken };

// Looks for the container tagged Tag in the BufferSize bytes at Buffer.
// kFound: *PayloadOffset is where its data begins and *PayloadSize its
// DataSize, both inside the buffer. kBroken: the tag was found but its
// header or payload does not fit the buffer, or DataSize exceeds AreaSize.
FindResult FindContainer(const UINT8* Buffer, UINT32 BufferSize, const CHAR8* Tag,
                         UINT32* PayloadOffset, UINT32* PayloadSize) {
  UINT32 tagOffset = 0;
  if (!FindSignature(Buffer, BufferSize, Tag, kImageContainerTagSize, &tagOffset)) {
    return FindResult::kAbsent;
  }
  if (BufferSize - tagOffset < kImageContainerHeaderSize) return FindResult::kBroken;
  const UINT8* header = Buffer + tagOffset;
  const UINT32 areaSize = ReadLe32(header + kImageContainerTagSize);
  const UINT32 dataSize = ReadLe32(header + kImageContainerTagSize + 4);
  const UINT32 payloadOffset = tagOffset + kImageContainerHeaderSize;
  if (dataSize > BufferSize - payloadOffset || dataSize > areaSize) return FindResult::kBroken;
  *PayloadOffset = payloadOffset;
  *PayloadSize = dataSize;
  return FindResult::kFound;
}

}  // namespace

void RefreshContainerTags() {
  // Templates with '#' for the '$': the tags themselves stay unique.
  BuildSignature(g_sBiosImageContainer.Tag, "#_PEMBRO_BIOSIMG", kImageContainerTagSize);
  BuildSignature(g_sIniImageContainer.Tag, "#_PEMBRO_INI_IMG", kImageContainerTagSize);
  BuildSignature(g_sEcImageContainer.Tag, "#_PEMBRO_EC_IMG_", kImageContainerTagSize);
}

BOOLEAN EFIAPI CopyBiosImage(VOID** Buffer, UINTN* Size) {
  return CopyContainer(g_sBiosImageContainer, WSTR("CopyBiosImage"), FALSE, Buffer, Size);
}

BOOLEAN EFIAPI CopySettingsImage(VOID** Buffer, UINTN* Size) {
  return CopyContainer(g_sIniImageContainer, WSTR("CopySettingsImage"), TRUE, Buffer, Size);
}

BOOLEAN EFIAPI CopyEcImage(VOID** Buffer, UINTN* Size) {
  return CopyContainer(g_sEcImageContainer, WSTR("CopyEcImage"), FALSE, Buffer, Size);
}

BOOLEAN EFIAPI HasEcImage() {
  return g_sEcImageContainer.DataSize != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI GetEcSizeIndex(UINTN* Value) {
  if (Value == nullptr) return FALSE;
  if (!PayloadFits(g_sEcImageContainer, WSTR("GetEcSizeIndex"))) return FALSE;
  const UINT32 partSize = FuncOlmic_21h(g_sEcImageContainer.DataSize);
  if (partSize == kNoEcPartSize) return FALSE;
  *Value = partSize;
  return TRUE;
}

BOOLEAN GetSecureImage(UINT8* Buffer, UINT32 BufferSize, UINT32* DataOffset, UINT32* DataSize) {
  TraceEnter(WSTR("GetSecureImage"));
  LogMessage(4, WSTR("m_dwRunInputDataSize = %x\n"), BufferSize);
  if (Buffer == nullptr || DataOffset == nullptr || DataSize == nullptr) {
    TraceLeave(WSTR("GetSecureImage (Invalid parameter)"));
    return FALSE;
  }

  UINT32 biosOffset = 0;
  UINT32 biosSize = 0;
  switch (FindContainer(Buffer, BufferSize, g_sBiosImageContainer.Tag, &biosOffset, &biosSize)) {
    case FindResult::kAbsent:
      TraceLeave(WSTR("GetSecureImage (Can't find BIOS image)"));
      return FALSE;
    case FindResult::kBroken:
      TraceLeave(WSTR("GetSecureImage (BIOS image container broken)"));
      return FALSE;
    case FindResult::kFound:
      break;
  }
  *DataSize = biosSize;
  *DataOffset = biosOffset;

  UINT32 ecOffset = 0;
  UINT32 ecSize = 0;
  switch (FindContainer(Buffer, BufferSize, g_sEcImageContainer.Tag, &ecOffset, &ecSize)) {
    case FindResult::kAbsent:
      TraceLeave(WSTR("GetSecureImage"));
      return TRUE;
    case FindResult::kBroken:
      TraceLeave(WSTR("GetSecureImage (EC image container broken)"));
      return FALSE;
    case FindResult::kFound:
      break;
  }
  if (ecSize == 0) {
    TraceLeave(WSTR("GetSecureImage"));
    return TRUE;
  }
  // m_pbyEcImage holds 2 MiB; a larger payload is refused before the
  // firmware is asked about it.
  if (ecSize > kEcImageBufferSize) {
    LogMessage(4, WSTR("EC image 0x%x is larger than the EC buffer (0x%x)\n"), ecSize,
               kEcImageBufferSize);
    TraceLeave(WSTR("GetSecureImage (EC image too big)"));
    return FALSE;
  }
  if (m_pbyEcImage == nullptr) {
    TraceLeave(WSTR("GetSecureImage (EC buffer not allocated)"));
    return FALSE;
  }
  if (FuncOlmic_21h(ecSize) == kNoEcPartSize) {
    TraceLeave(WSTR("GetSecureImage (FuncOlmic_21h fail)"));
    return FALSE;
  }
  m_bEcImageFound = TRUE;
  m_dwEcImageSize = ecSize;
  gBS->CopyMem(m_pbyEcImage, Buffer + ecOffset, ecSize);
  TraceLeave(WSTR("GetSecureImage"));
  return TRUE;
}
