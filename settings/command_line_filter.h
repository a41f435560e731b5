// Command-line options and the firmware's command filter table. The table
// is a byte array in which bit b of byte i (value 1 << b) permits one
// feature; a bit of a byte beyond the table's length is not permitted, and
// a length of 0 (no table) means no filtering at all.
//
// The core only checks option names, shows the usage screen and forces the
// Platform.ini settings of features that are not permitted; turning option
// values into switch fields is the front-end's task.
#pragma once

#include "settings/ini_settings.h"
#include "uefi.h"

// Characters of the Error buffer of ChkFilterTblArgv, terminator included.
constexpr UINT32 kFilterErrorChars = 12;

// Whether bit Bit of byte Byte is permitted by the table.
BOOLEAN IsFilterBitPermitted(const UINT8* Table, UINT32 Length, UINT32 Byte, UINT32 Bit);

// Checks every blank-separated token of CommandLine against the option
// table: the token is compared in lower case, with its first '/' taken as
// '-' and anything after its first ':' ignored ('/E:1000,2000' is "-e:").
// The first token that is not an option, or whose bit is not permitted,
// comes back in Error as it was typed, cut to 11 characters and
// terminated, and the result is FALSE. A token of more than 127
// characters, or one holding a character that is not 8-bit, is never an
// option. Without a table every command line is accepted. Prints nothing.
BOOLEAN ChkFilterTblArgv(UINT8* Table, UINT32 Length, CHAR16* CommandLine, CHAR16* Error);

// Prints the usage screen on the console: every line without a table,
// otherwise only the lines whose bit is permitted. It pauses with
// " Press a key to continue" before a line that would fill the screen and
// waits for a key.
void DisplayUsage(UINT8* Table, UINT32 Length);

// Forces the settings in Settings of every feature whose bit the table does
// not permit to its fixed value, before they reach the switch. Without a
// table nothing is forced. Always TRUE.
BOOLEAN ChkFilterTblIni(UINT8* Table, UINT32 Length, INI_SETTINGS* Settings);
