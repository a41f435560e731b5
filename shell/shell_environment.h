// What the UEFI Shell gives FlashShell: its command line (the parameters
// protocol on the tool's image handle), the shell's current directory and
// the running of a command line (the shell protocol).
#pragma once

#include "uefi.h"

// The command line as the shell split it. FALSE when the image was not
// started by a shell (no parameters protocol on ImageHandle) or the
// protocol holds no usable Argv: no Argv array, no Argv[0], or a NULL
// entry among the first Argc.
BOOLEAN GetShellArguments(EFI_HANDLE ImageHandle, UINTN* Argc, CHAR16*** Argv);

// The shell's current directory ("FS0:\EFI\TOOLS"), NULL when there is no
// shell protocol or no current directory. The text belongs to the shell.
const CHAR16* GetShellCurrentDirectory(EFI_HANDLE ImageHandle);

// Runs CommandLine through the shell (the core's file-access callback,
// with which it starts the ME update tool); the command's own status when
// the shell ran it. EFI_UNSUPPORTED without a shell.
EFI_STATUS EFIAPI RunShellCommandLine(CHAR16* CommandLine);
