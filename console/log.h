// The core's optional debug log: an 8-bit text file in the shell's current
// directory to which every message is appended as it happens, and the trace
// lines that mark the start and end of each significant operation.
//
// Levels: a message is written when logging is on and its level is not
// above the configured level (0 to 4). Trace lines are level 2, every other
// log line is level 4.
#pragma once

#include "uefi.h"

// Module state, read-only outside the log module.
extern BOOLEAN m_bDebugLogEnabled;   // logging has been turned on
extern UINT8 m_byDebugLogLevel;      // highest level written, 0 to 4
extern VOID* m_pDebugLogBuffer;      // 16 KiB formatting buffer, NULL until turned on
extern CHAR16 m_wcLogFileName[512];  // log file name, relative to the current directory

// Formats the message (wide format, console/format.h directives) into the
// 16 KiB buffer, at most 8191 characters (longer text is cut), narrows it to
// the low byte of each character and appends it to the log file. Never
// reports errors; a message that cannot be written is lost.
void LogMessage(UINT8 Level, const CHAR16* Format, ...);

// Level-2 trace lines "===> Name [hh:mm:ss] \n" and "<=== Name\n". An exit
// that fails passes the name, a blank and the reason in parentheses.
void TraceEnter(const CHAR16* Name);
void TraceLeave(const CHAR16* Name);

// Writes a hex dump of Length bytes at level 4, one row per 16 bytes:
// offset, hex column ('-' after the eighth byte), text column (bytes 0x20 to
// 0x7A as they are, others as '.'), an empty line after every 256 bytes.
void LogDump(const UINT8* Data, UINT32 Length);

// Turns logging on at Level (above 4 counts as 4) and deletes the log file
// so that the log starts empty. Only the first call has an effect: logging
// then stays on at that level for the life of the driver.
void SetEnableDbgLog(UINT8 Level);

// Moves the log to the file Name: the content of the current log file is
// carried over, and later messages go to Name. NULL, an empty name, the
// current name or a name longer than 511 characters change nothing.
void SetLogFileName(const CHAR16* Name);

// Current date and/or time from the runtime services as
// "yyyy/mm/dd hh:mm:ss", "yyyy/mm/dd", "hh:mm:ss" or "" in a 64-byte pool
// buffer that the caller frees; NULL when no pool is available.
CHAR16* GetTimeStampString(BOOLEAN WithDate, BOOLEAN WithTime);

// Back to the state of a freshly loaded driver: frees the formatting
// buffer, logging off, level 0, default file name. Used by the driver's
// Unload and by tests between driver lifetimes.
void ResetLogState();
