// Stand-ins for the image identification until it is built: each logs
// "<Name> not available" and returns its failure value. The driver-marker
// finder is already the real one.
#include "base/find_signature.h"
#include "console/log.h"
#include "image/bvdt.h"

BOOLEAN FindDriverMarker(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length) {
  // The marker holds '#' itself, so its template has '*' in those places;
  // the volatile stores keep the built pattern out of the image.
  static const CHAR8 kTemplate[kDriverMarkerLength] = {'Q', '*', 'E', 'F', 'I',
                                                       '*', 'D', 'R', 'V', '_'};
  UINT8 pattern[kDriverMarkerLength];
  volatile UINT8* out = pattern;
  for (UINT32 i = 0; i < kDriverMarkerLength; ++i)
    out[i] = kTemplate[i] == '*' ? static_cast<UINT8>('#') : static_cast<UINT8>(kTemplate[i]);
  return FindSignatureEx(Data, DataLength, pattern, kDriverMarkerLength, Offset, Length);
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
