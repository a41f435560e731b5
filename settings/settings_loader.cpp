// The Platform.ini settings loader; see the header.
#include "settings/settings_loader.h"

#include <stddef.h>

#include "base/bytes.h"
#include "base/pool.h"
#include "console/file_access.h"
#include "console/format.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "settings/command_line_filter.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"

namespace {

// How a key is read and reset.
enum KeyKind : UINT8 {
  kPresence,      // 1 when the section header occurs in the text, else 0
  kText,          // replaced by a non-empty value
  kTextUnquoted,  // the same, with leading and trailing double quotes removed
  kNumber,        // UINT32, an absent key keeps the stored value
  kLevel,         // a number above 4 is stored as 4
  kFlag,          // UINT8: 1 when the number is exactly 1, else 0
  kTypeCopy,      // the named force-flash keys into their type table entries
  kTypeSet,       // UINT8 table entries that a value of 1 sets and nothing clears
};

// One row of the key table. A numbered key has a Count: its names are
// Name formatted with the numbers First to First + Count - 1, and number n
// is stored in element n of the array at Offset.
struct INI_KEY {
  // Goes through CopyName before a lookup, because the reader lower-cases names in place and a
  // literal must not be written.
  const char* Section;
  // NULL in the kPresence and kTypeCopy rows, which ParseRow finishes before it would use a name.
  const char* Name;
  UINT8 Kind;
  UINT16 First;
  UINT16 Count;
  // Byte offset in INI_SETTINGS. For a numbered key it is that of element 0, even when First is 1.
  UINT32 Offset;
  UINT32 Default;           // numbers and flags
  const char* DefaultText;  // texts; NULL is empty
  BOOLEAN NotReset;         // texts that keep their value in ResetIniSettings
};

// Offsets instead of pointers let ParseRow and ResetRow apply a row to whichever record they are
// given.
#define FIELD(f) static_cast<UINT32>(offsetof(INI_SETTINGS, f))

// The keys in the order they are read.
const INI_KEY kKeys[] = {
    {"CommonFlash", nullptr, kPresence, 0, 0, FIELD(byCommonFlash), 0, nullptr, FALSE},
    {"CommonFlash", "SwitchString", kText, 0, 0, FIELD(szSwitchString), 0, nullptr, FALSE},
    {"CommonFlash", "ErrorMsg%02x", kText, 0, kIniErrorMsgCount, FIELD(szErrorMsg), 0, nullptr,
     FALSE},
    {"MULTI_FD", "Flag", kNumber, 0, 0, FIELD(dwMultiFdFlag), 0, nullptr, FALSE},
    {"MULTI_FD", "FD#%02d", kText, 0, kIniMultiFdCount, FIELD(szMultiFd), 0, nullptr, FALSE},
    {"AC_Adapter", "Flag", kNumber, 0, 0, FIELD(dwAcAdapterFlag), 1, nullptr, FALSE},
    {"AC_Adapter", "BatteryCheck", kNumber, 0, 0, FIELD(dwBatteryCheck), 0, nullptr, FALSE},
    {"AC_Adapter", "BatteryBound", kNumber, 0, 0, FIELD(dwBatteryBound), 255, nullptr, FALSE},
    {"AC_Adapter", "LauncherAcWarning", kText, 0, 0, FIELD(szLauncherAcWarning), 0, nullptr, TRUE},
    {"AC_Adapter", "SecurityAcWarning", kText, 0, 0, FIELD(szSecurityAcWarning), 0, nullptr, TRUE},
    {"Platform_Check", "Flag", kNumber, 0, 0, FIELD(dwPlatformCheckFlag), 3, nullptr, FALSE},
    {"Platform_Check", "PlatformName%d", kText, 1, kIniPlatformListCount, FIELD(szPlatformName), 0,
     nullptr, FALSE},
    {"PlatformVersion", "Flag", kNumber, 0, 0, FIELD(dwPlatformVersionFlag), 0, nullptr, FALSE},
    {"PlatformVersion", "Version%d", kText, 1, kIniPlatformListCount, FIELD(szPlatformVersion), 0,
     nullptr, FALSE},
    {"Bios_Version_Check", "Flag", kNumber, 0, 0, FIELD(dwBiosVersionCheckFlag), 2, nullptr, FALSE},
    {"Bios_Version_Check", "CheckByBios", kFlag, 0, 0, FIELD(byCheckByBios), 0, nullptr, FALSE},
    {"Bios_Version_Check", "CheckByBiosErrorMessage", kTextUnquoted, 0, 0,
     FIELD(szCheckByBiosErrorMessage), 0, nullptr, FALSE},
    {"BIOSVersionFormat", "BIOSVFEnable", kFlag, 0, 0, FIELD(byBiosVfEnable), 0, nullptr, FALSE},
    {"BIOSVersionFormat", "VersionFormat", kText, 0, 0, FIELD(szVersionFormat), 0, nullptr, FALSE},
    {"FlashComplete", "Action", kNumber, 0, 0, FIELD(dwFlashCompleteAction), 2, nullptr, FALSE},
    {"FlashComplete", "Pause", kFlag, 0, 0, FIELD(byFlashCompletePause), 0, nullptr, FALSE},
    {"FlashComplete", "PauseWarning", kText, 0, 0, FIELD(szPauseWarning), 0, nullptr, TRUE},
    {"FlashSecureBIOSOverride", "EnableFlashSecureBIOSOverride", kFlag, 0, 0,
     FIELD(byEnableFlashSecureBiosOverride), 0, nullptr, FALSE},
    {"FlashSecureBIOSOverride", "Action", kNumber, 0, 0, FIELD(dwFlashSecureBiosOverrideAction), 1,
     nullptr, FALSE},
    {"ForceFlash", "ALL", kFlag, 0, 0, FIELD(byForceFlashAll), 0, nullptr, FALSE},
    {"ForceFlash", "BB_PEI", kFlag, 0, 0, FIELD(byForceFlashBbPei), 0, nullptr, FALSE},
    {"ForceFlash", "CPU_Microcode", kFlag, 0, 0, FIELD(byForceFlashCpuMicrocode), 0, nullptr,
     FALSE},
    {"ForceFlash", "Variable", kFlag, 0, 0, FIELD(byForceFlashVariable), 0, nullptr, FALSE},
    {"ForceFlash", "DXE", kFlag, 0, 0, FIELD(byForceFlashDxe), 0, nullptr, FALSE},
    {"ForceFlash", "EC", kFlag, 0, 0, FIELD(byForceFlashEc), 0, nullptr, FALSE},
    {"ForceFlash", "Logo", kFlag, 0, 0, FIELD(byForceFlashLogo), 0, nullptr, FALSE},
    {"ForceFlash", "Password", kFlag, 0, 0, FIELD(byForceFlashPassword), 0, nullptr, FALSE},
    {"ForceFlash", "OEM_NVS", kFlag, 0, 0, FIELD(byForceFlashOemNvs), 0, nullptr, FALSE},
    {"ForceFlash", nullptr, kTypeCopy, 0, 0, FIELD(byForceFlashType), 0, nullptr, FALSE},
    {"ForceFlash", "Type#%02x", kTypeSet, 0, kIniForceFlashTypeCount, FIELD(byForceFlashType), 0,
     nullptr, FALSE},
    {"ForceFlash", "ALP", kFlag, 0, 0, FIELD(byForceFlashAlp), 0, nullptr, FALSE},
    {"Region", "BIOS", kFlag, 0, 0, FIELD(byRegionBios), 0, nullptr, FALSE},
    {"Region", "GbE", kFlag, 0, 0, FIELD(byRegionGbE), 0, nullptr, FALSE},
    {"Region", "ME", kFlag, 0, 0, FIELD(byRegionMe), 0, nullptr, FALSE},
    {"Region", "DESC", kFlag, 0, 0, FIELD(byRegionDesc), 0, nullptr, FALSE},
    {"Region", "Platform_Data", kFlag, 0, 0, FIELD(byRegionPlatformData), 0, nullptr, FALSE},
    {"UpdateEC", "Progress_Bar", kFlag, 0, 0, FIELD(byEcProgressBar), 1, nullptr, FALSE},
    {"UpdateEC", "EC_DockWarning", kText, 0, 0, FIELD(szEcDockWarning), 0, nullptr, TRUE},
    {"UpdateEC", "Ignore_21h", kFlag, 0, 0, FIELD(byEcIgnore21h), 0, nullptr, FALSE},
    {"UpdateOEMME", "MEFileName", kText, 0, 0, FIELD(szUpdateOemMeFileName), 0, nullptr, FALSE},
    {"UpdateOEMME", "Command", kText, 0, 0, FIELD(szUpdateOemMeCommand), 0, nullptr, FALSE},
    {"Log_file", "Flag", kNumber, 0, 0, FIELD(dwLogFlag), 0, nullptr, FALSE},
    {"Log_file", "FileName", kText, 0, 0, FIELD(szLogFileName), 0, "TarvexFlash.Log", FALSE},
    {"Log_file", "Level", kLevel, 0, 0, FIELD(dwLogLevel), 0, nullptr, FALSE},
    {"Others", "DisableCompare", kNumber, 0, 0, FIELD(dwDisableCompare), 0, nullptr, FALSE},
    {"Others", "DisableVerify", kNumber, 0, 0, FIELD(dwDisableVerify), 0, nullptr, FALSE},
    {"Others", "VerifyErrorRetry", kNumber, 0, 0, FIELD(dwVerifyErrorRetry), 3, nullptr, FALSE},
    {"Others", "SMIErrorRetryDelay", kNumber, 0, 0, FIELD(dwSmiErrorRetryDelay), 100, nullptr,
     FALSE},
    {"Others", "SMIErrorRetry", kNumber, 0, 0, FIELD(dwSmiErrorRetry), 5, nullptr, FALSE},
    {"Others", "DisableSecureCapsuleFlash", kFlag, 0, 0, FIELD(byDisableSecureCapsuleFlash), 0,
     nullptr, FALSE},
    {"FactoryCopy", "Restore", kFlag, 0, 0, FIELD(byRestoreFactoryCopy), 0, nullptr, FALSE},
    {"SecurityFlashFactoryUpdate", "UpdateNvStorage", kFlag, 0, 0, FIELD(byUpdateNvStorage), 0,
     nullptr, FALSE},
    {"SecurityFlashFactoryUpdate", "UpdateFactoryCopy", kFlag, 0, 0, FIELD(byUpdateFactoryCopy), 0,
     nullptr, FALSE},
    {"EngineeringErrorDisable", "SkipSecureBootProtectionCheck", kFlag, 0, 0,
     FIELD(bySkipSecureBootProtectionCheck), 0, nullptr, FALSE},
};

#undef FIELD

// The fixed type table entries of the named [ForceFlash] keys.
struct NAMED_TYPE {
  UINT32 Offset;
  UINT8 Type;
};
// Entries without a row here, such as 0x06 to 0x0E, take no value from a named key; the parse sets
// them through the Type# row.
const NAMED_TYPE kNamedTypes[] = {
    {static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashBbPei)), 0x00},
    {static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashCpuMicrocode)), 0x01},
    {static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashVariable)), 0x02},
    {static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashDxe)), 0x03},
    {static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashEc)), 0x04},
    {static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashLogo)), 0x05},
    {static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashPassword)), 0x0F},
    {static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashOemNvs)), 0x10},
};

// The reader refuses patterns above 127 characters, brackets or '=' included, so a name long
// enough to be cut at this size would not be found anyway.
constexpr UINT32 kNameBytes = 128;  // a section or key name and its NUL
constexpr UINT32 kMaxLogLevel = 4;

// The buffer this loader allocated for g_pbyIniBuffer and its size. The
// reader's reset frees g_pbyIniBuffer on its own, so a g_pbyIniBuffer that
// is not this buffer counts as one of unknown size.
CHAR8* m_pbyIniBufferOwned = nullptr;
// Meaningful only while m_pbyIniBufferOwned equals g_pbyIniBuffer. It can exceed the text length
// by more than the NUL once a shorter text reuses the buffer.
UINTN m_dwIniBufferCapacity = 0;

// The last settings text could not be kept, so the switch does not hold it.
BOOLEAN m_bSettingsLoadFailed = FALSE;

// The cast makes Offset count bytes; added to an INI_SETTINGS pointer it would count whole
// records.
UINT8* FieldOf(INI_SETTINGS* Settings, UINT32 Offset) {
  return reinterpret_cast<UINT8*>(Settings) + Offset;
}

// UINT32 fields are naturally aligned: the record is not packed.
UINT32* NumberOf(INI_SETTINGS* Settings, UINT32 Offset) {
  return reinterpret_cast<UINT32*>(FieldOf(Settings, Offset));
}

// Makes the writable copy that IniSectionExists and GetIniString need for their lower-casing.
// Copies at most 127 characters and terminates the result; neither pointer may be NULL.
void CopyName(CHAR8* Destination, const char* Source) {
  UINT32 i = 0;
  for (; i + 1 < kNameBytes && Source[i] != 0; ++i) Destination[i] = static_cast<CHAR8>(Source[i]);
  Destination[i] = 0;
}

// Writes at most 1023 characters and a NUL into a field of kIniTextBytes. With Unquote, quotes go
// from both ends but stay in the middle: ""Use "X" now" becomes Use "X" now. Bytes of a longer
// earlier text remain after the new NUL.
void StoreText(CHAR8* Field, const CHAR8* Value, BOOLEAN Unquote) {
  UINT32 start = 0;
  UINT32 end = 0;
  while (end < kIniTextBytes - 1 && Value[end] != 0) ++end;
  // The bounds on start and end keep a value made of quotes alone from crossing over: for two
  // quotes start reaches 2, end stays 2, and an empty text is stored.
  if (Unquote) {
    while (start < end && Value[start] == '"') ++start;
    while (end > start && Value[end - 1] == '"') --end;
  }
  UINT32 n = 0;
  for (UINT32 i = start; i < end; ++i) Field[n++] = Value[i];
  Field[n] = 0;
}

// Stores a default text; NULL gives an empty one by writing just the NUL.
void SetText(CHAR8* Field, const char* Text) {
  UINT32 n = 0;
  if (Text != nullptr) {
    for (; n + 1 < kIniTextBytes && Text[n] != 0; ++n) Field[n] = static_cast<CHAR8>(Text[n]);
  }
  Field[n] = 0;
}

// Reads one key (Name already formatted) into Field.
void ReadKey(const INI_KEY& Row, const CHAR8* Name, UINT8* Field) {
  CHAR8 section[kNameBytes];
  CHAR8 key[kNameBytes];
  // Fresh copies for each call keep the key table and the caller's Name in their original case.
  CopyName(section, Row.Section);
  CopyName(key, reinterpret_cast<const char*>(Name));
  switch (Row.Kind) {
    case kText:
    case kTextUnquoted: {
      CHAR8 value[kIniValueBytes];
      value[0] = 0;
      // Without a non-empty value the field is left alone, so a text from an earlier load stays in
      // force until it is replaced or reset.
      if (GetIniString(section, key, g_pbyIniBuffer, g_dwIniBufferSize, value)) {
        StoreText(reinterpret_cast<CHAR8*>(Field), value, Row.Kind == kTextUnquoted);
      }
      break;
    }
    case kNumber:
    case kLevel: {
      auto* number = reinterpret_cast<UINT32*>(Field);
      // The stored number is passed as the default, so an absent key writes back what was there. A
      // value that does not start with a digit is present and reads as 0, not as the default.
      UINT32 value = GetIniInt(section, key, *number);
      // The bound also applies to a stored level that is read back for an absent key; Level=7
      // gives 4.
      if (Row.Kind == kLevel && value > kMaxLogLevel) value = kMaxLogLevel;
      *number = value;
      break;
    }
    // An absent key returns the stored flag and so keeps it. A present value other than 1 clears
    // it: "2" and "yes" (read as 0) both give 0.
    case kFlag:
      *Field = GetIniInt(section, key, *Field) == 1 ? 1 : 0;
      break;
    case kTypeSet:
      // A value of 0 must not undo a named key: with DXE=1 and Type#03=0, entry 3 stays 1.
      if (GetIniInt(section, key, *Field) == 1) *Field = 1;
      break;
    // kPresence and kTypeCopy rows do not get here; ParseRow handles them itself.
    default:
      break;
  }
}

// Reads one table row into the record. Rows that need no key name return early; the others reach
// ReadKey, once for a single key or once per number.
void ParseRow(const INI_KEY& Row, INI_SETTINGS* Settings) {
  UINT8* field = FieldOf(Settings, Row.Offset);
  if (Row.Kind == kPresence) {
    CHAR8 section[kNameBytes];
    CopyName(section, Row.Section);
    *field = IniSectionExists(section, g_pbyIniBuffer, g_dwIniBufferSize) ? 1 : 0;
    return;
  }
  // Copies zeros as well as ones, so this row has to stand after the named keys, whose new values
  // it takes, and before the Type# row, whose settings it would otherwise overwrite. Entries
  // without a named key are not touched, so one set by an earlier load stays set.
  if (Row.Kind == kTypeCopy) {
    for (const NAMED_TYPE& named : kNamedTypes)
      field[named.Type] = *FieldOf(Settings, named.Offset);
    return;
  }
  // A Count of 0 marks a single key, whose Name is used as it stands and not as a format.
  if (Row.Count == 0) {
    CHAR8 name[kNameBytes];
    CopyName(name, Row.Name);
    ReadKey(Row, name, field);
    return;
  }
  // Distance between array elements in bytes: the type table holds single bytes, the other
  // numbered keys hold texts of kIniTextBytes.
  const UINT32 stride = (Row.Kind == kTypeSet) ? 1 : kIniTextBytes;
  // The number is also the array index. PlatformName has First 1 and Count 20, so n runs from 1 to
  // 20 and the last text starts at 20 * 1024 = 20480; element 0 is skipped.
  for (UINT32 n = Row.First; n < static_cast<UINT32>(Row.First) + Row.Count; ++n) {
    CHAR8 name[kNameBytes];
    // Numbers are padded as the format asks: n = 7 gives "FD#07", n = 10 gives "Type#0a" but
    // "Version10". The settings text must use the same digits to match.
    FormatA(name, kNameBytes, reinterpret_cast<const CHAR8*>(Row.Name), n);
    ReadKey(Row, name, field + n * stride);
  }
}

// Stores the default of one row without looking at the settings text. Numbered texts each get the
// same default.
void ResetRow(const INI_KEY& Row, INI_SETTINGS* Settings) {
  UINT8* field = FieldOf(Settings, Row.Offset);
  switch (Row.Kind) {
    case kPresence:
    case kFlag:
      *field = static_cast<UINT8>(Row.Default);
      break;
    case kNumber:
    case kLevel:
      *NumberOf(Settings, Row.Offset) = Row.Default;
      break;
    case kText:
    case kTextUnquoted:
      // These texts survive ResetIniSettings; ResetIniSettingsState does clear them.
      if (Row.NotReset) break;
      if (Row.Count == 0) {
        SetText(reinterpret_cast<CHAR8*>(field), Row.DefaultText);
      } else {
        // Covers the same numbers as ParseRow, so element 0 of an array that starts at 1 is left
        // alone here too.
        for (UINT32 n = Row.First; n < static_cast<UINT32>(Row.First) + Row.Count; ++n) {
          SetText(reinterpret_cast<CHAR8*>(field + n * kIniTextBytes), Row.DefaultText);
        }
      }
      break;
    case kTypeSet:
      // Clears the whole table, including the entries that kTypeCopy fills. This is what removes a
      // type set by an earlier load.
      for (UINT32 t = 0; t < kIniForceFlashTypeCount; ++t) field[t] = 0;
      break;
    // kTypeCopy has nothing of its own to reset: its entries belong to the table that the kTypeSet
    // row clears.
    default:
      break;
  }
}

// Turns a UINT32 setting into a switch flag; 2 or more counts as off, like 0.
UINT8 IsOne(UINT32 Value) {
  return Value == 1 ? 1 : 0;
}

// A pool buffer of at least Bytes bytes for g_pbyIniBuffer, zero-filled.
// The buffer in force is kept when it is this loader's and large enough;
// otherwise a new one replaces it. FALSE, with the buffer in force
// unchanged, when no pool can be had.
BOOLEAN EnsureIniBuffer(UINTN Bytes) {
  // Reuse needs a known capacity, hence the ownership test. After a text of 500 bytes the capacity
  // is 501: one of 300 bytes reuses the buffer, one of 800 replaces it.
  if (g_pbyIniBuffer != nullptr && g_pbyIniBuffer == m_pbyIniBufferOwned &&
      m_dwIniBufferCapacity >= Bytes) {
    // Zeroes the full capacity, not just Bytes, so that a shorter text leaves no remains of the
    // longer one behind it and is followed by a NUL.
    ZeroBytes(g_pbyIniBuffer, m_dwIniBufferCapacity);
    return TRUE;
  }
  LogMessage(4, WSTR("Allocate memory\n"));
  EFI_STATUS status = EFI_NOT_READY;
  // Allocated before the old buffer is freed, so that a failure can leave the earlier text in
  // place.
  VOID* buffer = AllocateZeroedPool(gBS, EfiRuntimeServicesData, Bytes, &status);
  if (buffer == nullptr) {
    LogMessage(4, WSTR("<=== LoadOption (AllocatePool g_pbyIniBuffer fail: %r)\n"), status);
    return FALSE;
  }
  // Frees the replaced buffer whether this loader allocated it or not, so g_pbyIniBuffer must
  // point to pool memory or be NULL.
  if (g_pbyIniBuffer != nullptr) gBS->FreePool(g_pbyIniBuffer);
  g_pbyIniBuffer = static_cast<CHAR8*>(buffer);
  // Owner and capacity change together with g_pbyIniBuffer; a stale capacity would let a later,
  // longer text run past the buffer.
  m_pbyIniBufferOwned = g_pbyIniBuffer;
  m_dwIniBufferCapacity = Bytes;
  return TRUE;
}

// Forces the settings of features the firmware's command filter does not
// permit, when it supplied one.
void ApplyCommandFilter() {
  UINT8* copy = nullptr;
  GetFilterTable(&copy);
  // No table means nothing is forced and the parsed settings stand.
  if (copy == nullptr) return;
  // The filter works on the table behind the block header and changes g_sIniSettings directly, so
  // it must run after the parse and before ApplyIniSettings.
  ChkFilterTblIni(copy + kFilterBlockHeaderSize, FilterTableLength(copy), &g_sIniSettings);
  // The copy is this function's to free.
  gBS->FreePool(copy);
}

}  // namespace

// Row order does not matter here, unlike in the parse. LoadOption does not call this, so keys
// absent from a new text keep their earlier values unless the caller resets first.
void ResetIniSettings() {
  for (const INI_KEY& row : kKeys) ResetRow(row, &g_sIniSettings);
}

// Reads from g_pbyIniBuffer, which LoadOption fills beforehand. Rows run in table order, which the
// [ForceFlash] type entries depend on.
void ParseIniSettings() {
  for (const INI_KEY& row : kKeys) ParseRow(row, &g_sIniSettings);
}

// Combines the parsed settings with the firmware policy into Switch and touches no global. Most
// fields are overwritten, but some are written only under a condition and otherwise keep what
// Switch held, so the result also depends on its earlier content.
void ApplyIniSettings(FUNCTIONAL_SWITCH* Switch, const PLATFORM_POLICY* Policy,
                      const INI_SETTINGS* Settings) {
  if (Switch == nullptr || Policy == nullptr || Settings == nullptr) return;
  Switch->bVerifyChecksum = Policy->FileChecksumVerify;
  Switch->DisableSecureCapsuleFlash = Settings->byDisableSecureCapsuleFlash;

  // 3, the reset default, leaves the choice to the policy; 1 and 2 force the check on. Other
  // numbers, such as 0 or 4, turn it off.
  switch (Settings->dwPlatformCheckFlag) {
    case 3:
      Switch->CheckModelName = Policy->ModelNameCheck;
      break;
    case 2:
      Switch->CheckModelName = 1;
      Switch->MultiModelName = 1;  // never cleared here
      break;
    case 1:
      Switch->CheckModelName = 1;
      break;
    default:
      Switch->CheckModelName = 0;
      break;
  }
  // The number for "ask the policy" is 2 here, not 3 as above; 3 turns the version check off.
  switch (Settings->dwBiosVersionCheckFlag) {
    case 2:
      Switch->CheckVersion = Policy->ModelVersionCheck;
      break;
    case 1:
      Switch->CheckVersion = 1;
      break;
    default:
      Switch->CheckVersion = 0;
      break;
  }

  Switch->ShowModelName = Policy->DisplayModelName;
  Switch->ShowVersion = Policy->DisplayModelVersion;
  Switch->AllowSameVersionUpdate = Policy->SameVersionAllowed;
  Switch->VersionCheckByBios = Settings->byCheckByBios;
  Switch->EnableVersionFormat = Settings->byBiosVfEnable;
  Switch->CheckAC = IsOne(Settings->dwAcAdapterFlag);
  Switch->CheckDC = IsOne(Settings->dwBatteryCheck);
  // The switch field is one byte, so only the low 8 bits count: 5 stays 5, 300 becomes 44 and 256
  // becomes 0.
  Switch->SMIErrorRetryCount = static_cast<UINT8>(Settings->dwSmiErrorRetry & 0xFF);
  Switch->SMIErrorRetryDelay = Settings->dwSmiErrorRetryDelay;
  Switch->VerifyErrorRetryCount = Settings->dwVerifyErrorRetry;
  Switch->ForceFlashAll = Settings->byForceFlashAll;
  // Ones are carried over and zeros are not, so a type already set in the switch stays set even
  // when the settings no longer name it.
  for (UINT32 t = 0; t < kIniForceFlashTypeCount; ++t) {
    if (Settings->byForceFlashType[t] == 1) Switch->ForceFlashType[t] = 1;
  }
  // The settings cannot enable ALP alone; the policy has to allow the command as well.
  Switch->ForceFlashAlp =
      (Policy->AlpCommandAllowed == 1 && Settings->byForceFlashAlp == 1) ? 1 : 0;
  Switch->Bios = Settings->byRegionBios;
  Switch->GbE = Settings->byRegionGbE;
  Switch->ME = Settings->byRegionMe;
  Switch->DESC = Settings->byRegionDesc;
  Switch->PlatformData = Settings->byRegionPlatformData;
  // Either source can turn the comparison off, but nothing here turns it on: otherwise the value
  // already in Switch stands.
  if (Settings->dwDisableCompare == 1 || Policy->ComparisonEnabled == 0) {
    Switch->CompareBeforeWrite = 0;
  }
  // Any nonzero DisableVerify turns verification off, while DisableCompare above needs exactly 1.
  Switch->VerifyAfterWrite = Settings->dwDisableVerify == 0 ? 1 : 0;
  // The two flags exclude each other; an action other than 1 or 2 clears both.
  Switch->Reboot = Settings->dwFlashCompleteAction == 2 ? 1 : 0;
  Switch->Shutdown = Settings->dwFlashCompleteAction == 1 ? 1 : 0;
  // While the override is not enabled, the four Override fields keep their earlier values. When it
  // is, actions 0 to 3 set exactly one of them, and a larger number clears all four.
  if (Settings->byEnableFlashSecureBiosOverride == 1) {
    const UINT32 action = Settings->dwFlashSecureBiosOverrideAction;
    Switch->OverrideReboot = action == 1 ? 1 : 0;
    Switch->OverrideShutdown = action == 2 ? 1 : 0;
    Switch->OverrideS3 = action == 0 ? 1 : 0;
    Switch->OverrideDoNothing = action == 3 ? 1 : 0;
  }
  Switch->RestoreFactoryCopy = Settings->byRestoreFactoryCopy;
  Switch->UpdateFactoryCopy = Settings->byUpdateFactoryCopy;
  Switch->UpdateNvStorage = Settings->byUpdateNvStorage;
  Switch->SkipSecureBootProtectionCheck = Settings->bySkipSecureBootProtectionCheck;
  Switch->EnableLog = IsOne(Settings->dwLogFlag);
  Switch->LogLevel = static_cast<UINT8>(Settings->dwLogLevel & 0xFF);

  // The name is widened in an aligned buffer: the switch field sits at an
  // odd offset of the packed record.
  CHAR16 name[256];
  // Zeroed first because all 256 units are copied below, including those after the end of the
  // name.
  for (UINT32 i = 0; i < 256; ++i) name[i] = 0;
  FormatW(name, 256, WSTR("%a"), Settings->szLogFileName);
  auto* field = reinterpret_cast<UINT8*>(Switch->LogFileName);
  for (UINT32 i = 0; i < 256; ++i) {
    // Writes each character as two bytes, low byte first, which needs no alignment: 'T' (0x0054)
    // is stored as 0x54, 0x00.
    field[2 * i] = static_cast<UINT8>(name[i] & 0xFF);
    field[2 * i + 1] = static_cast<UINT8>(name[i] >> 8);
  }

  Switch->EnableMultiFd = IsOne(Settings->dwMultiFdFlag);
}

void LoadOption(CHAR8* Text, UINT32* Size) {
  TraceEnter(WSTR("LoadOption"));
  if (Text == nullptr || Size == nullptr) {
    TraceLeave(WSTR("LoadOption (Invalid parameter)"));
    return;
  }
  StripIniComments(Text, Size);
  NormalizeIniText(Text, Size);

  // The size in force changes only with the text: a failed allocation
  // leaves the earlier text and its size as they were.
  if (!EnsureIniBuffer(static_cast<UINTN>(*Size) + 1)) {
    m_bSettingsLoadFailed = TRUE;
    return;
  }
  m_bSettingsLoadFailed = FALSE;
  for (UINT32 i = 0; i < *Size; ++i) g_pbyIniBuffer[i] = Text[i];
  g_dwIniBufferSize = *Size;

  ParseIniSettings();
  ApplyCommandFilter();
  ApplyIniSettings(&g_sFunctionalSwitch, &m_sPlatformPolicy, &g_sIniSettings);

  if (g_sIniSettings.dwLogFlag == 1) {
    // An aligned copy of the packed field for the log's CHAR16 interface.
    CHAR16 name[256];
    const auto* field = reinterpret_cast<const UINT8*>(g_sFunctionalSwitch.LogFileName);
    for (UINT32 i = 0; i < 256; ++i) {
      name[i] = static_cast<CHAR16>(field[2 * i] | (field[2 * i + 1] << 8));
    }
    name[255] = 0;
    // The log deletes and rewrites the file it names: only a plain name
    // in the current directory, and never a file this run has read (the
    // image to flash, the settings, the package).
    if (!IsPlainFileName(name)) {
      Print(WSTR("The log file name %s is not a plain file name; no log is written.\r\n"), name);
    } else if (WasReadThisLoad(name)) {
      Print(WSTR("The log file name %s names a file this run reads; no log is written.\r\n"), name);
    } else {
      SetLogFileName(name);
      SetEnableDbgLog(g_sFunctionalSwitch.LogLevel);
    }
  }

  LogMessage(4,
             WSTR("          Platform.ini Settings Start (raw)\r\n"
                  "------------------------------------------------------------------\r\n"
                  "%a\r\n"
                  "------------------------------------------------------------------\r\n"
                  "          Platform.ini Settings\r\n\r\n\r\n"),
             g_pbyIniBuffer);
  TraceLeave(WSTR("LoadOption"));
}

// Clears the record to zero instead of storing defaults, so VerifyErrorRetry becomes 0, not 3, and
// the NotReset texts are emptied as well. The settings buffer is not freed here; that is left to
// ResetIniReaderState.
void ResetIniSettingsState() {
  auto* bytes = reinterpret_cast<UINT8*>(&g_sIniSettings);
  for (UINTN i = 0; i < sizeof(g_sIniSettings); ++i) bytes[i] = 0;
  // With no owner recorded, a g_pbyIniBuffer still in place counts as foreign, and the next load
  // replaces it instead of reusing it.
  m_pbyIniBufferOwned = nullptr;
  m_dwIniBufferCapacity = 0;
  m_bSettingsLoadFailed = FALSE;
}

// Tells how the last LoadOption with valid pointers ended. FALSE also before the first load; a
// call with a NULL pointer does not change it.
BOOLEAN SettingsLoadFailed() {
  return m_bSettingsLoadFailed;
}
