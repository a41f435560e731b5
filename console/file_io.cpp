// The raw file primitives; see the header.
#include "console/file_io.h"

#include "base/bytes.h"
#include "base/strings.h"
#include "console/format.h"
#include "console/efi_globals.h"

namespace {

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

}  // namespace

CHAR16 m_wcShellCurDir[128] = {};
EFI_FILE_PROTOCOL* m_pRootDirectory = nullptr;

BOOLEAN BuildFilePath(const CHAR16* Name, CHAR16* Path) {
  if (Name == nullptr) return FALSE;
  const UINTN dirLength = StringLengthBounded(m_wcShellCurDir, kShellCurDirChars);
  const UINTN nameLength = StringLengthBounded(Name, kFilePathChars);
  if (dirLength + 1 + nameLength > kFilePathChars - 1) return FALSE;
  FormatW(Path, kFilePathChars, WSTR("%s\\%s"), m_wcShellCurDir, Name);
  return TRUE;
}

BOOLEAN RawWriteFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size, BOOLEAN AtEnd) {
  if (Buffer == nullptr && Size != 0) return FALSE;
  CHAR16 path[kFilePathChars];
  EFI_FILE_PROTOCOL* file = nullptr;
  if (!BuildFilePath(Name, path) || EFI_ERROR(OpenPath(path, kModeCreate, &file))) return FALSE;
  BOOLEAN ok = EFI_ERROR(file->SetPosition(file, AtEnd ? kEndOfFile : 0)) ? FALSE : TRUE;
  if (ok) ok = WriteAll(file, Buffer, Size);
  file->Close(file);
  return ok;
}

BOOLEAN RawReadFile(const CHAR16* Name, UINT8** Buffer, UINT32* Size, FILE_READ_REPORT* Report) {
  FILE_READ_REPORT local;
  FILE_READ_REPORT* r = Report != nullptr ? Report : &local;
  r->Failure = kFileReadOk;
  r->Status = EFI_SUCCESS;
  r->End = 0;
  r->Read = 0;
  r->Path[0] = 0;
  if (Buffer != nullptr) *Buffer = nullptr;
  if (!BuildFilePath(Name, r->Path)) {
    r->Failure = kFileReadPathTooLong;
    return FALSE;
  }
  EFI_FILE_PROTOCOL* file = nullptr;
  r->Status = OpenPath(r->Path, kModeRead, &file);
  if (EFI_ERROR(r->Status)) {
    r->Failure = kFileReadOpenFailed;
    return FALSE;
  }
  // Both NULL: the question is only whether the file exists, whatever its
  // size.
  if (Buffer == nullptr && Size == nullptr) {
    file->Close(file);
    return TRUE;
  }

  // The size is the position at the end of the file.
  BOOLEAN ok =
      (!EFI_ERROR(file->SetPosition(file, kEndOfFile)) &&
       !EFI_ERROR(file->GetPosition(file, &r->End)) && !EFI_ERROR(file->SetPosition(file, 0)))
          ? TRUE
          : FALSE;
  if (!ok) r->Failure = kFileReadNoSize;
  if (ok && r->End > 0xFFFFFFFFULL) {
    r->Failure = kFileReadTooLarge;
    ok = FALSE;
  }
  const UINT32 size = static_cast<UINT32>(r->End);
  if (ok && Size != nullptr) *Size = size;

  if (ok && Buffer != nullptr) {
    // One zero byte more than the content, so that a text can be read as a
    // string and an empty file still gives a buffer.
    const UINTN bytes = static_cast<UINTN>(size) + 1;
    VOID* data = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, bytes, &data)) || data == nullptr) {
      r->Failure = kFileReadNoMemory;
      ok = FALSE;
    } else {
      gBS->SetMem(data, bytes, 0);
      UINTN read = size;
      if (size != 0) r->Status = file->Read(file, &read, data);
      r->Read = read;
      if (size != 0 && (EFI_ERROR(r->Status) || read != size)) {
        r->Failure = kFileReadShort;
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

BOOLEAN RawDeleteFile(const CHAR16* Name) {
  CHAR16 path[kFilePathChars];
  EFI_FILE_PROTOCOL* root = nullptr;
  // Without a volume nothing can be deleted; only a missing file counts as
  // deleted.
  if (!BuildFilePath(Name, path) || EFI_ERROR(GetRootDirectory(&root))) return FALSE;
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = OpenPath(path, kModeReadWrite, &file);
  if (status == EFI_NOT_FOUND) return TRUE;
  if (EFI_ERROR(status)) return FALSE;
  // Delete closes the handle, also when it answers with a warning.
  return file->Delete(file) == EFI_SUCCESS ? TRUE : FALSE;
}

void ResetFileIoState() {
  if (m_pRootDirectory != nullptr) m_pRootDirectory->Close(m_pRootDirectory);
  m_pRootDirectory = nullptr;
  for (UINTN i = 0; i < kShellCurDirChars; ++i) m_wcShellCurDir[i] = 0;
}
