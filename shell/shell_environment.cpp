#include "shell/shell_environment.h"

#include "console/efi_globals.h"
#include "shell_parameters_protocol.h"

namespace {

// The shell protocol: on the tool's image handle where a shell puts it
// there, otherwise the one the shell installed on its own handle.
SHELL_PROTOCOL_HEAD* FindShell(EFI_HANDLE ImageHandle) {
  if (gBS == nullptr) return nullptr;
  EFI_GUID Guid = SHELL_PROTOCOL_GUID;
  VOID* Shell = nullptr;
  if (ImageHandle != nullptr && !EFI_ERROR(gBS->HandleProtocol(ImageHandle, &Guid, &Shell)) &&
      Shell != nullptr)
    return (SHELL_PROTOCOL_HEAD*)Shell;
  // Drops whatever the first lookup left, so the fallback starts from null.
  Shell = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Shell))) return nullptr;
  return (SHELL_PROTOCOL_HEAD*)Shell;
}

}  // namespace

BOOLEAN GetShellArguments(EFI_HANDLE ImageHandle, UINTN* Argc, CHAR16*** Argv) {
  if (Argc == nullptr || Argv == nullptr || gBS == nullptr) return FALSE;
  *Argc = 0;
  *Argv = nullptr;
  EFI_GUID Guid = SHELL_PARAMETERS_PROTOCOL_GUID;
  SHELL_PARAMETERS_PROTOCOL* Parameters = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &Guid, (VOID**)&Parameters)) ||
      Parameters == nullptr)
    return FALSE;
  if (Parameters->Argv == nullptr || Parameters->Argc == 0) return FALSE;
  // The outputs are set only after this check, so on FALSE the caller keeps zero and null.
  for (UINTN i = 0; i < Parameters->Argc; ++i) {
    if (Parameters->Argv[i] == nullptr) return FALSE;
  }
  *Argc = Parameters->Argc;
  *Argv = Parameters->Argv;
  return TRUE;
}

const CHAR16* GetShellCurrentDirectory(EFI_HANDLE ImageHandle) {
  SHELL_PROTOCOL_HEAD* Shell = FindShell(ImageHandle);
  if (Shell == nullptr || Shell->GetCurDir == nullptr) return nullptr;
  return Shell->GetCurDir(nullptr);
}

// The callback receives no handle, so gImageHandle must be set before the core calls it.
EFI_STATUS EFIAPI RunShellCommandLine(CHAR16* CommandLine) {
  SHELL_PROTOCOL_HEAD* Shell = FindShell(gImageHandle);
  if (Shell == nullptr || Shell->Execute == nullptr || CommandLine == nullptr)
    return EFI_UNSUPPORTED;
  EFI_HANDLE Parent = gImageHandle;
  EFI_STATUS CommandStatus = EFI_SUCCESS;
  const EFI_STATUS Status = Shell->Execute(&Parent, CommandLine, nullptr, &CommandStatus);
  // Execute's own failure wins; otherwise the command's status is returned, e.g. EFI_NOT_FOUND
  // from a command that ran.
  return EFI_ERROR(Status) ? Status : CommandStatus;
}
