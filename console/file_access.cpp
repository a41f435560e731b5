// The core's file services; see the header.
#include "console/file_access.h"

#include "base/bytes.h"
#include "base/strings.h"
#include "console/file_io.h"
#include "console/log.h"
#include "console/efi_globals.h"

namespace {

// The paths of the files read in this load (the input, the settings, a
// package), in the order first read; the log never takes one of them.
constexpr UINTN kReadPathsKept = 8;
CHAR16 m_wcReadPaths[kReadPathsKept][kFilePathChars];
UINTN m_dwReadPathCount = 0;

void RememberReadPath(const CHAR16* Path) {
  for (UINTN i = 0; i < m_dwReadPathCount; ++i)
    if (StringEqualIgnoringCase(m_wcReadPaths[i], Path)) return;
  if (m_dwReadPathCount == kReadPathsKept) return;
  StringCopy(m_wcReadPaths[m_dwReadPathCount++], kFilePathChars, Path);
}

template <typename CharT>
BOOLEAN IsPlainName(const CharT* Name) {
  if (Name == nullptr || Name[0] == 0) return FALSE;
  for (UINTN i = 0; Name[i] != 0; ++i) {
    const CharT c = Name[i];
    if (c == '\\' || c == '/' || c == ':') return FALSE;
    if (c == '.' && Name[i + 1] == '.') return FALSE;
  }
  return TRUE;
}

}  // namespace

FILE_ACCESS_CALLBACK m_pfnFileAccess = nullptr;

void SetShellCurDir(const CHAR16* Path) {
  if (Path == nullptr) return;
  UINTN start = 0;
  while (Path[start] != 0 && Path[start] != '\\') ++start;
  if (Path[start] == 0) return;  // no '\'
  const CHAR16* directory = Path + start;
  if (directory[1] == 0) return;  // the root alone
  const UINTN length = StringLengthBounded(directory, kShellCurDirChars);
  if (length >= kShellCurDirChars) {
    LogMessage(4, WSTR("SetShellCurDir: directory longer than %d characters, kept [%s]\r\n"),
               static_cast<int>(kShellCurDirChars - 1), m_wcShellCurDir);
    return;
  }
  ZeroBytes(m_wcShellCurDir, sizeof(m_wcShellCurDir));
  StringCopy(m_wcShellCurDir, kShellCurDirChars, directory);
}

BOOLEAN LoadFileToBuffer(const CHAR16* Name, UINT8** Buffer, UINT32* Size) {
  FILE_READ_REPORT report;
  const BOOLEAN ok = RawReadFile(Name, Buffer, Size, &report);
  switch (report.Failure) {
    case kFileReadOk:
      break;
    case kFileReadPathTooLong:
      if (Name != nullptr) LogMessage(4, WSTR("Open file [%s] fail - path too long\n"), Name);
      break;
    case kFileReadOpenFailed:
      LogMessage(4, WSTR("Open file [%s] fail - %r\n"), report.Path, report.Status);
      break;
    case kFileReadTooLarge:
      LogMessage(4, WSTR("File [%s] too large (0x%llx bytes)\n"), report.Path, report.End);
      break;
    case kFileReadShort:
      LogMessage(4, WSTR("Read file [%s] fail - %r (%d of %d bytes)\n"), report.Path, report.Status,
                 static_cast<int>(report.Read), static_cast<int>(report.End));
      break;
    case kFileReadNoSize:
    case kFileReadNoMemory:
      break;
  }
  // A file opened for its content (not only asked whether it exists).
  if (report.Failure != kFileReadPathTooLong && report.Failure != kFileReadOpenFailed &&
      (Buffer != nullptr || Size != nullptr))
    RememberReadPath(report.Path);
  return ok;
}

BOOLEAN BufferToFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size) {
  return RawWriteFile(Name, Buffer, Size, FALSE);
}

BOOLEAN AppendBufferToFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size) {
  return RawWriteFile(Name, Buffer, Size, TRUE);
}

BOOLEAN DeleteFileByName(const CHAR16* Name) {
  return RawDeleteFile(Name);
}

void SetFileAccessCallback(FILE_ACCESS_CALLBACK Callback) {
  m_pfnFileAccess = Callback;
}

BOOLEAN IsPlainFileName(const CHAR16* Name) {
  return IsPlainName(Name);
}
BOOLEAN IsPlainFileNameA(const CHAR8* Name) {
  return IsPlainName(Name);
}

BOOLEAN WasReadThisLoad(const CHAR16* Name) {
  CHAR16 path[kFilePathChars];
  if (!BuildFilePath(Name, path)) return FALSE;
  for (UINTN i = 0; i < m_dwReadPathCount; ++i)
    if (StringEqualIgnoringCase(m_wcReadPaths[i], path)) return TRUE;
  return FALSE;
}

void ResetFileAccessState() {
  m_dwReadPathCount = 0;
  m_pfnFileAccess = nullptr;
  ResetFileIoState();
}
