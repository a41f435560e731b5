// The search filters 32 start positions at a time on two bytes, the
// pattern's first and last, with 64-bit word operations, and compares the
// rest of the pattern only where both match. Where such candidates are
// dense and fail (patterns of bytes the data is full of), it continues
// position by position, so it is never much slower than a byte loop.
#include "base/find_signature.h"

#include "base/bytes.h"
#include "base/word_scan.h"

namespace {

constexpr UINT32 kNoOffset = 0xFFFFFFFF;
constexpr UINTN kBlockStarts = 4 * kWordBytes;
// Failed candidates tolerated before the density test applies.
constexpr UINTN kFailuresBeforeFallback = 32;

// The window at Data matches: its first and last bytes are already known
// to equal the pattern's.
BOOLEAN MiddleMatches(const UINT8* Window, const UINT8* Pattern, UINTN Length) {
  return Length <= 2 || BytesEqual(Window + 1, Pattern + 1, Length - 2);
}

// Every start from First to LastStart in turn.
BOOLEAN ScanFrom(const UINT8* Data, UINTN First, UINTN LastStart, const UINT8* Pattern,
                 UINTN Length, UINTN* Found) {
  const UINT8 first = Pattern[0];
  const UINT8 last = Pattern[Length - 1];
  for (UINTN start = First; start <= LastStart; ++start) {
    if (Data[start] == first && Data[start + Length - 1] == last &&
        MiddleMatches(Data + start, Pattern, Length)) {
      *Found = start;
      return TRUE;
    }
  }
  return FALSE;
}

// Length >= 1 and DataLength >= Length.
BOOLEAN Search(const UINT8* Data, UINTN DataLength, const UINT8* Pattern, UINTN Length,
               UINTN* Found) {
  const UINTN lastStart = DataLength - Length;
  const UINT64 firstBytes = kEachByte * Pattern[0];
  const UINT64 lastBytes = kEachByte * Pattern[Length - 1];
  // Byte k of the word at Tail + start is the last byte of the window that
  // begins at start + k. A block of 32 starts reads up to Tail + start + 32,
  // which is inside the data while start + 32 <= lastStart + 1.
  const UINT8* tail = Data + Length - 1;
  UINTN failures = 0;
  UINTN start = 0;
  for (; lastStart + 1 - start >= kBlockStarts; start += kBlockStarts) {
    UINT64 differ[4];
    UINT64 any = 0;
    for (UINTN w = 0; w < 4; ++w) {
      const UINTN at = start + w * kWordBytes;
      differ[w] = (LoadWord(Data + at) ^ firstBytes) | (LoadWord(tail + at) ^ lastBytes);
      any |= HasZeroByte(differ[w]);
    }
    if (any == 0) continue;
    for (UINTN w = 0; w < 4; ++w) {
      for (UINT64 mask = ZeroByteMask(differ[w]); mask != 0; mask &= mask - 1) {
        const UINTN candidate = start + w * kWordBytes + LowestMarkedByte(mask);
        if (MiddleMatches(Data + candidate, Pattern, Length)) {
          *Found = candidate;
          return TRUE;
        }
        ++failures;
      }
    }
    // More than one failed candidate per 8 positions: the filter costs
    // more than it saves.
    if (failures > kFailuresBeforeFallback && failures > (start + kBlockStarts) / 8) {
      return ScanFrom(Data, start + kBlockStarts, lastStart, Pattern, Length, Found);
    }
  }
  return ScanFrom(Data, start, lastStart, Pattern, Length, Found);
}

}  // namespace

BOOLEAN FindSignatureIn(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                        UINT32 PatternLength, SIGNATURE_STARTS Starts, UINT32* Offset) {
  if (Offset != nullptr) *Offset = kNoOffset;
  // Without the last start the windows end one byte earlier: the same as a
  // search of one byte less.
  if (Starts == SignatureSkipLastStart) {
    if (DataLength == 0) return FALSE;
    --DataLength;
  }
  if (DataLength < PatternLength) return FALSE;
  if (PatternLength == 0) {
    if (Offset != nullptr) *Offset = 0;
    return TRUE;
  }
  if (Data == nullptr || Pattern == nullptr) return FALSE;

  UINTN found = 0;
  if (!Search(static_cast<const UINT8*>(Data), DataLength, static_cast<const UINT8*>(Pattern),
              PatternLength, &found)) {
    return FALSE;
  }
  if (Offset != nullptr) *Offset = static_cast<UINT32>(found);
  return TRUE;
}

BOOLEAN FindSignature(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                      UINT32 PatternLength, UINT32* Offset) {
  return FindSignatureIn(Data, DataLength, Pattern, PatternLength, SignatureAllStarts, Offset);
}

BOOLEAN FindSignatureEx(const VOID* Data, UINT32 DataLength, const VOID* Pattern,
                        UINT32 PatternLength, UINT32* Offset, UINT32* Length) {
  const BOOLEAN found = FindSignature(Data, DataLength, Pattern, PatternLength, Offset);
  if (Length != nullptr) *Length = found ? PatternLength : 0;
  return found;
}
