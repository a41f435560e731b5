// Stand-in for the shell tool's option parsing until the full mapping of
// every option lands: the input file, help, -g, the front-end's own
// options and the plain on/off options. An option it cannot map yet is
// refused with one line, so that nothing is flashed with an option
// silently dropped.
#include "base/strings.h"
#include "console/format.h"
#include "shell/shell_options.h"

namespace {

// Turns the argument list into two separate results: the blank-separated option text for the
// filter check, and a filled SHELL_COMMAND together with changed switch bytes. Both passes start
// at index 1 and sort tokens by their first character, '-' or '/' marking an option. Plain on/off
// options go through a table of byte offsets and values; the rest are matched by name in the code.
struct FLAG_OPTION {
  const char16_t* Name;
  UINTN Offset;  // of a UINT8 field of FUNCTIONAL_SWITCH
  UINT8 Value;
};

// Names must be lower case and start with '-', because Is folds only the typed token. Each value
// is stored as a single byte, so only one-byte fields fit here; -dc and -n switch their field off
// by storing 0.
const FLAG_OPTION kFlagOptions[] = {
    {u"-all", offsetof(FUNCTIONAL_SWITCH, ForceFlashAll), 1},
    {u"-bios", offsetof(FUNCTIONAL_SWITCH, Bios), 1},
    {u"-gbe", offsetof(FUNCTIONAL_SWITCH, GbE), 1},
    {u"-me", offsetof(FUNCTIONAL_SWITCH, ME), 1},
    {u"-desc", offsetof(FUNCTIONAL_SWITCH, DESC), 1},
    {u"-pdr", offsetof(FUNCTIONAL_SWITCH, PlatformData), 1},
    {u"-u", offsetof(FUNCTIONAL_SWITCH, Confirm), 1},
    {u"-mc", offsetof(FUNCTIONAL_SWITCH, SkipModelCheck), 1},
    {u"-pq", offsetof(FUNCTIONAL_SWITCH, QueryProtectMap), 1},
    {u"-pr", offsetof(FUNCTIONAL_SWITCH, QueryRegionMap), 1},
    {u"-dc", offsetof(FUNCTIONAL_SWITCH, CompareBeforeWrite), 0},
    {u"-n", offsetof(FUNCTIONAL_SWITCH, Reboot), 0},
    {u"-r", offsetof(FUNCTIONAL_SWITCH, Reboot), 1},
    {u"-s", offsetof(FUNCTIONAL_SWITCH, Shutdown), 1},
};

CHAR16 Lower(CHAR16 c) {
  return (c >= 'A' && c <= 'Z') ? (CHAR16)(c - 'A' + 'a') : c;
}

// Token equals Name ('-' spelt '-' or '/', letters in any case).
BOOLEAN Is(const CHAR16* Token, const char16_t* Name) {
  // A token shorter than Name stops the loop at its own NUL, so nothing behind it is read. "/R"
  // matches "-r"; "-rx" passes the loop but fails the final test, since Token[2] is 'x'.
  UINTN i = 0;
  for (; Name[i] != 0; ++i) {
    CHAR16 c = Lower(Token[i]);
    if (i == 0 && c == '/') c = '-';
    if (c != Name[i]) return FALSE;
  }
  return Token[i] == 0;
}

// NULL counts as no option, which lets BuildShellOptionLine skip NULL entries without a test of
// its own.
BOOLEAN IsOption(const CHAR16* Token) {
  return Token != nullptr && (Token[0] == '-' || Token[0] == '/');
}

BOOLEAN IsFrontEndOption(const CHAR16* Token) {
  return Is(Token, u"-forceit") || Is(Token, u"-forcetype") || Is(Token, u"-nopause");
}

BOOLEAN Fail(CHAR16* Error, const CHAR16* Format, const CHAR16* Token) {
  // Error may be NULL; otherwise it must have room for kShellErrorChars characters.
  if (Error != nullptr) FormatW(Error, kShellErrorChars, Format, Token);
  return FALSE;
}

}  // namespace

BOOLEAN BuildShellOptionLine(UINTN Argc, CHAR16** Argv, CHAR16* Line, UINTN LineChars) {
  if (Line == nullptr || LineChars == 0) return FALSE;
  Line[0] = 0;
  UINTN Used = 0;
  for (UINTN i = 1; i < Argc; ++i) {
    const CHAR16* Token = Argv[i];
    if (!IsOption(Token) || IsFrontEndOption(Token)) continue;
    const UINTN Length = StringLength(Token);
    const UINTN Blank = Used == 0 ? 0 : 1;
    // The 1 reserves the NUL: with "-r" in Line, adding "-all" needs 2 + 1 + 4 + 1 = 8 characters.
    if (Used + Blank + Length + 1 > LineChars) return FALSE;
    if (Blank != 0) Line[Used++] = ' ';
    for (UINTN k = 0; k < Length; ++k) Line[Used++] = Token[k];
    Line[Used] = 0;
  }
  return TRUE;
}

BOOLEAN ApplyShellOptions(UINTN Argc, CHAR16** Argv, FUNCTIONAL_SWITCH* Switch,
                          SHELL_COMMAND* Command, CHAR16* Error) {
  if (Argv == nullptr || Switch == nullptr || Command == nullptr) return FALSE;
  SHELL_COMMAND Result = {};
  // Options change this copy, so a refusal partway through leaves the caller's switch untouched.
  FUNCTIONAL_SWITCH Changed = *Switch;
  Result.ShowUsage = Argc <= 1 ? TRUE : FALSE;
  for (UINTN i = 1; i < Argc; ++i) {
    CHAR16* Token = Argv[i];
    if (Token == nullptr) continue;
    if (!IsOption(Token)) {
      if (Result.FileName != nullptr)
        return Fail(Error, WSTR("Error: a second input file - %s"), Token);
      // Only the pointer is kept, so Argv's strings must outlive the command.
      Result.FileName = Token;
      continue;
    }
    if (Is(Token, u"-?") || Is(Token, u"-h")) {
      Result.ShowUsage = TRUE;
    } else if (Is(Token, u"-g")) {
      Result.SaveBios = TRUE;
    } else if (Is(Token, u"-forceit")) {
      Result.Forceit = TRUE;
    } else if (Is(Token, u"-forcetype")) {
      Result.Forcetype = TRUE;
    } else if (Is(Token, u"-nopause")) {
      Result.Nopause = TRUE;
    } else {
      BOOLEAN Mapped = FALSE;
      for (const FLAG_OPTION& Option : kFlagOptions) {
        if (!Is(Token, Option.Name)) continue;
        ((UINT8*)&Changed)[Option.Offset] = Option.Value;
        Mapped = TRUE;
        break;
      }
      if (!Mapped) return Fail(Error, WSTR("Error: option not supported yet - %s"), Token);
    }
  }
  *Switch = Changed;
  *Command = Result;
  return TRUE;
}
