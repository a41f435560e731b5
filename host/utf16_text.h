// UTF-8 text (a command line, a platform file's strings) as the UTF-16
// the firmware interfaces take.
#pragma once

#include <string>

namespace host {

// Surrogate pairs above the Basic Multilingual Plane. Throws
// std::invalid_argument when text is not valid UTF-8 (a bad lead or
// continuation byte, a sequence cut short).
std::u16string Utf16FromUtf8(const std::string& text);

}  // namespace host
