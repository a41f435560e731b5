// Word-at-a-time building blocks of the byte search and compare: unaligned
// 64-bit loads and stores and the zero-byte masks. Internal to base.
#pragma once

#include "uefi.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the word-at-a-time scans assume a little-endian machine"
#endif

constexpr UINTN kWordBytes = 8;
constexpr UINT64 kEachByte = 0x0101010101010101ULL;
constexpr UINT64 kLowSevenBits = 0x7F7F7F7F7F7F7F7FULL;
constexpr UINT64 kHighBits = 0x8080808080808080ULL;

// The compiler turns these into single moves; they are valid at any
// alignment.
inline UINT64 LoadWord(const UINT8* p) {
  UINT64 word;
  __builtin_memcpy(&word, p, sizeof(word));
  return word;
}
inline void StoreWord(UINT8* p, UINT64 Word) {
  __builtin_memcpy(p, &Word, sizeof(Word));
}

// Non-zero exactly when Word has a zero byte. Cheap, but the bits it sets
// above the lowest zero byte may be wrong (a borrow runs through them).
inline UINT64 HasZeroByte(UINT64 Word) {
  return (Word - kEachByte) & ~Word & kHighBits;
}

// The high bit of every zero byte of Word and of no other.
inline UINT64 ZeroByteMask(UINT64 Word) {
  return ~(((Word & kLowSevenBits) + kLowSevenBits) | Word | kLowSevenBits);
}

// Index of the lowest byte whose high bit is set in Mask (Mask non-zero).
inline UINTN LowestMarkedByte(UINT64 Mask) {
  return static_cast<UINTN>(__builtin_ctzll(Mask)) / 8;
}
