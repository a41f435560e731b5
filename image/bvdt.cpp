// BIOS image identification; see the header.
#include "image/bvdt.h"

#include <stddef.h>

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/find_signature.h"
#include "base/signature.h"
#include "base/strings.h"
#include "console/format.h"
#include "console/log.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"
#include "smi/interface_status.h"

UINT8 m_byBvdtInfo[kBvdtWindowBytes] = {0};
CHAR16 m_wcDispPlatformNew[kDisplayStringChars] = {0};
CHAR16 m_wcDispVersionNew[kDisplayStringChars] = {0};

namespace {

// Work buffers of the image lookup: a field's text of up to 255
// characters, its NUL and one more zero.
constexpr UINTN kFieldWorkChars = 257;
constexpr UINTN kFieldTextChars = 255;
constexpr UINT32 kWindowVersionText = kBvdtVersionMarker + 1;
constexpr UINT32 kWindowModelText = kBvdtModelMarker + 1;
constexpr UINTN kModelNameAsciiBytes = 256;  // 255 characters and a NUL

// The driver marker holds '#' itself, so its template has '*' in those
// places; the volatile stores keep the built pattern out of the image.
void BuildDriverMarker(UINT8* Out) {
  static const CHAR8 kTemplate[kDriverMarkerLength] = {'Q', '*', 'E', 'F', 'I',
                                                       '*', 'D', 'R', 'V', '_'};
  volatile UINT8* out = Out;
  for (UINT32 i = 0; i < kDriverMarkerLength; ++i)
    out[i] = kTemplate[i] == '*' ? static_cast<UINT8>('#') : kTemplate[i];
}

// The text that starts FieldOffset bytes into Image widened into Work
// (kFieldWorkChars characters, zero-filled): up to its NUL, 255 characters
// or the end of the image, whichever comes first.
void WidenField(CHAR16* Work, const UINT8* Image, UINT32 ImageSize, UINT64 FieldOffset) {
  ZeroBytes(Work, kFieldWorkChars * sizeof(CHAR16));
  if (FieldOffset >= ImageSize) return;
  const UINT64 available = ImageSize - FieldOffset;
  const UINTN limit = available < kFieldTextChars ? static_cast<UINTN>(available) : kFieldTextChars;
  const UINT8* text = Image + FieldOffset;
  for (UINTN i = 0; i < limit && text[i] != 0; ++i) Work[i] = text[i];
}

// Work from its second character (behind the '$') into Out: exactly
// Length characters, zeros past the work buffer, then a NUL.
void CopyField(CHAR16* Out, UINTN Length, const CHAR16* Work) {
  if (Out == nullptr) return;
  for (UINTN i = 0; i < Length; ++i) Out[i] = i + 1 < kFieldWorkChars ? Work[i + 1] : 0;
  Out[Length] = 0;
}

// An ASCII text of at most Limit bytes into a display string, cut at 63
// characters as the "%a" format into the 128-byte buffer cuts it.
void SetDisplayString(CHAR16* Display, const UINT8* Text, UINT32 Limit) {
  FormatW(Display, kDisplayStringChars, WSTR("%.*a"), static_cast<int>(Limit), Text);
}

// The running platform's model name, each character narrowed to its low
// byte, at most 255 of them and a NUL. The identity record is packed, so
// its characters are read bytewise.
void CurrentModelNameAscii(CHAR8* Out) {
  const UINT8* name =
      reinterpret_cast<const UINT8*>(&g_sPlatformIdentity) + offsetof(PLATFORM_IDENTITY, ModelName);
  UINTN i = 0;
  for (; i + 1 < kModelNameAsciiBytes; ++i) {
    const UINT16 c = ReadLe16(name + 2 * i);
    if (c == 0) break;
    Out[i] = static_cast<CHAR8>(c);
  }
  Out[i] = 0;
}

}  // namespace

BOOLEAN FindBvdt(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length) {
  UINT8 pattern[kBvdtSignatureLength];
  BuildSignature(pattern, "#BVDT", kBvdtSignatureLength);
  return FindSignatureEx(Data, DataLength, pattern, kBvdtSignatureLength, Offset, Length);
}

BOOLEAN FindImageMarker(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length) {
  UINT8 pattern[kImageMarkerLength];
  BuildSignature(pattern, "pTA#", kImageMarkerLength);
  return FindSignatureEx(Data, DataLength, pattern, kImageMarkerLength, Offset, Length);
}

BOOLEAN FindDriverMarker(const VOID* Data, UINT32 DataLength, UINT32* Offset, UINT32* Length) {
  UINT8 pattern[kDriverMarkerLength];
  BuildDriverMarker(pattern);
  return FindSignatureEx(Data, DataLength, pattern, kDriverMarkerLength, Offset, Length);
}

EFI_STATUS GetPlatformInfoFromImageBuffer(CHAR8* Image, UINT32 ImageSize, CHAR16* ModelName,
                                          UINTN ModelNameLength, CHAR16* Version,
                                          UINTN VersionLength) {
  TraceEnter(WSTR("GetPlatformInfoFromImageBuffer"));
  UINT32 offset = 0;
  if (!FindBvdt(Image, ImageSize, &offset, nullptr)) {
    TraceLeave(WSTR("GetPlatformInfoFromImageBuffer (can't find BVDT)"));
    return EFI_UNSUPPORTED;
  }
  LogMessage(4, WSTR(" BVDT Location : 0x%x\n"), offset);

  const auto* image = reinterpret_cast<const UINT8*>(Image);
  CHAR16 version[kFieldWorkChars];
  CHAR16 model[kFieldWorkChars];
  WidenField(version, image, ImageSize, static_cast<UINT64>(offset) + kBvdtVersionMarker);
  if (version[0] == '$') {
    WidenField(model, image, ImageSize, static_cast<UINT64>(offset) + kBvdtModelMarker);
    if (model[0] == '$') {
      CopyField(ModelName, ModelNameLength, model);
      CopyField(Version, VersionLength, version);
      LogMessage(4, WSTR(" BIOS Version : %s\n"), Version);
      LogMessage(4, WSTR("   Model Name : %s\n"), ModelName);
      TraceLeave(WSTR("GetPlatformInfoFromImageBuffer"));
      return EFI_SUCCESS;
    }
  }
  TraceLeave(WSTR("GetPlatformInfoFromImageBuffer (incorrect format)"));
  return EFI_UNSUPPORTED;
}

BOOLEAN SetBvdtInfo_FD(UINT8* Image, UINT32 ImageSize) {
  UINT32 offset = 0;
  if (!FindBvdt(Image, ImageSize, &offset, nullptr)) {
    LogMessage(4, WSTR("SetBvdtInfo_FD() Signature #BVDT not found.\r\n"));
    return FALSE;
  }
  // A record in the image's last bytes: the window's missing bytes read as
  // zero, so its texts end at the image's end.
  const UINT32 available = ImageSize - offset;
  ZeroBytes(m_byBvdtInfo, sizeof(m_byBvdtInfo));
  CopyBytes(m_byBvdtInfo, Image + offset,
            available < kBvdtWindowBytes ? available : kBvdtWindowBytes);

  LogMessage(4, WSTR("===== #BVDT Info ===== \n"));
  LogDump(m_byBvdtInfo, kBvdtWindowBytes);
  LogMessage(4, WSTR("===== #BVDT Info ===== \n\n"));

  SetDisplayString(m_wcDispPlatformNew, m_byBvdtInfo + kWindowModelText,
                   kBvdtWindowBytes - kWindowModelText);
  SetDisplayString(m_wcDispVersionNew, m_byBvdtInfo + kWindowVersionText,
                   kBvdtWindowBytes - kWindowVersionText);
  LogMessage(4, WSTR("Platform (%s)\r\nVersion  (%s)\r\n\r\n"), m_wcDispPlatformNew,
             m_wcDispVersionNew);
  return TRUE;
}

void GetBvdtInfo_FD(CHAR16** Platform, CHAR16** Version) {
  if (Platform != nullptr) *Platform = m_wcDispPlatformNew;
  if (Version != nullptr) *Version = m_wcDispVersionNew;
  if (g_sFunctionalSwitch.MultiModelName != 1) {
    LogMessage(4, WSTR("Multi platform compare (disable)\r\n"));
    return;
  }

  CHAR8 current[kModelNameAsciiBytes];
  CurrentModelNameAscii(current);
  const BOOLEAN takeVersion = g_sIniSettings.dwPlatformVersionFlag == 1 ? TRUE : FALSE;
  for (UINT32 i = 1; i <= kIniPlatformListCount; ++i) {
    // An empty entry is skipped: it neither shows nor matches.
    const CHAR8* name = g_sIniSettings.szPlatformName[i];
    if (name[0] == 0) continue;
    SetDisplayString(m_wcDispPlatformNew, reinterpret_cast<const UINT8*>(name), kIniTextBytes);
    if (takeVersion) {
      SetDisplayString(m_wcDispVersionNew,
                       reinterpret_cast<const UINT8*>(g_sIniSettings.szPlatformVersion[i]),
                       kIniTextBytes);
    }
    if (StringCompareBounded(name, current, kIniTextBytes) == 0) break;
  }
}

CHAR16* GetDispPlatformNew() {
  return m_wcDispPlatformNew;
}

CHAR16* GetDispVersionNew() {
  return m_wcDispVersionNew;
}

void ResetBvdtState() {
  ZeroBytes(m_byBvdtInfo, sizeof(m_byBvdtInfo));
  ZeroBytes(m_wcDispPlatformNew, sizeof(m_wcDispPlatformNew));
  ZeroBytes(m_wcDispVersionNew, sizeof(m_wcDispVersionNew));
}
