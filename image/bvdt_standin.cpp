// Stand-ins for the image identification until it is built: the two
// finders and the display strings the model and version checks use work
// as they will; each other operation logs "<Name> not available" and
// returns its failure value.
#include "base/bytes.h"
#include "base/find_signature.h"
#include "base/signature.h"
#include "console/log.h"
#include "image/bvdt.h"

CHAR16 m_wcDispPlatformNew[kDisplayStringChars];
CHAR16 m_wcDispVersionNew[kDisplayStringChars];

BOOLEAN FindBvdt(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length) {
  UINT8 pattern[kBvdtSignatureLength];
  BuildSignature(pattern, "#BVDT", sizeof(pattern));
  return FindSignatureEx(Data, DataLength, pattern, sizeof(pattern), Offset, Length);
}

BOOLEAN FindImageMarker(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length) {
  UINT8 pattern[kImageMarkerLength];
  BuildSignature(pattern, "pTA#", sizeof(pattern));
  return FindSignatureEx(Data, DataLength, pattern, sizeof(pattern), Offset, Length);
}

EFI_STATUS GetPlatformInfoFromImageBuffer(CHAR8* Image, UINT32 ImageSize, CHAR16* ModelName,
                                          UINTN ModelNameLength, CHAR16* Version,
                                          UINTN VersionLength) {
  (void)Image;
  (void)ImageSize;
  (void)ModelName;
  (void)ModelNameLength;
  (void)Version;
  (void)VersionLength;
  LogMessage(4, WSTR("GetPlatformInfoFromImageBuffer not available\r\n"));
  return EFI_UNSUPPORTED;
}

BOOLEAN SetBvdtInfo_FD(UINT8* Image, UINT32 ImageSize) {
  (void)Image;
  (void)ImageSize;
  LogMessage(4, WSTR("SetBvdtInfo_FD not available\r\n"));
  return FALSE;
}

void GetBvdtInfo_FD(CHAR16** Platform, CHAR16** Version) {
  LogMessage(4, WSTR("GetBvdtInfo_FD not available\r\n"));
  if (Platform != nullptr) *Platform = nullptr;
  if (Version != nullptr) *Version = nullptr;
}

CHAR16* GetDispPlatformNew() {
  LogMessage(4, WSTR("GetDispPlatformNew not available\r\n"));
  return nullptr;
}

CHAR16* GetDispVersionNew() {
  LogMessage(4, WSTR("GetDispVersionNew not available\r\n"));
  return nullptr;
}

void ResetBvdtState() {
  ZeroBytes(m_wcDispPlatformNew, sizeof(m_wcDispPlatformNew));
  ZeroBytes(m_wcDispVersionNew, sizeof(m_wcDispVersionNew));
}
