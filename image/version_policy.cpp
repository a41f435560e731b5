// Model and version checks of a new ROM image; see the header.
#include "image/version_policy.h"

#include "base/bytes.h"
#include "base/strings.h"
#include "build_settings.h"
#include "console/format.h"
#include "console/log.h"
#include "console/print.h"
#include "image/bvdt.h"
#include "image/oem_prompts.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"
#include "smi/interface_status.h"
#include "smi/oem_calls.h"

namespace {

// A model name or version in a work buffer: 254 characters and a NUL.
constexpr UINTN kTextBytes = 255;
// A text narrowed from a CHAR16 string: 255 characters and a NUL.
constexpr UINTN kNarrowBytes = 256;
// Room for a normalised version: a text of kTextBytes - 1 characters has
// at most 128 pieces (one character and a dot each), and a piece of p
// characters becomes '.' and max(4, p) digits.
constexpr UINTN kNormalisedBytes = 1024;
static_assert(5 * ((kTextBytes - 1 + 1) / 2) + (kTextBytes - 1) < kNormalisedBytes);

constexpr UINTN kIdentityTextChars = 256;
static_assert(sizeof(PLATFORM_IDENTITY::ModelName) == kIdentityTextChars * sizeof(CHAR16));
static_assert(sizeof(PLATFORM_IDENTITY::ModelVersion) == kIdentityTextChars * sizeof(CHAR16));

// The firmware's conditional-datum check of the new version.
constexpr UINT8 kConditionTypeBiosVersion = 4;
constexpr UINT8 kConditionFormatAscii = 1;

BOOLEAN IsOrlaPlatform() {
  return IsVendorId(kVendorIdOrla);
}

// The byte at Offset of the Size bytes at Image; 0 past the end, so a
// marker that lies outside the image is never '$'.
CHAR8 ImageByte(const CHAR8* Image, UINT32 Size, UINT64 Offset) {
  return Image != nullptr && Offset < Size ? Image[Offset] : 0;
}

// The ASCII text at Offset of the image into Out (Capacity bytes): up to
// its NUL, the end of the image or Capacity - 1 characters, terminated.
void CopyImageText(CHAR8* Out, UINTN Capacity, const CHAR8* Image, UINT32 Size, UINT64 Offset) {
  UINTN n = 0;
  if (Image != nullptr && Offset < Size) {
    const CHAR8* text = Image + Offset;
    const UINT64 room = Size - Offset;
    while (n + 1 < Capacity && n < room && text[n] != 0) {
      Out[n] = text[n];
      ++n;
    }
  }
  Out[n] = 0;
}

// The status that carries the comparison of two normalised texts: the
// difference of their first differing bytes (strcmp order), an older new
// version as kPolicyVersionOlder.
EFI_STATUS ComparisonStatus(const CHAR8* New, const CHAR8* Current) {
  UINTN i = 0;
  while (New[i] == Current[i] && New[i] != 0) ++i;
  const INT32 difference = static_cast<INT32>(New[i]) - static_cast<INT32>(Current[i]);
  return difference < 0 ? kPolicyVersionOlder : static_cast<EFI_STATUS>(difference);
}

BOOLEAN IsLetter(CHAR8 c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
BOOLEAN IsDigit(CHAR8 c) {
  return c >= '0' && c <= '9';
}

void BlankLetters(CHAR8* Text) {
  for (UINTN i = 0; Text[i] != 0; ++i)
    if (IsLetter(Text[i])) Text[i] = ' ';
}

// Appends '.' and the decimal number whose digits are Digits[0..Count) with
// at least four digits, as "%04d" shows it. The digits are carried as text
// (leading zeros dropped), so a number of any length keeps its value.
void AppendComponent(CHAR8* Out, UINTN& Used, const CHAR8* Digits, UINTN Count) {
  while (Count > 1 && Digits[0] == '0') {
    ++Digits;
    --Count;
  }
  Out[Used++] = '.';
  for (UINTN pad = Count; pad < 4; ++pad) Out[Used++] = '0';
  for (UINTN i = 0; i < Count; ++i) Out[Used++] = Digits[i];
}

// Text (letters already blanked) as ".nnnn" per piece between dots: each
// piece stripped of spaces (empty pieces skipped) and read as an unsigned
// decimal number up to its first non-digit (no leading digit reads as 0).
void NormaliseVersion(CHAR8* Out, const CHAR8* Text) {
  UINTN used = 0;
  UINTN i = 0;
  while (Text[i] != 0) {
    UINTN start = i;
    while (Text[i] != 0 && Text[i] != '.') ++i;
    UINTN end = i;
    if (Text[i] == '.') ++i;
    while (start < end && Text[start] == ' ') ++start;
    while (end > start && Text[end - 1] == ' ') --end;
    if (start == end) continue;
    UINTN digits = 0;
    while (start + digits < end && IsDigit(Text[start + digits])) ++digits;
    static const CHAR8 kZero[] = {'0'};
    if (digits == 0)
      AppendComponent(Out, used, kZero, 1);
    else
      AppendComponent(Out, used, Text + start, digits);
  }
  Out[used] = 0;
}

// Moves the Count characters at Text + From to Text (From >= 0; a forward
// copy, since the source never lies before the destination).
void MoveToFront(CHAR8* Text, UINTN From, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) Text[i] = Text[From + i];
}

CHAR8 ToLower(CHAR8 c) {
  return c >= 'A' && c <= 'Z' ? static_cast<CHAR8>(c + ('a' - 'A')) : c;
}

// A CHAR16 text of the platform identity (256 characters, unaligned in the
// packed record) in ASCII: the low byte of each of at most 255 characters.
void NarrowIdentityText(CHAR8* Out, UINTN Capacity, const VOID* Field) {
  CHAR16 wide[kIdentityTextChars];
  CopyBytes(wide, Field, sizeof(wide));
  wide[kIdentityTextChars - 1] = 0;
  FormatA(Out, Capacity, (const CHAR8*)"%s", wide);
}

// The error exit of CheckNewRomFVPlatformInfo: the trace names the status
// by its low 32 bits.
EFI_STATUS LeaveCheckWith(EFI_STATUS Status) {
  CHAR16 reason[256];
  FormatW(reason, 256, WSTR("CheckNewRomFVPlatformInfo (%d)"), static_cast<INT32>(Status));
  TraceLeave(reason);
  return Status;
}

}  // namespace

BOOLEAN ReportPlatformCmpStatus(EFI_STATUS Status) {
  if (Status == kPolicyModelMismatch) {
    Print(WSTR("Model name not match.\r\n"));
    return FALSE;
  }
  if (Status == kPolicyModelNotListed) {
    Print(WSTR("No matched ID in [Platform_Check].\r\n"));
    return FALSE;
  }
  return TRUE;
}

BOOLEAN ReportVersionCmpStatus(EFI_STATUS Status) {
  switch (Status) {
    case kPolicyVersionOlder:
      Print(WSTR("The version of ROM file is not newer than current BIOS.\r\n"));
      return FALSE;
    case kPolicySameVersion:
      Print(WSTR("The version of ROM file is the same as current BIOS.\r\n"));
      return FALSE;
    case kPolicyVersionFormatInvalid:
      Print(WSTR("The version format in [BIOSVersionFormat] invalid.\r\n"));
      return FALSE;
    case kPolicyFirmwareCheckFailed:
      Print(WSTR("OLMIC 45h fail.\r\n"));
      return FALSE;
    case kPolicyFirmwareRefusedVersion:
      Print(WSTR("%a\n"), g_sIniSettings.szCheckByBiosErrorMessage);
      return FALSE;
    default:
      return TRUE;
  }
}

EFI_STATUS CheckNewRomFVPlatformInfo(CHAR8* Image, UINT32 RomSize) {
  TraceEnter(WSTR("CheckNewRomFVPlatformInfo"));
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  if (sw.OLMICVersion >= kImageMarkerOlmicVersion && IsAtCheckPassed() &&
      sw.UpdateEcWithPercentage == 0 && sw.UpdateEc == 0 &&
      !FindImageMarker(Image, RomSize, nullptr, nullptr))
    return LeaveCheckWith(kPolicyImageMarkerMissing);

  LogMessage(4, WSTR("Check Platform (%d)\r\nCheck Version  (%d)\r\n"), sw.CheckModelName,
             sw.CheckVersion);
  if (sw.CheckModelName == 0 && sw.CheckVersion == 0) {
    TraceLeave(WSTR("CheckNewRomFVPlatformInfo"));
    return 0;
  }

  UINT32 bvdt = 0;
  if (!FindBvdt(Image, RomSize, &bvdt, nullptr)) return LeaveCheckWith(kPolicyNoBvdt);
  CHAR8 text[kTextBytes];
  if (ImageByte(Image, RomSize, UINT64{bvdt} + kBvdtModelMarker) == '$') {
    CopyImageText(text, sizeof(text), Image, RomSize, UINT64{bvdt} + kBvdtModelMarker + 1);
    FormatW(m_wcDispPlatformNew, kDisplayStringChars, WSTR("%a"), text);
  }
  CHAR8 newVersion[kTextBytes];
  newVersion[0] = 0;
  if (ImageByte(Image, RomSize, UINT64{bvdt} + kBvdtVersionMarker) == '$') {
    CopyImageText(newVersion, sizeof(newVersion), Image, RomSize,
                  UINT64{bvdt} + kBvdtVersionMarker + 1);
    FormatW(m_wcDispVersionNew, kDisplayStringChars, WSTR("%a"), newVersion);
  }
  PLATFORM_IDENTITY identity;
  GetPlatformIdentity(&identity);
  CHAR8 currentVersion[kTextBytes];
  NarrowIdentityText(currentVersion, sizeof(currentVersion), identity.ModelVersion);

  if (sw.CheckModelName != 0 && !GetPlatformChkStatus()) return LeaveCheckWith(kPolicyVersionOlder);

  if (sw.CheckVersion != 0) {
    const EFI_STATUS status = VersionCmp(newVersion, currentVersion);
    if (IsOrlaPlatform()) {
      if (!OrlaVersionDecision(status)) return LeaveCheckWith(kPolicyVersionOlder);
    } else if (!ReportVersionCmpStatus(status)) {
      return LeaveCheckWith(status);
    }
  }
  TraceLeave(WSTR("CheckNewRomFVPlatformInfo"));
  return 0;
}

BOOLEAN GetPlatformChkStatus() {
  TraceEnter(WSTR("GetPlatformChkStatus"));
  PLATFORM_IDENTITY identity;
  GetPlatformIdentity(&identity);
  CHAR8 currentModel[kNarrowBytes];
  CHAR8 newModel[kNarrowBytes];
  NarrowIdentityText(currentModel, sizeof(currentModel), identity.ModelName);
  FormatA(newModel, sizeof(newModel), (const CHAR8*)"%.*s",
          static_cast<int>(kDisplayStringChars - 1), m_wcDispPlatformNew);

  INT64 match = kPolicyNoMatchIndex;
  const EFI_STATUS status = PlatformCmp(newModel, currentModel, &match);
  if (IsOrlaPlatform()) {
    const BOOLEAN go = OrlaPlatformDecision(status);
    TraceLeave(go ? WSTR("GetPlatformChkStatus") : WSTR("GetPlatformChkStatus (Orla refused)"));
    return go;
  }
  if (g_sIniSettings.dwPlatformVersionFlag == 1 && match >= 0 && match < kIniPlatformListCount)
    FormatW(m_wcDispVersionNew, kDisplayStringChars, WSTR("%a"),
            g_sIniSettings.szPlatformVersion[match + 1]);
  const BOOLEAN pass = ReportPlatformCmpStatus(status);
  TraceLeave(pass ? WSTR("GetPlatformChkStatus") : WSTR("GetPlatformChkStatus (Model check fail)"));
  return pass;
}

EFI_STATUS PlatformCmp(CHAR8* NewModel, CHAR8* CurrentModel, INT64* MatchIndex) {
  INT64 unused = 0;
  if (MatchIndex == nullptr) MatchIndex = &unused;
  *MatchIndex = kPolicyNoMatchIndex;
  TraceEnter(WSTR("PlatformCmp"));
  // On means 1, as every other reader of the switch takes it.
  if (g_sFunctionalSwitch.MultiModelName != 1) {
    const EFI_STATUS status = StringEqual(CurrentModel, NewModel) ? 0 : kPolicyModelMismatch;
    CHAR16 leave[256];
    FormatW(leave, 256, WSTR("PlatformCmp (%d)\n"), static_cast<INT32>(status));
    TraceLeave(leave);
    return status;
  }
  EFI_STATUS status = kPolicyModelNotListed;
  for (UINT32 i = 0; i < kIniPlatformListCount; ++i) {
    const CHAR8* entry = g_sIniSettings.szPlatformName[i + 1];
    if (entry[0] == 0) continue;
    *MatchIndex = i;
    if (StringEqual(entry, CurrentModel)) {
      status = 0;
      break;
    }
  }
  TraceLeave(WSTR("PlatformCmp"));
  return status;
}

EFI_STATUS VersionCmp(CHAR8* NewVersion, CHAR8* CurrentVersion) {
  TraceEnter(WSTR("VersionCmp"));
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  if (sw.VersionCheckByBios != 0) {
    // A length above 0xFFFF is sent as 0xFFFF, which the call refuses as
    // too long, rather than cut to a wrong short length.
    const UINT16 length = static_cast<UINT16>(StringLengthBounded(NewVersion, 0xFFFF));
    UINT8 allowed = 0;
    if (!SMI_CheckCondData(kConditionTypeBiosVersion, kConditionFormatAscii, length,
                           reinterpret_cast<UINT8*>(NewVersion), &allowed)) {
      TraceLeave(WSTR("VersionCmp (SMI_CheckCondData fail)"));
      return kPolicyFirmwareCheckFailed;
    }
    if (allowed == 0) {
      TraceLeave(WSTR("VersionCmp (BIOS refused the new version)"));
      return kPolicyFirmwareRefusedVersion;
    }
  }
  if (StringLength(NewVersion) == 0 || StringEqual(CurrentVersion, (const CHAR8*)"N/A")) {
    TraceLeave(WSTR("VersionCmp (version not comparable)"));
    return kPolicyVersionNotComparable;
  }
  EFI_STATUS status;
  if (sw.EnableVersionFormat != 0) {
    CHAR8 format[256];
    StringCopy(format, sizeof(format), g_sIniSettings.szVersionFormat);
    status = BiosVerFmtCmp(format, NewVersion, CurrentVersion);
  } else {
    status = BiosVerCmp(NewVersion, CurrentVersion);
  }
  if (status == 0 && sw.AllowSameVersionUpdate == 0) status = kPolicySameVersion;
  TraceLeave(WSTR("VersionCmp"));
  return status;
}

EFI_STATUS BiosVerCmp(CHAR8* NewVersion, CHAR8* CurrentVersion) {
  TraceEnter(WSTR("BiosVerCmp"));
  CHAR8 newCopy[kTextBytes];
  CHAR8 currentCopy[kTextBytes];
  StringCopy(newCopy, sizeof(newCopy), NewVersion);
  StringCopy(currentCopy, sizeof(currentCopy), CurrentVersion);
  BlankLetters(newCopy);
  BlankLetters(currentCopy);
  CHAR8 newNormalised[kNormalisedBytes];
  CHAR8 currentNormalised[kNormalisedBytes];
  NormaliseVersion(newNormalised, newCopy);
  NormaliseVersion(currentNormalised, currentCopy);
  const EFI_STATUS status = ComparisonStatus(newNormalised, currentNormalised);
  TraceLeave(WSTR("BiosVerCmp"));
  return status;
}

EFI_STATUS BiosVerFmtCmp(CHAR8* Format, CHAR8* NewVersion, CHAR8* CurrentVersion) {
  TraceEnter(WSTR("BiosVerFmtCmp"));
  CHAR8 newCopy[kTextBytes];
  CHAR8 currentCopy[kTextBytes];
  StringCopy(newCopy, sizeof(newCopy), NewVersion);
  StringCopy(currentCopy, sizeof(currentCopy), CurrentVersion);
  const UINTN length = StringLength(Format);

  // Don't-care characters: a leading run of 'D', else every 'D'.
  const BOOLEAN leading = length > 0 && Format[0] == 'D' ? TRUE : FALSE;
  UINTN dontCare = 0;
  if (leading) {
    while (dontCare < length && Format[dontCare] == 'D') ++dontCare;
  } else {
    for (UINTN i = 0; i < length; ++i)
      if (Format[i] == 'D') ++dontCare;
  }
  const UINTN masked = length - dontCare;

  const UINTN newLength = StringLength(newCopy);
  const UINTN currentLength = StringLength(currentCopy);
  if (newLength > length || newLength < masked || currentLength > length ||
      currentLength < masked) {
    TraceLeave(WSTR("BiosVerFmtCmp (version length invalid)"));
    return kPolicyVersionFormatInvalid;
  }
  // A leading run compares the versions' last characters: they and the
  // mask behind the run move to the front; the rest stays as it was.
  if (leading && masked > 0) {
    MoveToFront(newCopy, newLength - masked, masked);
    MoveToFront(currentCopy, currentLength - masked, masked);
    MoveToFront(Format, dontCare, masked);
  }
  for (UINTN i = 0; i < masked; ++i) {
    switch (Format[i]) {
      case 'N':
        break;
      case 'T':
        newCopy[i] = ToLower(newCopy[i]);
        currentCopy[i] = ToLower(currentCopy[i]);
        break;
      case 'X':
      case '.':
        newCopy[i] = '.';
        currentCopy[i] = '.';
        break;
      default:
        TraceLeave(WSTR("BiosVerFmtCmp (VersionFormat invalid)"));
        return kPolicyVersionFormatInvalid;
    }
  }
  const EFI_STATUS status = ComparisonStatus(newCopy, currentCopy);
  TraceLeave(WSTR("BiosVerFmtCmp"));
  return status;
}
