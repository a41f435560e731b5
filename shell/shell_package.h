// FlashShell on packages: a package is the running application file (or
// FILE) with tagged blocks behind its own content, the BIOS images of
// several boards, their settings and resources. The tool tells the core
// which file is the package (so the core's OEM ME update unpacks its
// resources from it), checks every block of the package before anything
// is flashed, takes the package's settings block as its settings, and
// hands the core the image that the settings' [MULTI_FD] choice names
// (slot 22). EDT commands of the package's settings ([EDT] Command1 to
// Command9) are queued in the core when the image is taken and sent to the
// firmware after the tool's own checks, right before the flash.
#pragma once

#include "flash_core_protocol.h"
#include "include/functional_switch_record.h"
#include "uefi.h"

constexpr UINTN kShellPackageNameChars = 64;  // 63 characters and the terminator

struct SHELL_PACKAGE {
  BOOLEAN Active;     // the run takes its image from this package
  const UINT8* Data;  // the package file: the caller's input buffer
  UINT32 Size;
  UINT32 IniOffset;  // the settings text in Data, IniSize 0 without one
  UINT32 IniSize;
  CHAR16 FirstImage[kShellPackageNameChars];  // the image a package takes by default
  BOOLEAN EdtQueued;  // the core holds the package's EDT commands, not yet sent
};

// Tells the core the running application (ApplicationArgument, Argv[0],
// relative to the shell's current directory) and whether it is a package;
// then, when FileName is given, reads it into *Input (the caller frees it
// with FreePool) and, if it is a package, makes it the package the core
// reads resources from. Without FileName a running package is read into
// *Input. *Input stays NULL when FileName cannot be read (the caller
// reports it). FALSE, with one line on the console and *Input freed, for
// a package whose blocks are damaged: nothing may be flashed from it.
BOOLEAN OpenShellPackage(FLASH_CORE_PROTOCOL* Core, const CHAR16* ApplicationArgument,
                         const CHAR16* FileName, SHELL_PACKAGE* Package, UINT8** Input,
                         UINT32* InputSize);

// A pool copy of the package's settings text for slot 4 (the caller frees
// it); FALSE when the run has no package or the package no settings.
BOOLEAN CopyShellPackageSettings(const SHELL_PACKAGE* Package, UINT8** Text, UINT32* Size);

// For an active package: the image [MULTI_FD] chose (the first image when
// [MULTI_FD] is off) replaces the package in *Data and *Size, and the
// package's EDT commands are queued in the core (Package->EdtQueued).
// FALSE, with the reason on the console, when [MULTI_FD] is on and no
// entry matched, the package holds no image of the chosen name, or the
// core refuses an EDT command: *Data then still holds the package. TRUE
// without a change when the run has no package.
BOOLEAN TakeShellPackageImage(FLASH_CORE_PROTOCOL* Core, SHELL_PACKAGE* Package,
                              const FUNCTIONAL_SWITCH* Switch, UINT8** Data, UINT32* Size);

// Sends the EDT commands queued by TakeShellPackageImage to the firmware
// (when the core's EDT support is on). TRUE when none were queued or the
// firmware took them; FALSE with one line on the console otherwise.
BOOLEAN SendShellPackageEdt(FLASH_CORE_PROTOCOL* Core, const SHELL_PACKAGE* Package);
