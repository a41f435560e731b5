// One text change of a test's fixture (a platform file, a Platform.ini):
// the text with `from` replaced by `to`, where `from` must occur exactly
// once, so that an edit cannot silently miss or hit the wrong place.
#pragma once

#include <stdexcept>
#include <string>

namespace testtext {

// Throws std::logic_error naming `what` when `from` does not occur exactly
// once in `text`.
inline std::string ReplacedOnce(std::string text, const std::string& from, const std::string& to,
                                const std::string& what = "the text") {
  const size_t at = text.find(from);
  if (from.empty() || at == std::string::npos || text.find(from, at + 1) != std::string::npos)
    throw std::logic_error(what + " does not hold [" + from + "] exactly once");
  text.replace(at, from.size(), to);
  return text;
}

}  // namespace testtext
