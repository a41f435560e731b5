// The test bed's Simple File System: a host directory served as a volume.
//
// Names use '\' as separator, relative to the handle Open is called on (the
// directory of a file handle) or absolute when they start with '\'; '.' and
// '..' are resolved and never lead above the root. Lookups ignore ASCII
// case, as on a FAT volume; an exact match wins when the host has several.
// Characters a FAT name cannot hold (control characters, " * / : < > ? |)
// are refused, so no name can reach a host path of its own choosing, and a
// symbolic link in the directory is followed only when it stays inside it.
// Every operation works on the host files at once, so a test can inspect
// and prepare the directory between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "uefi.h"

namespace sim {

class TestBed;

class FileSystem {
 public:
  // root empty: a fresh temporary directory, removed with everything in it
  // by the destructor. Otherwise an existing directory (throws
  // std::runtime_error if it is not one), left in place.
  FileSystem(TestBed& bed, const std::string& root);
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Protocol();
  // The host directory, absolute and canonical.
  const std::string& Root() const { return root_; }
  // File and directory handles open right now (OpenVolume handles
  // included), so a test can prove that nothing is left open.
  size_t OpenFileCount() const { return files_.size(); }

  // A write-protected volume refuses opens for writing with
  // EFI_WRITE_PROTECTED, and writes, flushes and deletes on handles that
  // were opened before.
  void SetWriteProtected(bool on) { writeProtected_ = on; }
  bool WriteProtected() const { return writeProtected_; }

  // Host-side helpers for tests; relativePath uses '/' and is taken inside
  // Root() as it is (no case folding).
  bool HostFileExists(const std::string& relativePath) const;
  // Throws std::runtime_error when the file cannot be read.
  std::string ReadHostFile(const std::string& relativePath) const;
  // Creates missing parent directories and replaces the file.
  void WriteHostFile(const std::string& relativePath, const std::string& bytes) const;

  struct Ops;  // the protocol functions (file_system.cpp)

 private:
  friend struct Ops;
  struct File {
    EFI_FILE_PROTOCOL protocol;      // handed out; its address is the handle
    std::vector<std::string> parts;  // host names from the root down
    bool directory = false;
    bool writable = false;
    int fd = -1;            // files only
    uint64_t position = 0;  // byte offset, or the next entry of a directory
  };

  File* NewHandle(std::vector<std::string> parts, bool directory, bool writable, int fd);
  void CloseHandle(File* file);
  std::string HostPath(const std::vector<std::string>& parts) const;
  bool InsideRoot(const std::string& hostPath) const;

  TestBed& bed_;
  std::string root_;
  bool ownsRoot_ = false;
  bool writeProtected_ = false;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL volume_{};
  std::unordered_map<const EFI_FILE_PROTOCOL*, std::unique_ptr<File>> files_;
};

}  // namespace sim
