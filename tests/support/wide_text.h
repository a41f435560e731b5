// UTF-16 texts as the firmware interfaces take them, for the tests: a
// NUL-terminated CHAR16 buffer read back as a string, and strings widened
// into NUL-terminated CHAR16 buffers.
#pragma once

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

}  // namespace testtext
