// The command line of FlashShell.efi: which token is the input file, the
// option part that the core's filter check (slot 19) examines, and the
// mapping of accepted options onto the fields of the front-end's switch
// copy (handed to the core with slot 13). The core parses no option values;
// this is the front-end's half.
#pragma once

#include "functional_switch.h"
#include "uefi.h"

// Room for one error line, including the NUL.
constexpr UINTN kShellErrorChars = 160;

// What the command line asks beyond the switch fields.
struct SHELL_COMMAND {
  const CHAR16* FileName;  // the input file (an Argv entry), NULL when none was given
  BOOLEAN ShowUsage;       // -? or -h, or no argument at all
  BOOLEAN SaveBios;        // -g: save the current BIOS to FileName instead of flashing
  // Front-end options that are not features of the firmware's filter; they
  // are set through the core's named entries and never reach slot 19.
  BOOLEAN Forceit;    // -forceit
  BOOLEAN Forcetype;  // -forcetype
  BOOLEAN Nopause;    // -nopause
};

// Writes into Line (LineChars characters with the NUL) the tokens of
// Argv[1..Argc-1] that are options for the filter check, blank-separated,
// in their typed form: the input file and the front-end's own options are
// left out. FALSE when they do not fit.
BOOLEAN BuildShellOptionLine(UINTN Argc, CHAR16** Argv, CHAR16* Line, UINTN LineChars);

// Reads Argv[1..Argc-1] (Argv[0] is the program) into *Command and sets
// the switch fields the accepted options describe. FALSE, with one line in
// Error (kShellErrorChars characters), for a malformed value (for example
// "-e:" without its three hex numbers), an option given twice, a second
// input file, or options that contradict each other; *Switch is then left
// as it was.
BOOLEAN ApplyShellOptions(UINTN Argc, CHAR16** Argv, FUNCTIONAL_SWITCH* Switch,
                          SHELL_COMMAND* Command, CHAR16* Error);
