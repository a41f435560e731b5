// The core's file services. Every file is addressed by a name relative to
// the shell's current directory (set by the front-end), on the first Simple
// File System that the firmware reports; the path is "<directory>\<name>"
// and at most 511 characters long. No file stays open between calls.
#pragma once

#include "console/file_io.h"
#include "uefi.h"

// Runs a shell command line for the core (the front-end's shell) and
// returns when the command has finished.
typedef EFI_STATUS(EFIAPI* FILE_ACCESS_CALLBACK)(CHAR16* CommandLine);

// Module state, read-only outside the file services (the current
// directory and the volume's root: console/file_io.h).
extern FILE_ACCESS_CALLBACK m_pfnFileAccess;  // NULL until a front-end sets it

// Takes the directory part of a shell path: 'fs0:\EFI\TOOLS' sets
// '\EFI\TOOLS'. NULL, a path without '\', the root alone ('fs0:\') and a
// directory longer than 127 characters leave the previous directory.
void SetShellCurDir(const CHAR16* Path);

// Reads the whole file Name. Size (when not NULL) receives its size; Buffer
// (when not NULL) receives a zero-filled pool copy of the content that the
// caller frees; one zero byte follows the content, so a text file can be
// read as a string. With both NULL it only tells whether the file opens. A
// failed open is logged as "Open file [path] fail - status".
BOOLEAN LoadFileToBuffer(const CHAR16* Name, UINT8** Buffer, UINT32* Size);

// Writes Size bytes at the start of the file Name, creating it when absent;
// bytes of a longer existing file beyond Size stay as they are.
BOOLEAN BufferToFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size);

// Appends Size bytes to the file Name, creating it when absent.
BOOLEAN AppendBufferToFile(const CHAR16* Name, const UINT8* Buffer, UINT32 Size);

// TRUE when the file Name (in the current directory, letter case aside)
// was read through LoadFileToBuffer since the load: the first eight files
// read are kept.
BOOLEAN WasReadThisLoad(const CHAR16* Name);

// Deletes the file Name. A file that does not exist counts as deleted
// (TRUE); a file that exists but cannot be opened for writing or deleted
// gives FALSE.
BOOLEAN DeleteFileByName(const CHAR16* Name);

// Stores the front-end's command-line service (protocol slot 33).
void SetFileAccessCallback(FILE_ACCESS_CALLBACK Callback);

// TRUE when Name is a plain file name for the current directory: not empty
// and holding none of '\', '/', ':' and "..". Files the core writes or
// deletes on behalf of settings or packages must have such names.
BOOLEAN IsPlainFileName(const CHAR16* Name);
BOOLEAN IsPlainFileNameA(const CHAR8* Name);

// Back to the state of a freshly loaded driver: closes the root directory,
// forgets the current directory and the callback. Used by the driver's
// Unload and by tests between driver lifetimes.
void ResetFileAccessState();
