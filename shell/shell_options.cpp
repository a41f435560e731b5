// The command line of FlashShell.efi; see the header.
#include "shell/shell_options.h"

#include <stddef.h>

#include "base/bytes.h"
#include "base/hex.h"
#include "base/strings.h"
#include "console/format.h"
#include "settings/command_line_options.h"

namespace {

// Tokens are matched as the core's filter check matches them: a work copy
// of at most 127 narrow characters, lower case, its first '/' taken as '-'
// and cut directly after its first ':'. A longer token, or one holding a
// character beyond 8 bits, is no option there and none here.
constexpr UINTN kWorkChars = 128;

// The filter check examines at most this many characters of the line.
constexpr UINTN kOptionLineLimit = 511;

// Characters of a typed token shown in an error line.
constexpr int kShownChars = 60;

// The options: settings/command_line_options.h, whose rows the core's
// filter check matches too.
const COMMAND_LINE_OPTION* const kOptions = kCommandLineOptions;
constexpr UINTN kOptionCount = kCommandLineOptionCount;

// Options that cannot both be meant: the core would silently follow one
// of them (shutdown wins over reboot, EC only wins over EC with the BIOS,
// and two EC-with-BIOS options would update the EC twice).
struct CONFLICT {
  const char* First;
  const char* Second;
};

const CONFLICT kConflicts[] = {
    {"-r", "-n"},     {"-r", "-s"},     {"-ac", "-acb"},   {"-ec", "-ecp"},   {"-ec", "-ecb"},
    {"-ec", "-ecbp"}, {"-ecp", "-ecb"}, {"-ecp", "-ecbp"}, {"-ecb", "-ecbp"},
};

// The largest type -ft: may name: the force-flash type table has 255 entries.
constexpr UINT32 kMaxForceType = 0xFE;

CHAR8 ToLower(CHAR8 c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<CHAR8>(c - 'A' + 'a') : c;
}

BOOLEAN SameName(const CHAR8* A, const char* B) {
  UINTN i = 0;
  for (; A[i] != 0 && B[i] != 0; ++i) {
    if (A[i] != static_cast<CHAR8>(B[i])) return FALSE;
  }
  return A[i] == static_cast<CHAR8>(B[i]) ? TRUE : FALSE;
}

// The index in kOptions of the option Token stands for, or kOptionCount.
UINTN FindOption(const CHAR16* Token) {
  CHAR8 work[kWorkChars];
  UINTN length = 0;
  for (; Token[length] != 0; ++length) {
    if (length + 1 >= kWorkChars) return kOptionCount;
    if (Token[length] > 0xFF) return kOptionCount;
    work[length] = ToLower(static_cast<CHAR8>(Token[length]));
  }
  work[length] = 0;
  for (UINTN i = 0; i < length; ++i) {
    if (work[i] == '/') {
      work[i] = '-';
      break;
    }
  }
  for (UINTN i = 0; i < length; ++i) {
    if (work[i] == ':') {
      work[i + 1] = 0;
      break;
    }
  }
  for (UINTN i = 0; i < kOptionCount; ++i) {
    if (SameName(work, kOptions[i].Name)) return i;
  }
  return kOptionCount;
}

// The token typed for the option Name, NULL when it was not given.
const CHAR16* GivenToken(const CHAR16* const* Given, const char* Name) {
  for (UINTN i = 0; i < kOptionCount; ++i) {
    if (SameName(reinterpret_cast<const CHAR8*>(Name), kOptions[i].Name)) return Given[i];
  }
  return nullptr;
}

// The input file is a token that starts with neither '-' nor '/'.
BOOLEAN IsFileToken(const CHAR16* Token) {
  return (Token[0] != '-' && Token[0] != '/') ? TRUE : FALSE;
}

BOOLEAN IsFrontEndOption(const CHAR16* Token) {
  const UINTN index = FindOption(Token);
  if (index == kOptionCount) return FALSE;
  const OPTION_HANDLING kind = kOptions[index].Handling;
  return (kind == OptionForceit || kind == OptionForcetype || kind == OptionNopause) ? TRUE : FALSE;
}

// What follows the first ':' of Token.
const CHAR16* ValueOf(const CHAR16* Token) {
  while (*Token != 0 && *Token != ':') ++Token;
  return *Token == ':' ? Token + 1 : Token;
}

// One hex number of Length characters at Text, with or without "0x".
BOOLEAN ReadHexField(const CHAR16* Text, UINTN Length, UINT32* Value) {
  if (Length > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Text += 2;
    Length -= 2;
  }
  return ReadHex32(Text, Length, Value);
}

// Length decimal digits at Text (1 to 10 of them, nothing else) as a
// number of at most Max.
BOOLEAN ReadDecimal(const CHAR16* Text, UINTN Length, UINT64 Max, UINT64* Value) {
  if (Length == 0 || Length > 10) return FALSE;
  UINT64 value = 0;
  for (UINTN i = 0; i < Length; ++i) {
    if (Text[i] < '0' || Text[i] > '9') return FALSE;
    value = value * 10 + (Text[i] - '0');
  }
  if (value > Max) return FALSE;
  *Value = value;
  return TRUE;
}

// The SMI retry delay field counts microseconds; -RT: gives milliseconds.
constexpr UINT64 kMaxRetryDelayMs = 0xFFFFFFFFull / 1000;
constexpr UINT64 kMaxSmiRetries = 0xFF;

// "-rt:TIMES,DELAY": the retry count and the delay in milliseconds.
BOOLEAN ReadSmiRetry(const CHAR16* Value, UINT64* Times, UINT64* DelayMs) {
  UINTN comma = 0;
  while (Value[comma] != 0 && Value[comma] != ',') ++comma;
  if (Value[comma] != ',') return FALSE;
  const CHAR16* delay = Value + comma + 1;
  return ReadDecimal(Value, comma, kMaxSmiRetries, Times) &&
         ReadDecimal(delay, StringLength(delay), kMaxRetryDelayMs, DelayMs);
}

// "OFFSET,SIZE,ADDRESS": exactly three hex numbers.
BOOLEAN ReadFixedRange(const CHAR16* Value, UINT32* Numbers) {
  UINTN start = 0;
  for (UINTN field = 0; field < 3; ++field) {
    UINTN end = start;
    while (Value[end] != 0 && Value[end] != ',') ++end;
    if (!ReadHexField(Value + start, end - start, &Numbers[field])) return FALSE;
    if (field < 2) {
      if (Value[end] != ',') return FALSE;
      start = end + 1;
    } else if (Value[end] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN Refuse(CHAR16* Error, const CHAR16* Format, const CHAR16* First,
               const CHAR16* Second = nullptr) {
  if (Error != nullptr) {
    FormatW(Error, kShellErrorChars, Format, kShownChars, First, kShownChars, Second);
  }
  return FALSE;
}

}  // namespace

BOOLEAN BuildShellOptionLine(UINTN Argc, CHAR16** Argv, CHAR16* Line, UINTN LineChars) {
  if (Line == nullptr || LineChars == 0) return FALSE;
  Line[0] = 0;
  if (Argc > 1 && Argv == nullptr) return FALSE;
  UINTN used = 0;
  for (UINTN i = 1; i < Argc; ++i) {
    const CHAR16* token = Argv[i];
    if (token == nullptr) {
      Line[0] = 0;
      return FALSE;
    }
    if (IsFileToken(token) || IsFrontEndOption(token)) continue;
    const UINTN separator = used == 0 ? 0 : 1;
    UINTN length = 0;
    while (token[length] != 0) {
      ++length;
      // Longer than the filter would examine: refused, never cut.
      if (used + separator + length > kOptionLineLimit || used + separator + length >= LineChars) {
        Line[0] = 0;
        return FALSE;
      }
    }
    if (separator != 0) Line[used++] = ' ';
    CopyBytes(Line + used, token, length * sizeof(CHAR16));
    used += length;
    Line[used] = 0;
  }
  return TRUE;
}

BOOLEAN ApplyShellOptions(UINTN Argc, CHAR16** Argv, FUNCTIONAL_SWITCH* Switch,
                          SHELL_COMMAND* Command, CHAR16* Error) {
  if (Error != nullptr) Error[0] = 0;
  if (Switch == nullptr || Command == nullptr) {
    return Refuse(Error, WSTR("Error: nothing to store the options in"), nullptr);
  }
  if (Argc > 1 && Argv == nullptr) return Refuse(Error, WSTR("Error: no arguments"), nullptr);

  // Everything goes into copies first, so a refused line changes nothing.
  FUNCTIONAL_SWITCH work;
  CopyBytes(&work, Switch, sizeof(work));
  SHELL_COMMAND command;
  ZeroBytes(&command, sizeof(command));
  command.ShowUsage = Argc <= 1 ? TRUE : FALSE;

  const CHAR16* given[kOptionCount] = {};  // each option's token as typed
  auto* bytes = reinterpret_cast<UINT8*>(&work);

  for (UINTN i = 1; i < Argc; ++i) {
    const CHAR16* token = Argv[i];
    if (token == nullptr || token[0] == 0) {
      return Refuse(Error, WSTR("Error: empty argument"), nullptr);
    }
    if (IsFileToken(token)) {
      if (command.FileName != nullptr) {
        return Refuse(Error, WSTR("Error: more than one input file ('%.*s', '%.*s')"),
                      command.FileName, token);
      }
      command.FileName = token;
      continue;
    }
    // The core checks the options as one blank-separated line: an option
    // holding a blank would reach it as pieces the tool does not apply.
    for (const CHAR16* c = token; *c != 0; ++c) {
      if (*c == ' ') return Refuse(Error, WSTR("Error: an option holds a blank ('%.*s')"), token);
    }
    const UINTN index = FindOption(token);
    if (index == kOptionCount) {
      return Refuse(Error, WSTR("Error: unknown option '%.*s'"), token);
    }
    if (given[index] != nullptr) {
      return Refuse(Error, WSTR("Error: option given twice ('%.*s', '%.*s')"), given[index], token);
    }
    given[index] = token;

    const COMMAND_LINE_OPTION& option = kOptions[index];
    switch (option.Handling) {
      case OptionSetsFields:
        for (UINT8 w = 0; w < option.WriteCount; ++w) {
          bytes[option.Writes[w].Offset] = option.Writes[w].Value;
        }
        break;
      case OptionForceType: {
        const CHAR16* value = ValueOf(token);
        const UINTN length = StringLength(value);
        UINT32 type = 0;
        if (!ReadHexField(value, length, &type) || type > kMaxForceType) {
          return Refuse(Error, WSTR("Error: malformed option '%.*s' (-FT:Type, hex below FF)"),
                        token);
        }
        work.ForceFlashType[type] = 1;
        break;
      }
      case OptionFixedRange: {
        UINT32 numbers[3] = {};
        if (!ReadFixedRange(ValueOf(token), numbers)) {
          return Refuse(Error, WSTR("Error: malformed option '%.*s' (-E:Offset,Size,Address, hex)"),
                        token);
        }
        work.UpdateFSA = 1;
        work.UpdateOffset = numbers[0];
        work.UpdateSize = numbers[1];
        work.UpdateAddress = numbers[2];
        break;
      }
      case OptionIgnored:
        break;  // -pbi: is accepted for compatibility; its value selects nothing here
      case OptionUsage:
        command.ShowUsage = TRUE;
        break;
      case OptionSaveBios:
        command.SaveBios = TRUE;
        break;
      case OptionForceit:
        command.Forceit = TRUE;
        break;
      case OptionForcetype:
        command.Forcetype = TRUE;
        break;
      case OptionNopause:
        command.Nopause = TRUE;
        break;
      case OptionSmiRetry: {
        UINT64 times = 0, delayMs = 0;
        if (!ReadSmiRetry(ValueOf(token), &times, &delayMs)) {
          return Refuse(Error,
                        WSTR("Error: malformed option '%.*s' (-RT:Times,Delay, decimal: at most "
                             "255 retries, the delay in milliseconds)"),
                        token);
        }
        work.SMIErrorRetryCount = static_cast<UINT8>(times);
        work.SMIErrorRetryDelay = static_cast<UINT32>(delayMs * 1000);
        break;
      }
      case OptionVerifyRetry: {
        const CHAR16* value = ValueOf(token);
        const UINTN length = StringLength(value);
        UINT64 times = 0;
        if (!ReadDecimal(value, length, 0xFFFFFFFFull, &times)) {
          return Refuse(Error, WSTR("Error: malformed option '%.*s' (-VRT:Times, decimal)"), token);
        }
        work.VerifyErrorRetryCount = static_cast<UINT32>(times);
        break;
      }
      case OptionHideIdentity:
        command.HideIdentity = TRUE;
        break;
      case OptionAlpNote:
        command.AlpNote = TRUE;
        break;
      case OptionRefused:
        return Refuse(Error,
                      WSTR("Error: '%.*s' is not supported: verifying the file checksum makes the "
                           "core refuse every image"),
                      token);
    }
  }

  for (const CONFLICT& conflict : kConflicts) {
    const CHAR16* first = GivenToken(given, conflict.First);
    const CHAR16* second = GivenToken(given, conflict.Second);
    if (first != nullptr && second != nullptr) {
      return Refuse(Error, WSTR("Error: options '%.*s' and '%.*s' contradict each other"), first,
                    second);
    }
  }

  CopyBytes(Switch, &work, sizeof(work));
  CopyBytes(Command, &command, sizeof(command));
  return TRUE;
}

BOOLEAN ShellHidesIdentity(UINTN Argc, CHAR16** Argv) {
  if (Argv == nullptr) return FALSE;
  for (UINTN i = 1; i < Argc; ++i) {
    if (Argv[i] == nullptr || IsFileToken(Argv[i])) continue;
    const UINTN index = FindOption(Argv[i]);
    if (index != kOptionCount && kOptions[index].Handling == OptionHideIdentity) return TRUE;
  }
  return FALSE;
}
