// The core's raw file primitives: the volume's root, the shell's current
// directory and the reads, writes and deletes of one file addressed
// relative to it ("<directory>\<name>", at most 511 characters). Nothing
// here logs: the debug log writes its own file through these, and the file
// services that report their failures in the log (console/file_access.h)
// stand above it.
#pragma once

#include "uefi.h"

constexpr UINTN kShellCurDirChars = 128;  // 127 characters and the terminator
constexpr UINTN kFilePathChars = 512;     // a 1024-byte path buffer: 511 characters

// Module state, read-only outside the file services.
extern CHAR16 m_wcShellCurDir[128];          // current directory without its volume, "" or "\..."
extern EFI_FILE_PROTOCOL* m_pRootDirectory;  // root of the volume, opened on first use

// "<directory>\<name>" into Path (kFilePathChars); FALSE for a path that
// would not fit, which is refused rather than cut (a cut path names another
// file).
BOOLEAN BuildFilePath(const CHAR16* Name, CHAR16* Path);

// Why a raw read failed, for the caller that reports it.
enum FILE_READ_FAILURE : UINT8 {
  kFileReadOk,
  kFileReadPathTooLong,
  kFileReadOpenFailed,  // Status holds the open's status
  kFileReadTooLarge,    // End holds the file's size (4 GiB or more)
  kFileReadNoSize,      // the size could not be had
  kFileReadNoMemory,
  kFileReadShort,  // Status and Read tell what the read did
};
struct FILE_READ_REPORT {
  FILE_READ_FAILURE Failure;
  EFI_STATUS Status;
  UINT64 End;
  UINTN Read;
  CHAR16 Path[kFilePathChars];  // the path built, when it could be
};

// Reads the file Name as LoadFileToBuffer does (console/file_access.h),
// without a word; *Report (when given) says how it went.
BOOLEAN RawReadFile(const CHAR16* Name, UINT8** Buffer, UINT32* Size, FILE_READ_REPORT* Report);
// Writes Size bytes at the start (AtEnd FALSE) or at the end of the file
// Name, creating it when absent.
BOOLEAN RawWriteFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size, BOOLEAN AtEnd);
// Deletes the file Name; a file that does not exist counts as deleted.
BOOLEAN RawDeleteFile(const CHAR16* Name);

// Closes the root directory and forgets the current directory; the file
// services' reset (ResetFileAccessState) runs it.
void ResetFileIoState();
