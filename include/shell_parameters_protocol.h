// The two UEFI Shell protocols a shell application uses, as the UEFI Shell
// publishes them (gnu-efi has neither): the parameters protocol that the
// shell installs on the image handle of every application it starts (the
// command line split into Argv, and the standard handles), and the shell
// protocol's function table as far as GetCurDir, the twelfth member. The
// members before it are declared with their types so that the layout is
// the shell's; this system calls GetCurDir alone. Tables are read only
// through these definitions, never past GetCurDir.
#pragma once

#include <stddef.h>

#include "uefi.h"

// {752F3136-4E16-4FDC-A22A-E5F46812F4CA}
#define SHELL_PARAMETERS_PROTOCOL_GUID               \
  {                                                  \
    0x752F3136, 0x4E16, 0x4FDC, {                    \
      0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA \
    }                                                \
  }

// {6302D008-7F9B-4F30-87AC-60C9FEF5DA4E}
#define SHELL_PROTOCOL_GUID                          \
  {                                                  \
    0x6302D008, 0x7F9B, 0x4F30, {                    \
      0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E \
    }                                                \
  }

// The shell's file handles are opaque.
typedef VOID* SHELL_FILE_HANDLE;

struct SHELL_PARAMETERS_PROTOCOL {
  CHAR16** Argv;  // Argc strings; Argv[0] names the application as it was started
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(SHELL_PARAMETERS_PROTOCOL) == 5 * sizeof(VOID*));
static_assert(offsetof(SHELL_PARAMETERS_PROTOCOL, Argc) == sizeof(VOID*));

typedef EFI_STATUS(EFIAPI* SHELL_EXECUTE)(EFI_HANDLE* ParentImageHandle, CHAR16* CommandLine,
                                          CHAR16** Environment, EFI_STATUS* StatusCode);
typedef const CHAR16*(EFIAPI* SHELL_GET_ENV)(const CHAR16* Name);
typedef EFI_STATUS(EFIAPI* SHELL_SET_ENV)(const CHAR16* Name, const CHAR16* Value,
                                          BOOLEAN Volatile);
typedef const CHAR16*(EFIAPI* SHELL_GET_ALIAS)(const CHAR16* Alias, BOOLEAN* Volatile);
typedef EFI_STATUS(EFIAPI* SHELL_SET_ALIAS)(const CHAR16* Command, const CHAR16* Alias,
                                            BOOLEAN Replace, BOOLEAN Volatile);
typedef EFI_STATUS(EFIAPI* SHELL_GET_HELP_TEXT)(const CHAR16* Command, const CHAR16* Sections,
                                                CHAR16** HelpText);
typedef const EFI_DEVICE_PATH*(EFIAPI* SHELL_GET_DEVICE_PATH_FROM_MAP)(const CHAR16* Mapping);
typedef const CHAR16*(EFIAPI* SHELL_GET_MAP_FROM_DEVICE_PATH)(EFI_DEVICE_PATH** DevicePath);
typedef EFI_DEVICE_PATH*(EFIAPI* SHELL_GET_DEVICE_PATH_FROM_FILE_PATH)(const CHAR16* Path);
typedef CHAR16*(EFIAPI* SHELL_GET_FILE_PATH_FROM_DEVICE_PATH)(const EFI_DEVICE_PATH* Path);
typedef EFI_STATUS(EFIAPI* SHELL_SET_MAP)(const EFI_DEVICE_PATH* DevicePath, const CHAR16* Mapping);
// The current directory of the file system FileSystemMapping (NULL: the
// current file system), for example "FS0:\EFI\TOOLS"; NULL when there is
// none. The string belongs to the shell.
typedef const CHAR16*(EFIAPI* SHELL_GET_CUR_DIR)(const CHAR16* FileSystemMapping);

// The leading members of the shell protocol, in the shell's order.
struct SHELL_PROTOCOL_HEAD {
  SHELL_EXECUTE Execute;
  SHELL_GET_ENV GetEnv;
  SHELL_SET_ENV SetEnv;
  SHELL_GET_ALIAS GetAlias;
  SHELL_SET_ALIAS SetAlias;
  SHELL_GET_HELP_TEXT GetHelpText;
  SHELL_GET_DEVICE_PATH_FROM_MAP GetDevicePathFromMap;
  SHELL_GET_MAP_FROM_DEVICE_PATH GetMapFromDevicePath;
  SHELL_GET_DEVICE_PATH_FROM_FILE_PATH GetDevicePathFromFilePath;
  SHELL_GET_FILE_PATH_FROM_DEVICE_PATH GetFilePathFromDevicePath;
  SHELL_SET_MAP SetMap;
  SHELL_GET_CUR_DIR GetCurDir;
};
static_assert(offsetof(SHELL_PROTOCOL_HEAD, GetCurDir) == 11 * sizeof(VOID*));
static_assert(sizeof(SHELL_PROTOCOL_HEAD) == 12 * sizeof(VOID*));
