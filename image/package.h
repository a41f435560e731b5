// Package resources: the blocks of a package (a launcher file that carries
// several images, settings and tools), the package status flag, the
// resources written out to files and the package's own argument filter.
#pragma once

#include "uefi.h"

// Package status flag: FALSE at load; SetPackageStatus sets it when the
// running application holds a "$ROM_PACK" block.
extern BOOLEAN m_bPackageStatus;

constexpr UINTN kApplicationNameChars = 512;
constexpr UINT32 kRomPackInfoBytes = 322;
constexpr UINT32 kIniPackInfoBytes = 17;

// Module state, read-only outside the package module.
extern CHAR16 m_wcApplicationName[kApplicationNameChars];  // the running package's file
extern UINTN m_uCmdLineArgumentCount;                      // 0 until set
extern CHAR16** m_ppCmdLineArguments;                      // the caller keeps them alive
extern UINT8 m_abyRomPackInfo[kRomPackInfoBytes];          // start of the "$ROM_PACK" block
extern UINT8 m_abyIniPackInfo[kIniPackInfoBytes];          // start of the "$INI_PACK" block

// Status 0, 0x8000000000000004 (no image of that name),
// 0x800000000000000b (no "$ROM_PACK" block), EFI_VOLUME_CORRUPTED (a block
// the choice reads is cut short or its data lies outside the package or
// over a block header), EFI_INVALID_PARAMETER (no Image or ImageSize). On
// success *Image is a zeroed EfiRuntimeServicesData pool buffer that the
// caller frees; otherwise NULL with size 0.
EFI_STATUS LoadPackageFD(UINT8* Package, UINT32 PackageSize, CHAR16* FdName, VOID** Image,
                         UINT32* ImageSize);
// A NULL name, or one of 512 characters or more, is ignored.
void SetApplicationName(CHAR16* Name);
// FALSE when the application file cannot be read.
BOOLEAN SetPackageStatus();
// The package status flag.
BOOLEAN GetPackageStatus();
// Writes the resource Name (compared without regard to ASCII case) out to
// a file of that name in the current directory; TRUE when it was found
// and saved. A name that is not a plain file name, and a package with a
// resource block cut short, not terminated, past its end or inside the
// block before it, are refused before anything is written.
BOOLEAN GetResourceFile(CHAR8* Name);
// Keeps count and vector (the program name first); a NULL vector counts 0.
void SetCmdLineArgument(UINTN Count, CHAR16** Arguments);
// TRUE when every argument behind the program name is a whole word of
// Allowed (arguments separated by spaces); an empty list allows none.
// Refusals print "Error command: <argument> (Not supports on current
// package)".
BOOLEAN GetArguFilterStatus_Pkg(CHAR8* Allowed);

// Back to the state of a freshly loaded driver (flag FALSE, no name, no
// arguments).
void ResetPackageState();
