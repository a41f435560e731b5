// UTF-16 texts as the firmware interfaces take them, for the tests: a
// NUL-terminated CHAR16 buffer read back as a string, strings widened into
// NUL-terminated CHAR16 buffers, and wide texts narrowed for messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi.h"

namespace testtext {

// The text at s up to its NUL; a NULL pointer reads "(null)".
inline std::u16string Str(const CHAR16* s) {
  return s == nullptr ? u"(null)" : std::u16string(reinterpret_cast<const char16_t*>(s));
}

// s and a NUL, as a buffer a function may take a CHAR16* to.
inline std::vector<CHAR16> Wide(const std::u16string& s) {
  std::vector<CHAR16> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

// Each byte of s as one character (ASCII), and a NUL.
inline std::vector<CHAR16> Wide(const std::string& s) {
  std::vector<CHAR16> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

// text (ASCII) into a CHAR16 buffer of chars characters, zeroed behind it.
inline void SetText(CHAR16* buffer, size_t chars, const std::string& text) {
  for (size_t i = 0; i < chars; ++i)
    buffer[i] = i < text.size() ? static_cast<CHAR16>(static_cast<unsigned char>(text[i])) : 0;
}

// ASCII letters of s in lower case.
inline std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Each character of s below 0x80 as itself, any other as '?'.
inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The text at s up to its NUL, narrowed as above.
inline std::string Narrow(const CHAR16* s) {
  return Narrow(Str(s));
}

// A console transcript as narrow text: narrowed, its CRs dropped.
inline std::string ScreenText(const std::u16string& s) {
  std::string out;
  for (char c : Narrow(s))
    if (c != '\r') out.push_back(c);
  return out;
}

// The value of a hexadecimal text of either case; 0 when a character is no
// hex digit (the test models' reading of a value field).
inline uint32_t HexValue(const std::u16string& text) {
  uint32_t value = 0;
  for (char16_t c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char16_t>(c - 'A' + 'a');
    if (c >= '0' && c <= '9')
      value = value << 4 | (c - '0');
    else if (c >= 'a' && c <= 'f')
      value = value << 4 | (c - 'a' + 10);
    else
      return 0;
  }
  return value;
}

}  // namespace testtext
