#include "sim/uefi/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/uefi/testbed.h"

namespace sim {

namespace {

constexpr UINT64 kEndOfFile = 0xFFFFFFFFFFFFFFFFULL;
constexpr size_t kMaxNameChars = 32767;     // a whole path given to Open
constexpr size_t kMaxComponentChars = 255;  // one name, as on FAT
// Files end at the FAT32 size limit: a write beyond it is refused instead of
// making a host file of arbitrary size.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFULL;
const char16_t kVolumeLabel[] = u"TESTBED";

constexpr EFI_GUID kFileInfoGuid = EFI_FILE_INFO_ID;
constexpr EFI_GUID kFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;
constexpr EFI_GUID kVolumeLabelGuid = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;

bool SameGuid(const EFI_GUID* a, const EFI_GUID& b) {
  return std::memcmp(a, &b, sizeof(EFI_GUID)) == 0;
}

// Every live handle and volume of every file system, so that a call through
// a closed handle (or any other pointer) is reported, not a use after free.
std::unordered_map<const void*, FileSystem*>& LiveHandles() {
  static std::unordered_map<const void*, FileSystem*> handles;
  return handles;
}
std::unordered_map<const void*, FileSystem*>& LiveVolumes() {
  static std::unordered_map<const void*, FileSystem*> volumes;
  return volumes;
}

void ReportToCurrent(const std::string& what) {
  if (TestBed* bed = TestBed::Current()) {
    bed->ReportError(what);
  } else {
    std::fprintf(stderr, "test bed: %s (no test bed alive)\n", what.c_str());
  }
}

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool ToUtf8(const std::u16string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// UTF-8 host names to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string ToUtf16(const std::string& in) {
  std::u16string out;
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char lead = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3;
    } else {
      out.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    bool ok = i + extra < in.size();  // the continuation bytes are there
    for (size_t k = 1; ok && k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (next & 0x3F);
      }
    }
    static constexpr uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};  // no overlong forms
    if (!ok || cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

bool ValidFatName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxComponentChars) return false;
  for (char16_t ch : name) {
    if (ch < 0x20) return false;
    switch (ch) {
      case u'"':
      case u'*':
      case u'/':
      case u':':
      case u'<':
      case u'>':
      case u'?':
      case u'|':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The entries of a host directory without "." and "..", sorted.
std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

EFI_TIME ToEfiTime(const timespec& ts) {
  EFI_TIME t{};
  tm parts{};
  const time_t seconds = ts.tv_sec;
  if (gmtime_r(&seconds, &parts) != nullptr) {
    t.Year = static_cast<UINT16>(parts.tm_year + 1900);
    t.Month = static_cast<UINT8>(parts.tm_mon + 1);
    t.Day = static_cast<UINT8>(parts.tm_mday);
    t.Hour = static_cast<UINT8>(parts.tm_hour);
    t.Minute = static_cast<UINT8>(parts.tm_min);
    t.Second = static_cast<UINT8>(parts.tm_sec);
    t.Nanosecond = static_cast<UINT32>(ts.tv_nsec);
  }
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

// EFI_FILE_INFO of a host object, with its variable-length name.
std::vector<uint8_t> MakeFileInfo(const struct stat& st, const std::u16string& name) {
  const size_t size = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
  EFI_FILE_INFO head{};
  head.Size = size;
  const bool directory = S_ISDIR(st.st_mode);
  head.FileSize = directory ? 0 : static_cast<UINT64>(st.st_size);
  head.PhysicalSize = directory ? 0 : (head.FileSize + 511) / 512 * 512;
  head.CreateTime = ToEfiTime(st.st_mtim);
  head.LastAccessTime = ToEfiTime(st.st_atim);
  head.ModificationTime = ToEfiTime(st.st_mtim);
  head.Attribute = directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  if ((st.st_mode & S_IWUSR) == 0) head.Attribute |= EFI_FILE_READ_ONLY;
  std::vector<uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), &head, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(bytes.data() + SIZE_OF_EFI_FILE_INFO, name.data(), name.size() * sizeof(CHAR16));
  return bytes;
}

// Hands Info out through the caller's buffer with the usual size protocol.
EFI_STATUS CopyOut(const std::vector<uint8_t>& info, UINTN* BufferSize, VOID* Buffer) {
  if (*BufferSize < info.size()) {
    *BufferSize = info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, info.data(), info.size());
  *BufferSize = info.size();
  return EFI_SUCCESS;
}

EFI_STATUS FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return EFI_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EEXIST:
    case ELOOP:
      return EFI_ACCESS_DENIED;
    case EROFS:
      return EFI_WRITE_PROTECTED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return EFI_VOLUME_FULL;
    default:
      return EFI_DEVICE_ERROR;
  }
}

}  // namespace

// The protocol functions. Each finds its file system through the registry
// of live handles and volumes.
struct FileSystem::Ops {
  static File* Lookup(EFI_FILE_PROTOCOL* This, FileSystem** owner, const char* operation) {
    auto it = LiveHandles().find(This);
    if (This == nullptr || it == LiveHandles().end()) {
      ReportToCurrent(std::string("File->") + operation +
                      " called on a handle that is not open (closed, deleted or never opened)");
      return nullptr;
    }
    *owner = it->second;
    return it->second->files_.at(This).get();
  }

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This,
                                      EFI_FILE_PROTOCOL** Root) {
    auto it = LiveVolumes().find(This);
    if (This == nullptr || it == LiveVolumes().end()) {
      ReportToCurrent("OpenVolume called on a protocol that is not a live file system");
      return EFI_INVALID_PARAMETER;
    }
    if (Root == nullptr) return EFI_INVALID_PARAMETER;
    FileSystem* fs = it->second;
    *Root = &fs->NewHandle({}, true, !fs->writeProtected_, -1)->protocol;
    return EFI_SUCCESS;
  }

  // Walks Name from Start. On success Parts holds the host names from the
  // root down and Exists tells whether the last one is there (all before it
  // are existing directories).
  static EFI_STATUS Resolve(FileSystem& fs, const File& start, const CHAR16* Name,
                            std::vector<std::string>& parts, bool& exists) {
    std::u16string name;
    for (const CHAR16* p = Name; *p != 0; ++p) {
      if (name.size() == kMaxNameChars) return EFI_INVALID_PARAMETER;
      name.push_back(static_cast<char16_t>(*p));
    }
    parts = start.parts;
    if (!start.directory && !parts.empty()) parts.pop_back();  // a file's directory
    if (!name.empty() && name[0] == u'\\') parts.clear();

    std::vector<std::u16string> components;
    size_t begin = 0;
    while (begin <= name.size()) {
      size_t end = name.find(u'\\', begin);
      if (end == std::u16string::npos) end = name.size();
      components.push_back(name.substr(begin, end - begin));
      begin = end + 1;
    }

    exists = true;
    for (size_t i = 0; i < components.size(); ++i) {
      const std::u16string& component = components[i];
      if (component.empty() || component == u".") continue;
      if (!exists) return EFI_NOT_FOUND;  // a missing name is not a directory
      if (component == u"..") {
        if (parts.empty()) return EFI_NOT_FOUND;  // nothing lies above the root
        parts.pop_back();
        continue;
      }
      std::string host;
      if (!ValidFatName(component) || !ToUtf8(component, host)) return EFI_INVALID_PARAMETER;
      const std::string dir = fs.HostPath(parts);
      struct stat st {};
      if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return EFI_NOT_FOUND;
      if (lstat((dir + "/" + host).c_str(), &st) != 0) {
        // Not there as written: the first entry that matches ignoring case.
        exists = false;
        for (const std::string& entry : ListDirectory(dir)) {
          if (EqualsIgnoringAsciiCase(entry, host)) {
            host = entry;
            exists = true;
            break;
          }
        }
      }
      parts.push_back(host);
    }
    if (!parts.empty()) {
      // A symbolic link may point anywhere on the host; only targets inside
      // the root count. For a new name its directory is checked.
      std::vector<std::string> checked = parts;
      if (!exists) checked.pop_back();
      if (!fs.InsideRoot(fs.HostPath(checked))) return EFI_ACCESS_DENIED;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "Open");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
    constexpr UINT64 kRead = EFI_FILE_MODE_READ;
    constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
    constexpr UINT64 kCreate = kReadWrite | EFI_FILE_MODE_CREATE;
    if (OpenMode != kRead && OpenMode != kReadWrite && OpenMode != kCreate)
      return EFI_INVALID_PARAMETER;
    if (OpenMode == kCreate && (Attributes & ~static_cast<UINT64>(EFI_FILE_VALID_ATTR)) != 0)
      return EFI_INVALID_PARAMETER;
    const bool writable = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
    if (writable && fs->writeProtected_) return EFI_WRITE_PROTECTED;

    std::vector<std::string> parts;
    bool exists = false;
    EFI_STATUS status = Resolve(*fs, *self, FileName, parts, exists);
    if (EFI_ERROR(status)) return status;
    const std::string path = fs->HostPath(parts);

    if (exists) {
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) return FromErrno(errno);
      if (S_ISDIR(st.st_mode)) {
        *NewHandle = &fs->NewHandle(std::move(parts), true, writable, -1)->protocol;
        return EFI_SUCCESS;
      }
      // Never open a FIFO or a device: it could block or act on the host.
      if (!S_ISREG(st.st_mode)) return EFI_ACCESS_DENIED;
      // The owner's write bit stands for the FAT read-only attribute, also
      // when the tests run as root.
      if (writable && (st.st_mode & S_IWUSR) == 0) return EFI_ACCESS_DENIED;
      const int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) return FromErrno(errno);
      *NewHandle = &fs->NewHandle(std::move(parts), false, writable, fd)->protocol;
      return EFI_SUCCESS;
    }

    if ((OpenMode & EFI_FILE_MODE_CREATE) == 0) return EFI_NOT_FOUND;
    if ((Attributes & EFI_FILE_DIRECTORY) != 0) {
      if (mkdir(path.c_str(), 0755) != 0) return FromErrno(errno);
      *NewHandle = &fs->NewHandle(std::move(parts), true, true, -1)->protocol;
      return EFI_SUCCESS;
    }
    // O_EXCL and O_NOFOLLOW: a dangling link in the new name's place is
    // never followed out of the root.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return FromErrno(errno);
    // A file created read-only is still open for writing through this handle.
    if ((Attributes & EFI_FILE_READ_ONLY) != 0) fchmod(fd, 0444);
    *NewHandle = &fs->NewHandle(std::move(parts), false, true, fd)->protocol;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* This) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "Close");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    fs->CloseHandle(self);
    return EFI_SUCCESS;
  }

  // Closes the handle in every case; the file goes when the handle may
  // write and the host lets it.
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL* This) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "Delete");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    const bool allowed = self->writable && !fs->writeProtected_ && !self->parts.empty();
    const std::string path = fs->HostPath(self->parts);
    const bool directory = self->directory;
    fs->CloseHandle(self);
    if (!allowed) return EFI_WARN_DELETE_FAILURE;
    const int result = directory ? rmdir(path.c_str()) : unlink(path.c_str());
    return result == 0 ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
  }

  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "Read");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
    if (self->directory) return ReadDirectory(*fs, *self, BufferSize, Buffer);
    if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;

    struct stat st {};
    if (fstat(self->fd, &st) != 0) return EFI_DEVICE_ERROR;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (self->position >= size) {  // at or after the end: nothing to read
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    const uint64_t wanted = std::min<uint64_t>(*BufferSize, size - self->position);
    uint64_t done = 0;
    while (done < wanted) {
      const ssize_t n = pread(self->fd, static_cast<uint8_t*>(Buffer) + done, wanted - done,
                              static_cast<off_t>(self->position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *BufferSize = done;
        self->position += done;
        return EFI_DEVICE_ERROR;
      }
      if (n == 0) break;  // the file shrank meanwhile
      done += static_cast<uint64_t>(n);
    }
    self->position += done;
    *BufferSize = done;
    return EFI_SUCCESS;
  }

  // One EFI_FILE_INFO per call, in name order; 0 bytes after the last.
  static EFI_STATUS ReadDirectory(FileSystem& fs, File& self, UINTN* BufferSize, VOID* Buffer) {
    const std::string dir = fs.HostPath(self.parts);
    uint64_t index = 0;
    for (const std::string& name : ListDirectory(dir)) {
      const std::string path = dir + "/" + name;
      struct stat st {};
      // Entries that cannot be described, or links that lead out of the
      // root, are not listed.
      if (stat(path.c_str(), &st) != 0 || !fs.InsideRoot(path)) continue;
      if (index++ < self.position) continue;
      const EFI_STATUS status = CopyOut(MakeFileInfo(st, ToUtf16(name)), BufferSize, Buffer);
      if (status == EFI_SUCCESS) ++self.position;
      return status;
    }
    *BufferSize = 0;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "Write");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
    if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (self->directory) return EFI_UNSUPPORTED;
    if (!self->writable) return EFI_ACCESS_DENIED;
    if (fs->writeProtected_) return EFI_WRITE_PROTECTED;
    const uint64_t wanted = *BufferSize;
    if (self->position > kMaxFileSize || wanted > kMaxFileSize - self->position) {
      *BufferSize = 0;
      return EFI_VOLUME_FULL;
    }
    uint64_t done = 0;
    while (done < wanted) {
      const ssize_t n = pwrite(self->fd, static_cast<const uint8_t*>(Buffer) + done, wanted - done,
                               static_cast<off_t>(self->position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const EFI_STATUS status = n < 0 ? FromErrno(errno) : EFI_VOLUME_FULL;
        self->position += done;
        *BufferSize = done;
        return status == EFI_NOT_FOUND ? EFI_DEVICE_ERROR : status;
      }
      done += static_cast<uint64_t>(n);
    }
    self->position += done;
    *BufferSize = done;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL* This, UINT64* Position) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "GetPosition");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (Position == nullptr) return EFI_INVALID_PARAMETER;
    if (self->directory) return EFI_UNSUPPORTED;
    *Position = self->position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL* This, UINT64 Position) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "SetPosition");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (self->directory) {
      // Only a restart of the listing.
      if (Position != 0) return EFI_UNSUPPORTED;
      self->position = 0;
      return EFI_SUCCESS;
    }
    if (Position == kEndOfFile) {
      struct stat st {};
      if (fstat(self->fd, &st) != 0) return EFI_DEVICE_ERROR;
      Position = static_cast<UINT64>(st.st_size);
    }
    self->position = Position;  // past the end is allowed; a write there extends
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType,
                                   UINTN* BufferSize, VOID* Buffer) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "GetInfo");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;

    if (SameGuid(InformationType, kFileInfoGuid)) {
      struct stat st {};
      const int result =
          self->fd >= 0 ? fstat(self->fd, &st) : stat(fs->HostPath(self->parts).c_str(), &st);
      if (result != 0) return EFI_DEVICE_ERROR;
      const std::u16string name = self->parts.empty() ? u"" : ToUtf16(self->parts.back());
      return CopyOut(MakeFileInfo(st, name), BufferSize, Buffer);
    }
    const std::u16string label = kVolumeLabel;
    const size_t labelBytes = (label.size() + 1) * sizeof(CHAR16);
    if (SameGuid(InformationType, kFileSystemInfoGuid)) {
      EFI_FILE_SYSTEM_INFO head{};
      head.Size = SIZE_OF_EFI_FILE_SYSTEM_INFO + labelBytes;
      head.ReadOnly = fs->writeProtected_ ? TRUE : FALSE;
      head.BlockSize = 512;
      struct statvfs vfs {};
      if (statvfs(fs->root_.c_str(), &vfs) == 0) {
        head.VolumeSize = static_cast<UINT64>(vfs.f_blocks) * vfs.f_frsize;
        head.FreeSpace = static_cast<UINT64>(vfs.f_bavail) * vfs.f_frsize;
      }
      const auto* headBytes = reinterpret_cast<const uint8_t*>(&head);
      const auto* labelData = reinterpret_cast<const uint8_t*>(label.c_str());
      std::vector<uint8_t> info(headBytes, headBytes + SIZE_OF_EFI_FILE_SYSTEM_INFO);
      info.insert(info.end(), labelData, labelData + labelBytes);
      return CopyOut(info, BufferSize, Buffer);
    }
    if (SameGuid(InformationType, kVolumeLabelGuid)) {
      std::vector<uint8_t> info(labelBytes, 0);
      std::memcpy(info.data(), label.c_str(), labelBytes);
      return CopyOut(info, BufferSize, Buffer);
    }
    return EFI_UNSUPPORTED;
  }

  // Changes the size of a file through EFI_FILE_INFO. Renaming, moving and
  // volume information are not provided by the test bed and are reported.
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType,
                                   UINTN BufferSize, VOID* Buffer) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "SetInfo");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (InformationType == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (!SameGuid(InformationType, kFileInfoGuid)) {
      fs->bed_.ReportError("File->SetInfo of volume information is not provided by the test bed");
      return EFI_UNSUPPORTED;
    }
    // The record must hold its fixed part and a terminated name, all inside
    // the buffer the caller gave.
    if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    EFI_FILE_INFO head{};
    std::memcpy(&head, Buffer, SIZE_OF_EFI_FILE_INFO);
    if (head.Size > BufferSize || head.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16))
      return EFI_BAD_BUFFER_SIZE;
    const size_t maxChars = (head.Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
    std::u16string name;
    bool terminated = false;
    for (size_t i = 0; i < maxChars; ++i) {
      char16_t ch;
      std::memcpy(&ch, static_cast<const uint8_t*>(Buffer) + SIZE_OF_EFI_FILE_INFO + i * 2, 2);
      if (ch == 0) {
        terminated = true;
        break;
      }
      name.push_back(ch);
    }
    if (!terminated) return EFI_INVALID_PARAMETER;
    if ((head.Attribute & ~static_cast<UINT64>(EFI_FILE_VALID_ATTR)) != 0)
      return EFI_INVALID_PARAMETER;
    if (((head.Attribute & EFI_FILE_DIRECTORY) != 0) != self->directory) return EFI_ACCESS_DENIED;
    if (!self->writable) return EFI_ACCESS_DENIED;
    if (fs->writeProtected_) return EFI_WRITE_PROTECTED;

    std::string host;
    const std::string current = self->parts.empty() ? "" : self->parts.back();
    if (!ToUtf8(name, host) || !EqualsIgnoringAsciiCase(host, current)) {
      fs->bed_.ReportError("File->SetInfo rename is not provided by the test bed");
      return EFI_UNSUPPORTED;
    }
    if (!self->directory) {
      if (head.FileSize > kMaxFileSize) return EFI_VOLUME_FULL;
      if (ftruncate(self->fd, static_cast<off_t>(head.FileSize)) != 0) return FromErrno(errno);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL* This) {
    FileSystem* fs = nullptr;
    File* self = Lookup(This, &fs, "Flush");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (!self->writable) return EFI_ACCESS_DENIED;
    if (fs->writeProtected_) return EFI_WRITE_PROTECTED;
    return EFI_SUCCESS;  // every write has reached the host file already
  }

  // The asynchronous forms do not exist on a revision 1 handle; a caller that
  // uses them anyway is told.
  static EFI_STATUS Unsupported(const char* operation) {
    ReportToCurrent(std::string("File->") + operation + " is not provided by the test bed");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, CHAR16*, UINT64, UINT64,
                                  EFI_FILE_IO_TOKEN*) {
    return Unsupported("OpenEx");
  }
  static EFI_STATUS EFIAPI ReadEx(EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) {
    return Unsupported("ReadEx");
  }
  static EFI_STATUS EFIAPI WriteEx(EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) {
    return Unsupported("WriteEx");
  }
  static EFI_STATUS EFIAPI FlushEx(EFI_FILE_PROTOCOL*, EFI_FILE_IO_TOKEN*) {
    return Unsupported("FlushEx");
  }
};

FileSystem::FileSystem(TestBed& bed, const std::string& root) : bed_(bed) {
  namespace stdfs = std::filesystem;
  if (root.empty()) {
    std::string pattern = (stdfs::temp_directory_path() / "flash-testbed-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("FileSystem: cannot make a temporary directory: " +
                               std::string(std::strerror(errno)));
    root_ = stdfs::canonical(pattern).string();
    ownsRoot_ = true;
  } else {
    std::error_code error;
    if (!stdfs::is_directory(root, error))
      throw std::runtime_error("FileSystem: root '" + root + "' is not a directory");
    root_ = stdfs::canonical(root).string();
  }
  volume_.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  volume_.OpenVolume = &Ops::OpenVolume;
  LiveVolumes()[&volume_] = this;
}

FileSystem::~FileSystem() {
  LiveVolumes().erase(&volume_);
  for (auto& [protocol, file] : files_) {
    if (file->fd >= 0) close(file->fd);
    LiveHandles().erase(protocol);
  }
  files_.clear();
  if (ownsRoot_) {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem::Protocol() {
  return &volume_;
}

FileSystem::File* FileSystem::NewHandle(std::vector<std::string> parts, bool directory,
                                        bool writable, int fd) {
  auto file = std::make_unique<File>();
  EFI_FILE_PROTOCOL& p = file->protocol;
  p.Revision = EFI_FILE_PROTOCOL_REVISION;
  p.Open = &Ops::Open;
  p.Close = &Ops::Close;
  p.Delete = &Ops::Delete;
  p.Read = &Ops::Read;
  p.Write = &Ops::Write;
  p.GetPosition = &Ops::GetPosition;
  p.SetPosition = &Ops::SetPosition;
  p.GetInfo = &Ops::GetInfo;
  p.SetInfo = &Ops::SetInfo;
  p.Flush = &Ops::Flush;
  p.OpenEx = &Ops::OpenEx;
  p.ReadEx = &Ops::ReadEx;
  p.WriteEx = &Ops::WriteEx;
  p.FlushEx = &Ops::FlushEx;
  file->parts = std::move(parts);
  file->directory = directory;
  file->writable = writable;
  file->fd = fd;
  File* raw = file.get();
  files_[&raw->protocol] = std::move(file);
  LiveHandles()[&raw->protocol] = this;
  return raw;
}

void FileSystem::CloseHandle(File* file) {
  if (file->fd >= 0) close(file->fd);
  LiveHandles().erase(&file->protocol);
  files_.erase(&file->protocol);  // frees *file
}

std::string FileSystem::HostPath(const std::vector<std::string>& parts) const {
  std::string path = root_;
  for (const std::string& part : parts) path += "/" + part;
  return path;
}

bool FileSystem::InsideRoot(const std::string& hostPath) const {
  char resolved[PATH_MAX];
  if (realpath(hostPath.c_str(), resolved) == nullptr) return false;
  const std::string real = resolved;
  return real == root_ || (real.size() > root_.size() &&
                           real.compare(0, root_.size(), root_) == 0 && real[root_.size()] == '/');
}

bool FileSystem::HostFileExists(const std::string& relativePath) const {
  struct stat st {};
  return stat((root_ + "/" + relativePath).c_str(), &st) == 0;
}

std::string FileSystem::ReadHostFile(const std::string& relativePath) const {
  std::ifstream in(root_ + "/" + relativePath, std::ios::binary);
  if (!in) throw std::runtime_error("FileSystem: cannot read '" + relativePath + "'");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void FileSystem::WriteHostFile(const std::string& relativePath, const std::string& bytes) const {
  const std::filesystem::path path = std::filesystem::path(root_) / relativePath;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("FileSystem: cannot write '" + relativePath + "'");
}

}  // namespace sim
