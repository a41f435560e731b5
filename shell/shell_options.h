// The command line of FlashShell.efi: which token is the input file, the
// option part that the core's filter check (slot 19) examines, and the
// mapping of accepted options onto the fields of the front-end's switch
// copy (handed to the core with slot 13). The core parses no option values;
// this is the front-end's half.
#pragma once

#include "include/functional_switch_record.h"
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
  BOOLEAN Forceit;       // -forceit
  BOOLEAN Forcetype;     // -forcetype
  BOOLEAN Nopause;       // -nopause
  BOOLEAN HideIdentity;  // -di: the tool's header lines are not shown
  BOOLEAN AlpNote;       // -alp: the tool says where ALP comes from
};

// Writes into Line (LineChars characters with the NUL) the tokens of
// Argv[1..Argc-1] that are options for the filter check, blank-separated,
// in their typed form: every token that starts with neither '-' nor '/'
// (the input file) and the front-end's own options are left out. FALSE,
// with Line empty, when they do not fit or the line would be longer than
// the 511 characters the filter check examines.
BOOLEAN BuildShellOptionLine(UINTN Argc, CHAR16** Argv, CHAR16* Line, UINTN LineChars);

// Reads Argv[1..Argc-1] (Argv[0] is the program) into *Command, which it
// fills anew, and sets the switch fields the accepted options describe.
// Options are matched as the filter check matches them (any case, '/' for
// '-', the value after ':' apart). "-e:" takes three hex numbers of up to
// eight digits, each with or without "0x"; "-ft:" one hex type below FF;
// "-pbi:" is accepted and has no effect. "-c" sets ClearCMOS, "-rt:T,D"
// SMIErrorRetryCount (T, decimal, at most 255) and SMIErrorRetryDelay (D
// milliseconds, stored in microseconds), "-vrt:T" VerifyErrorRetryCount;
// "-di" and "-alp" set flags of *Command only; "-v" is refused (with
// bVerifyChecksum the core refuses every image). FALSE, with one line in Error
// (kShellErrorChars characters), for an option it does not know, a
// malformed value, an option given twice, a second input file, an empty
// argument, or options that contradict each other (-r with -n or -s, -ac
// with -acb, two of the EC options); *Switch and *Command are then left as
// they were.
BOOLEAN ApplyShellOptions(UINTN Argc, CHAR16** Argv, FUNCTIONAL_SWITCH* Switch,
                          SHELL_COMMAND* Command, CHAR16* Error);

// TRUE when Argv[1..Argc-1] holds "-di" (in any of the forms the filter
// check accepts): asked before the header is shown.
BOOLEAN ShellHidesIdentity(UINTN Argc, CHAR16** Argv);
