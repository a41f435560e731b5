/*
 * Turns wide hexadecimal text into numbers. ReadHex32 gathers the value locally and stores it only
 * after HexDigitValue has accepted every character.
 */
#include "base/hex.h"

namespace {

// Eight digits fill 32 bits; a ninth would shift the first out.
constexpr UINTN kMaxHex32Digits = 8;

}  // namespace

BOOLEAN HexDigitValue(CHAR16 Character, UINT32* Value) {
  UINT32 digit = 0;
  if (Character >= '0' && Character <= '9') {
    digit = static_cast<UINT32>(Character - '0');
  } else if (Character >= 'a' && Character <= 'f') {
    digit = static_cast<UINT32>(Character - 'a' + 10);
  } else if (Character >= 'A' && Character <= 'F') {
    digit = static_cast<UINT32>(Character - 'A' + 10);
  } else {
    return FALSE;
  }
  if (Value != nullptr) *Value = digit;
  return TRUE;
}

BOOLEAN ReadHex32(const CHAR16* Text, UINTN Length, UINT32* Value) {
  if (Text == nullptr || Length == 0 || Length > kMaxHex32Digits) return FALSE;
  UINT32 value = 0;
  for (UINTN i = 0; i < Length; ++i) {
    UINT32 digit = 0;
    if (!HexDigitValue(Text[i], &digit)) return FALSE;
    // Earlier digits move up four bits: "1aF" goes 0x1, 0x1A, 0x1AF.
    value = (value << 4) | digit;
  }
  if (Value != nullptr) *Value = value;
  return TRUE;
}
