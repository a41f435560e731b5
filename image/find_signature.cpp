/*
 * Plain byte-by-byte search for a pattern in a buffer: FindSignature does the work, and
 * FindSignatureEx wraps it to report the matched length as well.
 */
#include "image/find_signature.h"

BOOLEAN FindSignature(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                      UINT32 PatternLength, UINT32* Offset) {
  if (Offset != nullptr) *Offset = 0xFFFFFFFF;
  if (DataLength < PatternLength) return FALSE;
  // Tested ahead of the NULL check, so an empty pattern matches even with NULL pointers, and
  // pattern[0] below exists.
  if (PatternLength == 0) {
    if (Offset != nullptr) *Offset = 0;
    return TRUE;
  }
  if (Data == nullptr || Pattern == nullptr) return FALSE;

  const auto* data = static_cast<const UINT8*>(Data);
  const auto* pattern = static_cast<const UINT8*>(Pattern);
  // Cannot underflow after the length check: 10 bytes and a 4-byte pattern give 6, the last start
  // tried.
  const UINT32 lastStart = DataLength - PatternLength;
  for (UINT32 start = 0; start <= lastStart; ++start) {
    if (data[start] != pattern[0]) continue;
    UINT32 i = 1;
    while (i < PatternLength && data[start + i] == pattern[i]) ++i;
    if (i == PatternLength) {
      if (Offset != nullptr) *Offset = start;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN FindSignatureEx(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                        UINT32 PatternLength, UINT32* Offset, UINT32* Length) {
  const BOOLEAN found = FindSignature(Data, DataLength, Pattern, PatternLength, Offset);
  if (Length != nullptr) *Length = found ? PatternLength : 0;
  return found;
}
