// EDT update commands: typed blocks of extra data that a front-end queues
// by text (named entries) and has sent to the firmware with the extra-data
// calls 41h and 42h.
//
// A command is three characters (by convention "edt", not checked), the
// type digit '4' to '9' or 'a' to 'c' (0x4 to 0xC), a format code and its
// value, which starts right after the format code's ':':
//   f:NAME   the whole content of the file NAME (current directory)
//   s:TEXT   the text, one byte per character (the character's value;
//            characters above 0xFF are refused when queued)
//   w:HEX    the low 16 bits of the hexadecimal value, little-endian
//   dw:HEX   the hexadecimal value, 32 bits, little-endian
// A hexadecimal value has no prefix and at most 8 digits, in either case;
// a value with any other character reads as 0.
#pragma once

#include "uefi.h"

constexpr UINTN kEdtQueueEntries = 9;
constexpr UINTN kEdtCommandChars = 128;  // at most 127 characters and the terminator

// The queue, read-only outside this module: commands in the order given,
// never removed while the driver is loaded.
extern CHAR16 m_wcEdtCommands[kEdtQueueEntries][kEdtCommandChars];
extern UINT32 m_dwEdtCommandCount;

// Lower-cases the command's first 6 characters in place and queues it.
// TRUE when it was valid and queued. Refused (FALSE): NULL or fewer than 6
// characters (silently); a wrong type code or format code, more than 127
// characters, a text with a character above 0xFF (each with a console warning); a full
// queue (silently). An empty value is queued and fails when it is sent.
BOOLEAN SetCommand_Edt(CHAR16* Command);

// TRUE when at least one command is queued (logged as enable or disable).
BOOLEAN GetEnableStatus_Edt();

// Sends every queued command in order: 41h (type, parameter FFh, data
// size), then 42h with the data block (flag 0, index 0). TRUE when all
// were sent; the first command that cannot be built (empty value,
// unreadable file) or that the firmware refuses ends it with FALSE, and
// the commands after it are not sent. The queue is kept.
BOOLEAN ProcUpdCommand_Edt();

// Back to the state of a freshly loaded driver: the queue empty.
void ResetEdtState();
