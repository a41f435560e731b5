// Byte-vector helpers for the host tests: little-endian fields read and
// written by offset (out-of-range offsets throw std::out_of_range), files
// read and written whole, patterns found, and vectors joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

namespace testbytes {

using Bytes = std::vector<uint8_t>;

inline uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
inline uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
         static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
inline uint64_t Get64(const Bytes& b, size_t at) {
  return Get32(b, at) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}
inline void Put16(Bytes& b, size_t at, uint16_t v) {
  for (size_t i = 0; i < 2; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// The whole file, or nothing when it cannot be opened or read.
inline std::optional<Bytes> TryReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  Bytes data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
    return std::nullopt;
  return data;
}
// The whole file, empty when it cannot be read.
inline Bytes ReadFile(const std::filesystem::path& path) {
  return TryReadFile(path).value_or(Bytes{});
}

// The whole file as text; throws when it cannot be opened.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the file whole (its directories made first); a failed write throws.
inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}
inline void WriteFile(const std::filesystem::path& path, const Bytes& data) {
  WriteText(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Every offset at which pattern starts in data, overlapping ones included.
inline std::vector<size_t> Occurrences(const Bytes& data, std::string_view pattern) {
  std::vector<size_t> at;
  if (pattern.empty()) return at;
  for (size_t i = 0; i + pattern.size() <= data.size(); ++i) {
    size_t k = 0;
    while (k < pattern.size() && data[i + k] == static_cast<uint8_t>(pattern[k])) ++k;
    if (k == pattern.size()) at.push_back(i);
  }
  return at;
}

// Whether all size bytes at data are 0.
inline bool AllZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace testbytes
