#include "base/strings.h"

namespace {

template <typename Char>
UINTN LengthOf(const Char* Text, UINTN Limit) {
  if (Text == nullptr) return 0;
  UINTN n = 0;
  while (n < Limit && Text[n] != 0) ++n;
  return n;
}

template <typename Char>
INTN CompareOf(const Char* A, const Char* B, UINTN Limit) {
  // Stands in for a NULL string; its zero at index 0 ends the loop before index 1 is read.
  static const Char kEmpty[1] = {0};
  if (A == nullptr) A = kEmpty;
  if (B == nullptr) B = kEmpty;
  for (UINTN i = 0; i < Limit; ++i) {
    if (A[i] != B[i]) return A[i] < B[i] ? -1 : 1;
    // The characters are equal here, so a zero in A means both strings ended.
    if (A[i] == 0) break;
  }
  return 0;
}

template <typename Char>
BOOLEAN CopyOf(Char* Out, UINTN Capacity, const Char* Text) {
  if (Out == nullptr || Capacity == 0) return FALSE;
  // The scan stops at Capacity, which then means that no terminator was found in time: with
  // Capacity 4, "abc" gives 3 and fits, while "abcd" gives 4 and is cut to "abc". A NULL Text
  // gives 0, so the copy loop never reads it.
  const UINTN length = LengthOf(Text, Capacity);
  const BOOLEAN fits = length < Capacity ? TRUE : FALSE;
  const UINTN copied = fits ? length : Capacity - 1;
  for (UINTN i = 0; i < copied; ++i) Out[i] = Text[i];
  Out[copied] = 0;
  return fits;
}

template <typename Char>
Char FoldAscii(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
BOOLEAN EqualFoldedOf(const Char* A, const Char* B) {
  static const Char kEmpty[1] = {0};
  if (A == nullptr) A = kEmpty;
  if (B == nullptr) B = kEmpty;
  for (UINTN i = 0;; ++i) {
    if (FoldAscii(A[i]) != FoldAscii(B[i])) return FALSE;
    if (A[i] == 0) return TRUE;
  }
}

constexpr UINTN kNoLimit = ~static_cast<UINTN>(0);

}  // namespace

UINTN StringLength(const CHAR8* Text) {
  return LengthOf(Text, kNoLimit);
}
UINTN StringLength(const CHAR16* Text) {
  return LengthOf(Text, kNoLimit);
}
UINTN StringLengthBounded(const CHAR8* Text, UINTN Limit) {
  return LengthOf(Text, Limit);
}
UINTN StringLengthBounded(const CHAR16* Text, UINTN Limit) {
  return LengthOf(Text, Limit);
}

INTN StringCompare(const CHAR8* A, const CHAR8* B) {
  return CompareOf(A, B, kNoLimit);
}
INTN StringCompare(const CHAR16* A, const CHAR16* B) {
  return CompareOf(A, B, kNoLimit);
}
INTN StringCompareBounded(const CHAR8* A, const CHAR8* B, UINTN Limit) {
  return CompareOf(A, B, Limit);
}
INTN StringCompareBounded(const CHAR16* A, const CHAR16* B, UINTN Limit) {
  return CompareOf(A, B, Limit);
}

BOOLEAN StringEqualIgnoringCase(const CHAR8* A, const CHAR8* B) {
  return EqualFoldedOf(A, B);
}
BOOLEAN StringEqualIgnoringCase(const CHAR16* A, const CHAR16* B) {
  return EqualFoldedOf(A, B);
}

BOOLEAN StringCopy(CHAR8* Out, UINTN Capacity, const CHAR8* Text) {
  return CopyOf(Out, Capacity, Text);
}
BOOLEAN StringCopy(CHAR16* Out, UINTN Capacity, const CHAR16* Text) {
  return CopyOf(Out, Capacity, Text);
}
