// Command-line options and the firmware's command filter table; see the
// header.
#include "settings/command_line_filter.h"

#include <stddef.h>

#include "console/log.h"
#include "console/print.h"
#include "console/wait_key.h"
#include "settings/command_line_options.h"

namespace {

constexpr UINT32 kWorkBytes = 128;     // a token and its NUL
constexpr UINT32 kScreenLines = 24;    // a pause before the counter reaches this
constexpr UINT32 kUsageHeadLines = 4;  // lines on the screen before the first entry

// A setting of INI_SETTINGS that a clear bit forces to Value.
struct FORCED_SETTING {
  UINT8 Byte;
  UINT8 Bit;
  UINT32 Offset;
  // Has to match the field's real size: a 1 on a UINT32 would replace just one of its bytes, and a
  // 4 on a flag would also overwrite the three bytes after it.
  UINT8 Width;  // 1: a flag or table entry, 4: a UINT32 number
  UINT8 Value;
};

// Each of these macros fills two members of a row, Offset and Width.
#define FLAG(f) static_cast<UINT32>(offsetof(INI_SETTINGS, f)), 1
#define NUMBER(f) static_cast<UINT32>(offsetof(INI_SETTINGS, f)), 4
#define TYPE(t) static_cast<UINT32>(offsetof(INI_SETTINGS, byForceFlashType) + (t)), 1

// One bit may have several rows, as 5.3 has for three settings, and one setting may depend on
// several bits: byEcProgressBar becomes 1 as soon as 3.2, 3.3 or 3.4 is clear. The forced value
// need not be 0; dwPlatformCheckFlag goes to 3.
const FORCED_SETTING kForced[] = {
    {0, 0, FLAG(byForceFlashAll), 0},
    {0, 1, TYPE(0x00), 0},
    {0, 2, TYPE(0x01), 0},
    {0, 3, TYPE(0x02), 0},
    {0, 4, TYPE(0x03), 0},
    {0, 5, TYPE(0x04), 0},
    {0, 6, TYPE(0x05), 0},
    {0, 7, TYPE(0x0F), 0},
    {1, 0, TYPE(0x10), 0},
    {1, 5, FLAG(byUpdateNvStorage), 0},
    {1, 6, FLAG(byUpdateFactoryCopy), 0},
    {1, 7, FLAG(byForceFlashAlp), 0},
    {2, 0, FLAG(byRegionBios), 0},
    {2, 1, FLAG(byRegionGbE), 0},
    {2, 2, FLAG(byRegionMe), 0},
    {2, 3, FLAG(byRegionDesc), 0},
    {2, 4, FLAG(byRegionPlatformData), 0},
    {3, 2, FLAG(byEcProgressBar), 1},
    {3, 3, FLAG(byEcProgressBar), 1},
    {3, 4, FLAG(byEcProgressBar), 1},
    {4, 7, FLAG(bySkipSecureBootProtectionCheck), 0},
    {5, 0, NUMBER(dwBatteryCheck), 0},
    {5, 1, NUMBER(dwAcAdapterFlag), 1},
    {5, 2, NUMBER(dwPlatformCheckFlag), 3},
    {5, 2, NUMBER(dwPlatformVersionFlag), 0},
    {5, 3, NUMBER(dwBiosVersionCheckFlag), 2},
    {5, 3, FLAG(byCheckByBios), 0},
    {5, 3, FLAG(byBiosVfEnable), 0},
    {7, 3, NUMBER(dwFlashCompleteAction), 2},
    {7, 4, FLAG(byEnableFlashSecureBiosOverride), 0},
    {7, 4, NUMBER(dwFlashSecureBiosOverrideAction), 1},
};

#undef FLAG
#undef NUMBER
#undef TYPE

// The type table entries of the named [ForceFlash] keys; bit 1.1 governs
// all the others (the "Type#" keys).
BOOLEAN IsNamedType(UINT32 Type) {
  // These eight types have TYPE rows of their own in kForced. The two lists have to agree: a type
  // with a row there but missing here would also be cleared by bit 1.1.
  return (Type <= 0x05 || Type == 0x0F || Type == 0x10) ? TRUE : FALSE;
}

// Only the space separates tokens. "-b" and "-r" joined by a tab are looked up as one name, which
// is not found.
BOOLEAN IsBlank(CHAR16 c) {
  return c == ' ' ? TRUE : FALSE;
}

CHAR8 ToLower(CHAR8 c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<CHAR8>(c - 'A' + 'a') : c;
}

// Both texts have to end at the same index, so a prefix is no match: "-ec" against "-ecb" leaves
// the loop at index 3 with NUL against 'b' and gives FALSE. The order of kOptions therefore does
// not affect which option is found.
BOOLEAN SameText(const CHAR8* A, const char* B) {
  UINT32 i = 0;
  for (; A[i] != 0 && B[i] != 0; ++i) {
    if (A[i] != static_cast<CHAR8>(B[i])) return FALSE;
  }
  return A[i] == static_cast<CHAR8>(B[i]) ? TRUE : FALSE;
}

// The filter option a token (Length characters at Token) stands for, or
// NULL: the rows without a filter bit are none. The work copy is lower
// case, its first '/' becomes '-' and it ends after its first ':'.
const COMMAND_LINE_OPTION* FindOption(const CHAR16* Token, UINT32 Length) {
  if (Length >= kWorkBytes) return nullptr;  // longer than any option: refused, never cut
  CHAR8 work[kWorkBytes];
  for (UINT32 i = 0; i < Length; ++i) {
    // A character beyond 8 bits has no narrow form; taking its low byte
    // could turn it into an option character or end the text early.
    if (Token[i] > 0xFF) return nullptr;
    work[i] = ToLower(static_cast<CHAR8>(Token[i]));
  }
  work[Length] = 0;
  for (UINT32 i = 0; i < Length; ++i) {
    if (work[i] == '/') {
      work[i] = '-';
      break;
    }
  }
  for (UINT32 i = 0; i < Length; ++i) {
    if (work[i] == ':') {
      work[i + 1] = 0;
      break;
    }
  }
  for (const COMMAND_LINE_OPTION& option : kCommandLineOptions) {
    if (option.Byte != kNoFilterBit && SameText(work, option.Name)) return &option;
  }
  return nullptr;
}

// Error, unless NULL, needs room for kFilterErrorChars characters. The loop ends at n = 11 at the
// latest, which leaves the last place for the terminator: "-unknownoption" comes back as
// "-unknownopt".
void ReportToken(const CHAR16* Token, UINT32 Length, CHAR16* Error) {
  if (Error == nullptr) return;
  UINT32 n = 0;
  for (; n < Length && n + 1 < kFilterErrorChars; ++n) Error[n] = Token[n];
  Error[n] = 0;
}

}  // namespace

BOOLEAN IsFilterBitPermitted(const UINT8* Table, UINT32 Length, UINT32 Byte, UINT32 Bit) {
  // A NULL table counts as not permitted here, so callers settle the case without a table first;
  // otherwise everything would be refused. Byte is checked against Length before it serves as an
  // index.
  if (Table == nullptr || Byte >= Length || Bit > 7) return FALSE;
  // With 0x42 in the byte, bit 1 gives 0x42 >> 1 = 0x21, whose lowest bit is 1: permitted. Bit 2
  // gives 0x10, whose lowest bit is 0: not permitted.
  return ((Table[Byte] >> Bit) & 1) != 0 ? TRUE : FALSE;
}

BOOLEAN ChkFilterTblArgv(UINT8* Table, UINT32 Length, CHAR16* CommandLine, CHAR16* Error) {
  TraceEnter(WSTR("ChkFilterTblArgv"));
  if (Length == 0 || Table == nullptr) {
    TraceLeave(WSTR("ChkFilterTblArgv"));
    return TRUE;
  }
  LogMessage(4, WSTR("===== Filter Table ===== \n"));
  LogDump(Table, Length);
  LogMessage(4, WSTR("===== Filter Table ===== \n"));

  // The whole command line is examined, token by token, in place.
  if (CommandLine != nullptr) {
    UINTN i = 0;
    for (;;) {
      while (IsBlank(CommandLine[i])) ++i;
      if (CommandLine[i] == 0) break;
      const CHAR16* token = CommandLine + i;
      UINT32 length = 0;
      while (CommandLine[i] != 0 && !IsBlank(CommandLine[i])) {
        ++i;
        if (length < 0xFFFFFFFF) ++length;
      }
      const COMMAND_LINE_OPTION* option = FindOption(token, length);
      if (option == nullptr) {
        ReportToken(token, length, Error);
        TraceLeave(WSTR("ChkFilterTblArgv (Unknown option)"));
        return FALSE;
      }
      if (!IsFilterBitPermitted(Table, Length, option->Byte, option->Bit)) {
        ReportToken(token, length, Error);
        TraceLeave(WSTR("ChkFilterTblArgv (Option not permitted)"));
        return FALSE;
      }
    }
  }
  TraceLeave(WSTR("ChkFilterTblArgv"));
  return TRUE;
}

void DisplayUsage(UINT8* Table, UINT32 Length) {
  TraceEnter(WSTR("DisplayUsage"));
  const BOOLEAN filtered = (Length != 0 && Table != nullptr) ? TRUE : FALSE;
  UINT32 lines = kUsageHeadLines;
  for (const COMMAND_LINE_OPTION& entry : kCommandLineOptions) {
    if (entry.Usage == nullptr) continue;
    if (filtered && (entry.Byte == kNoFilterBit || entry.UsageShown == UsageWithoutTable ||
                     !IsFilterBitPermitted(Table, Length, entry.Byte, entry.Bit))) {
      continue;
    }
    lines += entry.UsageLines;
    if (lines >= kScreenLines) {
      Print(WSTR("\r\n Press a key to continue"));
      WaitForAnyKey();
      lines = entry.UsageLines;
    }
    Print(WSTR("\r\n        %s"), reinterpret_cast<const CHAR16*>(entry.Usage));
  }
  Print(WSTR("\r\n"));
  TraceLeave(WSTR("DisplayUsage"));
}

BOOLEAN ChkFilterTblIni(UINT8* Table, UINT32 Length, INI_SETTINGS* Settings) {
  TraceEnter(WSTR("ChkFilterTblIni"));
  if (Length == 0 || Table == nullptr || Settings == nullptr) {
    TraceLeave(WSTR("ChkFilterTblIni"));
    return TRUE;
  }
  auto* bytes = reinterpret_cast<UINT8*>(Settings);
  // Bits beyond the table count as clear, so a short table forces more: with 5 bytes, the rows for
  // bytes 5 and 7 all apply. A permitted bit leaves the loaded value alone.
  for (const FORCED_SETTING& row : kForced) {
    if (IsFilterBitPermitted(Table, Length, row.Byte, row.Bit)) continue;
    if (row.Width == 4) {
      // UINT32 fields are naturally aligned: the record is not packed.
      *reinterpret_cast<UINT32*>(bytes + row.Offset) = row.Value;
    } else {
      bytes[row.Offset] = row.Value;
    }
  }
  // The entries without a row in kForced share this one bit. Skipping the named types keeps what
  // their own bits decided in the loop above.
  if (!IsFilterBitPermitted(Table, Length, 1, 1)) {
    for (UINT32 t = 0; t < kIniForceFlashTypeCount; ++t) {
      if (!IsNamedType(t)) Settings->byForceFlashType[t] = 0;
    }
  }
  TraceLeave(WSTR("ChkFilterTblIni"));
  return TRUE;
}
