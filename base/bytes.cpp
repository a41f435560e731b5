/*
 * Fills, copies and compares byte buffers in 64-bit steps, then finishes the last 0 to 7 bytes
 * singly. The index never passes Bytes, so the unsigned Bytes - i cannot wrap and a word step
 * starts only while eight bytes remain. Zeroing is a fill with 0.
 */
#include "base/bytes.h"

#include "base/word_scan.h"

void ZeroBytes(VOID* Buffer, UINTN Bytes) {
  FillBytes(Buffer, Bytes, 0);
}

void FillBytes(VOID* Buffer, UINTN Bytes, UINT8 Value) {
  if (Buffer == nullptr) return;
  auto* p = static_cast<UINT8*>(Buffer);
  // The product repeats Value in all eight bytes without carries: 0xAB gives 0xABABABABABABABAB.
  const UINT64 word = kEachByte * Value;
  UINTN i = 0;
  for (; Bytes - i >= kWordBytes; i += kWordBytes) StoreWord(p + i, word);
  for (; i < Bytes; ++i) p[i] = Value;
}

void CopyBytes(VOID* Destination, const VOID* Source, UINTN Bytes) {
  if (Destination == nullptr || Source == nullptr) return;
  auto* d = static_cast<UINT8*>(Destination);
  const auto* s = static_cast<const UINT8*>(Source);
  UINTN i = 0;
  for (; Bytes - i >= kWordBytes; i += kWordBytes) StoreWord(d + i, LoadWord(s + i));
  for (; i < Bytes; ++i) d[i] = s[i];
}

BOOLEAN BytesEqual(const VOID* A, const VOID* B, UINTN Bytes) {
  if (Bytes == 0 || A == B) return TRUE;
  if (A == nullptr || B == nullptr) return FALSE;
  const auto* a = static_cast<const UINT8*>(A);
  const auto* b = static_cast<const UINT8*>(B);
  UINTN i = 0;
  // Four words a step: one branch for 32 bytes keeps the loop at the
  // speed of the loads.
  for (; Bytes - i >= 4 * kWordBytes; i += 4 * kWordBytes) {
    // An XOR is zero only for equal words, so the OR is zero only if all 32 bytes agree.
    const UINT64 differ = (LoadWord(a + i) ^ LoadWord(b + i)) |
                          (LoadWord(a + i + 8) ^ LoadWord(b + i + 8)) |
                          (LoadWord(a + i + 16) ^ LoadWord(b + i + 16)) |
                          (LoadWord(a + i + 24) ^ LoadWord(b + i + 24));
    if (differ != 0) return FALSE;
  }
  for (; Bytes - i >= kWordBytes; i += kWordBytes) {
    if (LoadWord(a + i) != LoadWord(b + i)) return FALSE;
  }
  for (; i < Bytes; ++i) {
    if (a[i] != b[i]) return FALSE;
  }
  return TRUE;
}
