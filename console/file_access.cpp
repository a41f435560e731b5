#include "console/file_access.h"

#include "base/bytes.h"
#include "base/strings.h"
#include "console/format.h"
#include "console/log.h"
#include "efi_globals.h"

namespace {

constexpr UINTN kShellCurDirChars = 128;  // 127 characters and the terminator
constexpr UINTN kPathChars = 512;         // 1024-byte path buffer: 511 characters
constexpr UINT64 kEndOfFile = 0xFFFFFFFFFFFFFFFFULL;
constexpr UINT64 kModeRead = EFI_FILE_MODE_READ;
constexpr UINT64 kModeReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 kModeCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

EFI_GUID kSimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

// Opens the volume's root on first use; a failure is retried next time.
EFI_STATUS GetRootDirectory(EFI_FILE_PROTOCOL** Root) {
  if (m_pRootDirectory == nullptr) {
    if (gBS == nullptr) return EFI_NOT_READY;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fileSystem = nullptr;
    EFI_STATUS status =
        gBS->LocateProtocol(&kSimpleFileSystemGuid, nullptr, reinterpret_cast<VOID**>(&fileSystem));
    if (EFI_ERROR(status)) return status;
    if (fileSystem == nullptr) return EFI_NOT_FOUND;
    EFI_FILE_PROTOCOL* root = nullptr;
    status = fileSystem->OpenVolume(fileSystem, &root);
    if (EFI_ERROR(status)) return status;
    if (root == nullptr) return EFI_NOT_FOUND;
    m_pRootDirectory = root;
  }
  *Root = m_pRootDirectory;
  return EFI_SUCCESS;
}

// "<directory>\<name>" into Path (kPathChars); a path that would not fit is
// refused rather than cut, since a cut path names another file.
BOOLEAN BuildPath(const CHAR16* Name, CHAR16* Path) {
  if (Name == nullptr) return FALSE;
  const UINTN dirLength = StringLengthBounded(m_wcShellCurDir, kShellCurDirChars);
  const UINTN nameLength = StringLengthBounded(Name, kPathChars);
  if (dirLength + 1 + nameLength > kPathChars - 1) return FALSE;
  FormatW(Path, kPathChars, WSTR("%s\\%s"), m_wcShellCurDir, Name);
  return TRUE;
}

// The paths of the files read in this load (the input, the settings, a
// package), in the order first read; the log never takes one of them.
constexpr UINTN kReadPathsKept = 8;
CHAR16 m_wcReadPaths[kReadPathsKept][kPathChars];
UINTN m_dwReadPathCount = 0;

CHAR16 AsciiUpper(CHAR16 c) {
  return c >= 'a' && c <= 'z' ? static_cast<CHAR16>(c - 'a' + 'A') : c;
}

// FAT compares names without regard to case.
BOOLEAN SamePath(const CHAR16* A, const CHAR16* B) {
  for (UINTN i = 0; i < kPathChars; ++i) {
    if (AsciiUpper(A[i]) != AsciiUpper(B[i])) return FALSE;
    if (A[i] == 0) return TRUE;
  }
  return FALSE;
}

void RememberReadPath(const CHAR16* Path) {
  for (UINTN i = 0; i < m_dwReadPathCount; ++i)
    if (SamePath(m_wcReadPaths[i], Path)) return;
  if (m_dwReadPathCount == kReadPathsKept) return;
  StringCopy(m_wcReadPaths[m_dwReadPathCount++], kPathChars, Path);
}

// Opens Path in Mode. Nothing here logs, since the log itself is written
// through it.
EFI_STATUS OpenPath(CHAR16* Path, UINT64 Mode, EFI_FILE_PROTOCOL** File) {
  *File = nullptr;
  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_STATUS status = GetRootDirectory(&root);
  if (EFI_ERROR(status)) return status;
  EFI_FILE_PROTOCOL* file = nullptr;
  status = root->Open(root, &file, Path, Mode, 0);
  if (EFI_ERROR(status)) return status;
  if (file == nullptr) return EFI_NOT_FOUND;
  *File = file;
  return EFI_SUCCESS;
}

BOOLEAN WriteAll(EFI_FILE_PROTOCOL* File, const UINT8* Buffer, UINT32 Size) {
  if (Size == 0) return TRUE;
  UINTN written = Size;
  EFI_STATUS status = File->Write(File, &written, const_cast<UINT8*>(Buffer));
  return (!EFI_ERROR(status) && written == Size) ? TRUE : FALSE;
}

// Opens (creating when absent) and writes at position 0 or at the end.
BOOLEAN WriteFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size, BOOLEAN AtEnd) {
  if (Buffer == nullptr && Size != 0) return FALSE;
  CHAR16 path[kPathChars];
  EFI_FILE_PROTOCOL* file = nullptr;
  if (!BuildPath(Name, path) || EFI_ERROR(OpenPath(path, kModeCreate, &file))) return FALSE;
  BOOLEAN ok = EFI_ERROR(file->SetPosition(file, AtEnd ? kEndOfFile : 0)) ? FALSE : TRUE;
  if (ok) ok = WriteAll(file, Buffer, Size);
  file->Close(file);
  return ok;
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

CHAR16 m_wcShellCurDir[128] = {};
EFI_FILE_PROTOCOL* m_pRootDirectory = nullptr;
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
  if (Buffer != nullptr) *Buffer = nullptr;
  if (Name == nullptr) return FALSE;
  CHAR16 path[kPathChars];
  if (!BuildPath(Name, path)) {
    LogMessage(4, WSTR("Open file [%s] fail - path too long\n"), Name);
    return FALSE;
  }
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = OpenPath(path, kModeRead, &file);
  if (EFI_ERROR(status)) {
    LogMessage(4, WSTR("Open file [%s] fail - %r\n"), path, status);
    return FALSE;
  }

  // Both NULL: the question is only whether the file exists, whatever its
  // size.
  if (Buffer == nullptr && Size == nullptr) {
    file->Close(file);
    return TRUE;
  }
  RememberReadPath(path);

  // The size is the position at the end of the file.
  UINT64 end = 0;
  BOOLEAN ok = (!EFI_ERROR(file->SetPosition(file, kEndOfFile)) &&
                !EFI_ERROR(file->GetPosition(file, &end)) && !EFI_ERROR(file->SetPosition(file, 0)))
                   ? TRUE
                   : FALSE;
  if (ok && end > 0xFFFFFFFFULL) {
    LogMessage(4, WSTR("File [%s] too large (0x%llx bytes)\n"), path, end);
    ok = FALSE;
  }
  const UINT32 size = static_cast<UINT32>(end);
  if (ok && Size != nullptr) *Size = size;

  if (ok && Buffer != nullptr) {
    // One zero byte more than the content, so that a text can be read as a
    // string and an empty file still gives a buffer.
    const UINTN bytes = static_cast<UINTN>(size) + 1;
    VOID* data = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, bytes, &data)) || data == nullptr) {
      ok = FALSE;
    } else {
      gBS->SetMem(data, bytes, 0);
      UINTN read = size;
      if (size != 0) status = file->Read(file, &read, data);
      if (size != 0 && (EFI_ERROR(status) || read != size)) {
        LogMessage(4, WSTR("Read file [%s] fail - %r (%d of %d bytes)\n"), path, status,
                   static_cast<int>(read), static_cast<int>(size));
        gBS->FreePool(data);
        ok = FALSE;
      } else {
        *Buffer = static_cast<UINT8*>(data);
      }
    }
  }
  file->Close(file);
  return ok;
}

BOOLEAN BufferToFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size) {
  return WriteFile(Name, Buffer, Size, FALSE);
}

BOOLEAN AppendBufferToFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size) {
  return WriteFile(Name, Buffer, Size, TRUE);
}

BOOLEAN DeleteFileByName(const CHAR16* Name) {
  CHAR16 path[kPathChars];
  EFI_FILE_PROTOCOL* root = nullptr;
  // Without a volume nothing can be deleted; only a missing file counts as
  // deleted.
  if (!BuildPath(Name, path) || EFI_ERROR(GetRootDirectory(&root))) return FALSE;
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = OpenPath(path, kModeReadWrite, &file);
  if (status == EFI_NOT_FOUND) return TRUE;
  if (EFI_ERROR(status)) return FALSE;
  // Delete closes the handle, also when it answers with a warning.
  return file->Delete(file) == EFI_SUCCESS ? TRUE : FALSE;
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
  CHAR16 path[kPathChars];
  if (!BuildPath(Name, path)) return FALSE;
  for (UINTN i = 0; i < m_dwReadPathCount; ++i)
    if (SamePath(m_wcReadPaths[i], path)) return TRUE;
  return FALSE;
}

void ResetFileAccessState() {
  m_dwReadPathCount = 0;
  if (m_pRootDirectory != nullptr) m_pRootDirectory->Close(m_pRootDirectory);
  m_pRootDirectory = nullptr;
  for (UINTN i = 0; i < kShellCurDirChars; ++i) m_wcShellCurDir[i] = 0;
  m_pfnFileAccess = nullptr;
}
