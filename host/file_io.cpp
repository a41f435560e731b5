#include "host/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {
namespace {

std::string Quote(const std::string& path) {
  return "'" + path + "'";
}

// What kind of file a mode stands for, when it is not a regular file.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string& path, const std::string& what,
                                   uint64_t maxSize) {
  const std::string prefix = "cannot read " + what + " " + Quote(path) + ": ";
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the kind of file
  // is checked on the open descriptor, so it cannot change in between.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw FileError(prefix + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileError(prefix + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw FileError(prefix + "it is " + KindOf(st.st_mode));
  maxSize = std::min(maxSize, kMaxInputSize);
  const std::string tooLarge = maxSize == kMaxInputSize
                                   ? std::string("larger than 4 GiB")
                                   : "larger than " + std::to_string(maxSize) + " bytes";
  if (uint64_t(st.st_size) > maxSize) throw FileError(prefix + tooLarge);
  std::vector<uint8_t> data;
  data.reserve(size_t(st.st_size));
  uint8_t chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(prefix + std::strerror(errno));
    if (n == 0) break;
    if (uint64_t(data.size()) + uint64_t(n) > maxSize) throw FileError(prefix + tooLarge);
    data.insert(data.end(), chunk, chunk + n);
  }
  if (data.empty()) throw FileError(prefix + "the file is empty");
  return data;
}

void CheckOutputPath(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& inputs) {
  const std::string prefix = "cannot write " + Quote(path) + ": ";
  if (path.empty()) throw FileError("cannot write an output with an empty name");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;  // a new file; a missing directory shows when it is written
    throw FileError(prefix + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw FileError(prefix + "the output is " + KindOf(st.st_mode));
  for (const auto& [what, input] : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
      throw FileError("the output " + Quote(path) + " is the input " + what + " " + Quote(input));
  }
}

void WriteOutputFile(const std::string& path, std::span<const uint8_t> data) {
  CheckOutputPath(path);
  const std::string prefix = "cannot write " + Quote(path) + ": ";
  std::string temp = path + ".tmp.XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) throw FileError(prefix + std::strerror(errno));
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    throw FileError(prefix + std::strerror(err));
  };
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    done += size_t(n);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd.get(), 0666 & ~mask) != 0) fail(errno);
  if (::fsync(fd.get()) != 0) fail(errno);
  if (::close(fd.Release()) != 0) fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno);
}

}  // namespace host
