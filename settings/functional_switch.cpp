#include "settings/functional_switch.h"

#include <stdarg.h>
#include <stddef.h>

#include "base/bytes.h"
#include "base/pool.h"
#include "console/format.h"
#include "console/log.h"
#include "console/print.h"
#include "build_settings.h"
#include "console/efi_globals.h"
#include "settings/platform_policy.h"

FUNCTIONAL_SWITCH g_sFunctionalSwitch = {};
BOOLEAN m_bSwitchInitialized = FALSE;

namespace {

constexpr UINT32 kHighestRevision = 3;

// Byte ranges exchanged between two records, by the lowest revision that
// carries them. Revision and the core-internal fields (offsets 839 to 844)
// lie outside every range.
struct COPY_RANGE {
  UINT32 Revision;
  UINT32 Offset;
  UINT32 Length;
};

// The rows add up: two records of revision 2 exchange the first two, offsets 4 to 324. Revision 3
// needs two rows because its fields lie on both sides of the core-internal gap, at 325 to 838 and
// 845 to 1230.
constexpr COPY_RANGE kCopyRanges[] = {
    {1, offsetof(FUNCTIONAL_SWITCH, Confirm),
     offsetof(FUNCTIONAL_SWITCH, MultiModelName) - offsetof(FUNCTIONAL_SWITCH, Confirm)},
    {2, offsetof(FUNCTIONAL_SWITCH, MultiModelName),
     offsetof(FUNCTIONAL_SWITCH, EnableLog) - offsetof(FUNCTIONAL_SWITCH, MultiModelName)},
    {3, offsetof(FUNCTIONAL_SWITCH, EnableLog),
     offsetof(FUNCTIONAL_SWITCH, ForceFlashAlp) - offsetof(FUNCTIONAL_SWITCH, EnableLog)},
    {3, offsetof(FUNCTIONAL_SWITCH, EnableMultiFd),
     sizeof(FUNCTIONAL_SWITCH) - offsetof(FUNCTIONAL_SWITCH, EnableMultiFd)},
};
// These pin the byte layout that both sides of an exchange rely on. A field added or resized
// inside a range stops the build here instead of silently shifting the settings behind it.
static_assert(kCopyRanges[0].Offset == 4 && kCopyRanges[0].Length == 315);
static_assert(kCopyRanges[1].Offset == 319 && kCopyRanges[1].Length == 6);
static_assert(kCopyRanges[2].Offset == 325 && kCopyRanges[2].Length == 514);
static_assert(kCopyRanges[3].Offset == 845 && kCopyRanges[3].Length == 386);

// The dump: a title row starts a section, field rows follow it.
enum DUMP_KIND : UINT8 { kTitle, kByte, kDword, kHexWord, kText64 };

// Title rows do not use Offset. For the others Kind alone decides how many bytes are read, so it
// has to match the field: kByte on a four-byte number would show only its lowest byte.
struct DUMP_ROW {
  DUMP_KIND Kind;
  const char* Label;
  UINT32 Offset;
};

#define FS_FIELD(kind, label, field) \
  { kind, label, offsetof(FUNCTIONAL_SWITCH, field) }

constexpr DUMP_ROW kDumpRows[] = {
    {kTitle, "[General]", 0},
    FS_FIELD(kByte, "Confirm", Confirm),
    FS_FIELD(kByte, "VerifyChecksum", bVerifyChecksum),
    FS_FIELD(kByte, "DisableSecureCapsuleFlash", DisableSecureCapsuleFlash),
    FS_FIELD(kHexWord, "VendorID", VendorID),
    FS_FIELD(kHexWord, "OLMICVersion", OLMICVersion),
    {kTitle, "[Model Name and Version]", 0},
    FS_FIELD(kByte, "SkipModelCheck", SkipModelCheck),
    FS_FIELD(kByte, "CheckModelName", CheckModelName),
    FS_FIELD(kByte, "CheckVersion", CheckVersion),
    FS_FIELD(kByte, "ShowModelName", ShowModelName),
    FS_FIELD(kByte, "ShowVersion", ShowVersion),
    FS_FIELD(kByte, "AllowSameVersionUpdate", AllowSameVersionUpdate),
    FS_FIELD(kByte, "MultiModelName", MultiModelName),
    FS_FIELD(kByte, "VersionCheckByBios", VersionCheckByBios),
    FS_FIELD(kByte, "EnableVersionFormat", EnableVersionFormat),
    {kTitle, "[Query Map]", 0},
    FS_FIELD(kByte, "QueryProtectMap", QueryProtectMap),
    FS_FIELD(kByte, "QueryRegionMap", QueryRegionMap),
    {kTitle, "[AC DC]", 0},
    FS_FIELD(kByte, "CheckAC", CheckAC),
    FS_FIELD(kByte, "CheckDC", CheckDC),
    {kTitle, "[Retry Settings]", 0},
    FS_FIELD(kByte, "SMIErrorRetryCount", SMIErrorRetryCount),
    FS_FIELD(kDword, "SMIErrorRetryDelay", SMIErrorRetryDelay),
    FS_FIELD(kDword, "VerifyErrorRetryCount", VerifyErrorRetryCount),
    {kTitle, "[Flash Region]", 0},
    FS_FIELD(kByte, "Bios", Bios),
    FS_FIELD(kByte, "GbE", GbE),
    FS_FIELD(kByte, "ME", ME),
    FS_FIELD(kByte, "PlatformData", PlatformData),
    FS_FIELD(kByte, "DESC", DESC),
    {kTitle, "[Flash Option]", 0},
    FS_FIELD(kByte, "CompareBeforeWrite", CompareBeforeWrite),
    FS_FIELD(kByte, "FlashDevice", FlashDevice),
    FS_FIELD(kByte, "VerifyAfterWrite", VerifyAfterWrite),
    {kTitle, "[Partial Flash]", 0},
    FS_FIELD(kByte, "FlashProtectArea", FlashProtectArea),
    FS_FIELD(kDword, "FlashAreaType", FlashAreaType),
    FS_FIELD(kByte, "UpdateFSA", UpdateFSA),
    FS_FIELD(kDword, "UpdateOffset", UpdateOffset),
    FS_FIELD(kDword, "UpdateSize", UpdateSize),
    FS_FIELD(kDword, "UpdateAddress", UpdateAddress),
    {kTitle, "[EC]", 0},
    FS_FIELD(kByte, "UpdateEcWithBiosAndPercentage", UpdateEcWithBiosAndPercentage),
    FS_FIELD(kByte, "UpdateEcWithPercentage", UpdateEcWithPercentage),
    FS_FIELD(kByte, "UpdateEcWithBios", UpdateEcWithBios),
    FS_FIELD(kByte, "UpdateEc", UpdateEc),
    {kTitle, "[Final Action]", 0},
    FS_FIELD(kByte, "Reboot", Reboot),
    FS_FIELD(kByte, "Shutdown", Shutdown),
    FS_FIELD(kByte, "ClearCMOS", ClearCMOS),
    {kTitle, "[Secure Flash Action Override]", 0},
    FS_FIELD(kByte, "OverrideReboot", OverrideReboot),
    FS_FIELD(kByte, "OverrideShutdown", OverrideShutdown),
    FS_FIELD(kByte, "OverrideS3", OverrideS3),
    FS_FIELD(kByte, "OverrideDoNothing", OverrideDoNothing),
    {kTitle, "[Factory Copy]", 0},
    FS_FIELD(kByte, "RestoreFactoryCopy", RestoreFactoryCopy),
    {kTitle, "[Security Flash Factory Update]", 0},
    FS_FIELD(kByte, "UpdateFactoryCopy", UpdateFactoryCopy),
    FS_FIELD(kByte, "UpdateNvStorage", UpdateNvStorage),
    {kTitle, "[Engineering Error Disable Switch]", 0},
    FS_FIELD(kByte, "SkipSecureBootProtectionCheck", SkipSecureBootProtectionCheck),
    {kTitle, "[Multi FD]", 0},
    FS_FIELD(kByte, "EnableMultiFd", EnableMultiFd),
    FS_FIELD(kText64, "MFDFileBios", MFDFileBios),
    FS_FIELD(kText64, "MFDFileMe", MFDFileMe),
    FS_FIELD(kText64, "MFDFileIni", MFDFileIni),
};

#undef FS_FIELD

constexpr UINTN kDumpBytes = 0x4000;                       // 16 KiB
constexpr UINTN kDumpChars = kDumpBytes / sizeof(CHAR16);  // 8192, terminator included
constexpr UINTN kRuleLength = 66;
constexpr UINTN kTextFieldChars = 64;
constexpr UINT8 kDumpLevel = 4;

// Little-endian value of Width bytes at Offset of the record.
UINT32 ReadField(const FUNCTIONAL_SWITCH* Switch, UINT32 Offset, UINT32 Width) {
  const auto* bytes = reinterpret_cast<const UINT8*>(Switch) + Offset;
  UINT32 value = 0;
  for (UINT32 i = Width; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Appends formatted text at *Used, bounded by the buffer; text that does
// not fit is cut.
void Append(CHAR16* Text, UINTN* Used, const CHAR16* Format, ...) {
  // *Used counts characters without the terminator, which needs one more place. Once 8191 are
  // used, further calls add nothing, so the rest of the dump is dropped without an error.
  if (*Used + 1 >= kDumpChars) return;
  va_list args;
  va_start(args, Format);
  *Used += VFormatW(Text + *Used, kDumpChars - *Used, Format, args);
  va_end(args);
}

void AppendRule(CHAR16* Text, UINTN* Used) {
  // The loop writes at index 8190 at the latest, so the terminator that follows still fits at
  // 8191, the last place, even when the buffer is full.
  for (UINTN i = 0; i < kRuleLength && *Used + 1 < kDumpChars; ++i) Text[(*Used)++] = '-';
  Text[*Used] = 0;
}

void AppendRow(CHAR16* Text, UINTN* Used, const DUMP_ROW& Row) {
  const auto* label = reinterpret_cast<const CHAR8*>(Row.Label);
  switch (Row.Kind) {
    case kTitle:
      Append(Text, Used, WSTR("\r\n\r\n%33a\r\n"), label);
      break;
    case kByte:
      Append(Text, Used, WSTR("%33a         %u\r\n"), label,
             ReadField(&g_sFunctionalSwitch, Row.Offset, 1));
      break;
    case kDword:
      Append(Text, Used, WSTR("%33a         %u\r\n"), label,
             ReadField(&g_sFunctionalSwitch, Row.Offset, 4));
      break;
    case kHexWord:
      Append(Text, Used, WSTR("%33a         0x%04x\r\n"), label,
             ReadField(&g_sFunctionalSwitch, Row.Offset, 2));
      break;
    case kText64: {
      // The field need not hold a terminator: copy it into a buffer that has one.
      CHAR16 value[kTextFieldChars + 1];
      const auto* bytes = reinterpret_cast<const UINT8*>(&g_sFunctionalSwitch) + Row.Offset;
      for (UINTN i = 0; i < kTextFieldChars; ++i) {
        // The low byte comes first: 0x41 followed by 0x00 gives 0x0041, 'A'. Going through bytes
        // avoids relying on the field being aligned for CHAR16.
        value[i] = static_cast<CHAR16>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      }
      value[kTextFieldChars] = 0;
      Append(Text, Used, WSTR("%33a         %s\r\n"), label, value);
      break;
    }
  }
}

// Clearing the whole record first puts each setting not named below at 0, the core-internal ones
// too. Revision has to be written after that, or later copies would carry nothing.
void ApplyDefaults(FUNCTIONAL_SWITCH* Switch) {
  auto* bytes = reinterpret_cast<UINT8*>(Switch);
  for (UINTN i = 0; i < sizeof(*Switch); ++i) bytes[i] = 0;
  Switch->Revision = kFunctionalSwitchRevision;
  Switch->CheckModelName = 1;
  Switch->CheckVersion = 1;
  Switch->ShowModelName = 1;
  Switch->ShowVersion = 1;
  Switch->AllowSameVersionUpdate = 1;
  Switch->CheckAC = 1;
  Switch->SMIErrorRetryCount = 5;
  Switch->SMIErrorRetryDelay = 100;
  Switch->VerifyErrorRetryCount = 3;
  Switch->CompareBeforeWrite = 1;
  Switch->Reboot = 1;
  Switch->VendorID = kVendorIdDefault;
  Switch->OLMICVersion = 0x1808;
  Switch->VerifyAfterWrite = 1;
}

}  // namespace

BOOLEAN RegionFlashing() {
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  return sw.Bios != 0 || sw.GbE != 0 || sw.ME != 0 || sw.DESC != 0 || sw.PlatformData != 0 ? TRUE
                                                                                           : FALSE;
}

// A forced call discards what SetFunctionalSwitch has taken over, since ApplyDefaults rewrites the
// whole record.
void InitialFunctionalSwitch(BOOLEAN Force) {
  TraceEnter(WSTR("InitialFunctionalSwitch"));
  if (m_bSwitchInitialized && !Force) {
    TraceLeave(WSTR("InitialFunctionalSwitch (Already initialed)"));
    return;
  }
  ApplyDefaults(&g_sFunctionalSwitch);
  // This has to come before the flag is set, or the policy record would not get its defaults. A
  // forced call that is also the first one still fills it.
  if (!m_bSwitchInitialized) SetPlatformPolicyDefaults(&m_sPlatformPolicy);
  m_bSwitchInitialized = TRUE;
  TraceLeave(WSTR("InitialFunctionalSwitch"));
}

void CopyFunctionalSwitch(FUNCTIONAL_SWITCH* Destination, const FUNCTIONAL_SWITCH* Source) {
  TraceEnter(WSTR("CopyFunctionalSwitch"));
  if (Destination == nullptr || Source == nullptr) {
    TraceLeave(WSTR("CopyFunctionalSwitch (Invalid parameter)"));
    return;
  }
  // The older record decides: revision 1 against the core's 3 gives 1, so only offsets 4 to 318
  // are copied and the rest of Destination keeps its values.
  UINT32 revision =
      Destination->Revision < Source->Revision ? Destination->Revision : Source->Revision;
  if (revision > kHighestRevision) revision = kHighestRevision;

  auto* to = reinterpret_cast<UINT8*>(Destination);
  const auto* from = reinterpret_cast<const UINT8*>(Source);
  for (const COPY_RANGE& range : kCopyRanges) {
    if (range.Revision > revision) continue;
    CopyBytes(to + range.Offset, from + range.Offset, range.Length);
  }
  TraceLeave(WSTR("CopyFunctionalSwitch"));
}

void SetFunctionalSwitch(FUNCTIONAL_SWITCH* Switch) {
  TraceEnter(WSTR("SetFunctionalSwitch"));
  if (Switch == nullptr) {
    TraceLeave(WSTR("SetFunctionalSwitch (Invalid parameter)"));
    return;
  }
  // Settings that the front-end's revision does not carry keep their present values in the core.
  // The dump has to follow the copy in order to show the merged result.
  CopyFunctionalSwitch(&g_sFunctionalSwitch, Switch);
  DumpFunctionalSwitch();
  TraceLeave(WSTR("SetFunctionalSwitch"));
}

void GetFunctionalSwitch(FUNCTIONAL_SWITCH* Switch) {
  TraceEnter(WSTR("GetFunctionalSwitch"));
  if (Switch == nullptr) {
    TraceLeave(WSTR("GetFunctionalSwitch (Invalid parameter)"));
    return;
  }
  // The caller has to fill in Switch->Revision beforehand, because it limits which ranges are
  // written; a record left at revision 0 comes back unchanged.
  CopyFunctionalSwitch(Switch, &g_sFunctionalSwitch);
  TraceLeave(WSTR("GetFunctionalSwitch"));
}

void DumpFunctionalSwitch() {
  if (!m_bSwitchInitialized) {
    Print(WSTR("Functional switch not initialed\r\n"));
    return;
  }
  auto* text = static_cast<CHAR16*>(AllocateZeroedPool(gBS, EfiBootServicesData, kDumpBytes));
  // Without pool only the log text is lost; a copy made by SetFunctionalSwitch has already taken
  // effect.
  if (text == nullptr) return;

  UINTN used = 0;
  Append(text, &used, WSTR("          Functional Switch Settings Start\r\n"));
  AppendRule(text, &used);
  Append(text, &used, WSTR("\r\n"));
  for (const DUMP_ROW& row : kDumpRows) AppendRow(text, &used, row);

  // Taken before the closing lines are added, so the number printed in brackets covers the heading
  // and the rows alone.
  const UINTN count = used;
  Append(text, &used, WSTR("\r\n"));
  AppendRule(text, &used);
  Append(text, &used, WSTR("\r\n          Functional Switch Settings (%d)\r\n\r\n\r\n"),
         static_cast<int>(count));

  // The text is passed as an argument and not as the format, so a '%' in one of the file names is
  // not taken for a conversion.
  LogMessage(kDumpLevel, WSTR("%s"), text);
  gBS->FreePool(text);
}

// Leaves the platform policy record as it is, but with the flag cleared the next
// InitialFunctionalSwitch writes that record's defaults again.
void ResetFunctionalSwitchState() {
  auto* bytes = reinterpret_cast<UINT8*>(&g_sFunctionalSwitch);
  for (UINTN i = 0; i < sizeof(g_sFunctionalSwitch); ++i) bytes[i] = 0;
  m_bSwitchInitialized = FALSE;
}
