// The reader of Platform.ini text. It builds no table: every lookup
// searches the normalized text again for byte patterns, so which key is
// found first follows from the text itself:
// - a key is the first occurrence of "key=" anywhere after the section
//   header, also inside a longer key ("xflag=" answers "flag") or in a
//   later section;
// - the value ends at the next '=' ("Msg=a=b" gives "a", "Msg==b" gives
//   "b"), and an empty value counts as absent.
// Section, key and message names are lower-cased in place, so callers pass
// writable strings. Every read of a text is bounded by its Size; the text
// needs no terminator.
#pragma once

#include "uefi.h"

// The normalized settings text in force (filled by the settings loader,
// NULL until the first load) and its length in bytes.
extern CHAR8* g_pbyIniBuffer;
extern UINT32 g_dwIniBufferSize;

// Limits of the fixed buffers. A section or key whose pattern ("[name]" or
// "name=") would be longer than kIniPatternChars is never found. A line is
// read up to kIniLineChars characters from the key on; the rest is cut, so
// a value returned is at most 1023 characters and fits a 1024-byte buffer.
constexpr UINT32 kIniPatternChars = 127;
constexpr UINT32 kIniLineChars = 1023;
constexpr UINT32 kIniValueBytes = 1024;

// Removes the lines whose first character is ';' and returns how many
// LF-terminated ones there were. Nothing changes when there is none (or no
// LF at all); otherwise the last line is kept even without an LF, and
// *Size becomes the new length.
UINT32 StripIniComments(CHAR8* Text, UINT32* Size);

// Brings the text into the form every lookup expects: one LF per line, the
// part before the first '=' in lower case, no blanks at the ends of a line
// nor around any '='. A CR that ended a raw line stays as the last
// character. Bytes after the last LF are dropped; *Size becomes the new
// length and the bytes after it are zero.
VOID NormalizeIniText(CHAR8* Text, UINT32* Size);

// Whether "[section]" occurs in the Size bytes of Text.
BOOLEAN IniSectionExists(CHAR8* Section, const CHAR8* Text, UINT32 Size);

// The value of Key after the header of Section, NUL-terminated in Value
// (kIniValueBytes bytes). FALSE when the section or key is absent or the
// value is empty; Value is then left as it was.
BOOLEAN GetIniString(CHAR8* Section, CHAR8* Key, const CHAR8* Text, UINT32 Size, CHAR8* Value);

// ParseDecimal of the value in g_pbyIniBuffer, cut to 32 bits, or Default
// when there is none.
UINT32 GetIniInt(CHAR8* Section, CHAR8* Key, UINT32 Default);

// The decimal number at the start of Text after blanks; 0 without a digit,
// all 64 bits set when it does not fit in 64 bits.
UINT64 ParseDecimal(const CHAR8* Text);

// Lower-cases Text in place and stores its value as hexadecimal digits in
// *Value: 0 when any character is not a digit or the text is empty, the
// last 8 digits when there are more.
VOID ParseHex(CHAR16* Text, UINT32* Value);

// The text of message Name from [MessageStringTable] of g_pbyIniBuffer,
// with "\r" and "\n" sequences turned into CR and LF, surrounding double
// quotes removed and one LF appended, in a pool buffer that the caller
// frees. Default itself (not a copy) when there is no such message or no
// pool.
CHAR16* GetMessageString(CHAR8* Name, CHAR16* Default);
// Prints that text (Default when the table has none) and frees its buffer.
VOID PrintMessageString(CHAR8* Name, CHAR16* Default);

// Frees g_pbyIniBuffer and clears both globals: the state of a freshly
// loaded driver, for the driver's Unload and for tests.
VOID ResetIniReaderState();
