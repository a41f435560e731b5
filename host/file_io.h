// Reading a tool's input files and writing its output files, the same way
// for every host tool: an input must be a non-empty regular file (a
// directory, FIFO, device or empty file gets one line saying so); an output
// is written to a temporary file in its own directory and renamed into
// place only when complete, and an output path that is a symbolic link,
// FIFO, device or directory is refused.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace host {

// A file that cannot be read or written; the message is one line.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inputs larger than this cannot be meant: every container size is 32-bit.
constexpr uint64_t kMaxInputSize = 0x100000000ull;

// Reads the whole file. what names it in messages ("--bios", "FILE"). A
// file larger than maxSize bytes is refused before it is read.
std::vector<uint8_t> ReadInputFile(const std::string& path, const std::string& what,
                                   uint64_t maxSize = kMaxInputSize);

// Refuses an output path that is a symbolic link, FIFO, device, socket or
// directory, or that is one of the inputs (the same file under any name:
// the rename would replace it). inputs: (what, path) pairs.
void CheckOutputPath(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& inputs = {});

// CheckOutputPath, then writes data to a temporary file next to path and
// renames it over path once it is complete and on disk; on any failure the
// temporary file is removed and path is left as it was. The file gets the
// permissions of a new file under the umask.
void WriteOutputFile(const std::string& path, std::span<const uint8_t> data);

}  // namespace host
