// The seed corpus of a fuzz entry, tests/fuzz_corpus/NAME/: the inputs the
// fuzzer starts from. Each entry's GoogleTest run feeds them to the same
// check as the fuzzer, so a seed that stops passing fails the suite.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace testfuzz {

struct CorpusFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Every regular file of the entry's corpus directory, by name.
inline std::vector<CorpusFile> ReadCorpus(const std::string& entry) {
  const std::filesystem::path dir =
      std::filesystem::path(FLASH_SOURCE_DIR) / "tests" / "fuzz_corpus" / entry;
  std::vector<CorpusFile> files;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    files.push_back({item.path().filename().string(),
                     std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace testfuzz
