// Stand-ins for the operations that the core's later modules provide: the
// initialisation, the update flows, the firmware calls, the image and
// package services and the records of the firmware's answers. Each one
// writes "<Name> not available" to the log (level 4) and returns its
// failure value, so every protocol slot and named entry already has a
// target with its final name and arguments. The module that builds an
// operation deletes its stand-in here; no caller changes.
#pragma once

#include <stddef.h>

#include "include/functional_switch.h"
// The interface status and platform identity records and their accessors.
#include "smi/interface_status.h"
// The ROM maps: FuncOlmic_17h, PrintProtectMap, PrintRegionMap.
#include "smi/rom_maps.h"
// The ROM read and write engine: GetMeLockStatus.
#include "smi/rom_io.h"
// The completion and final action: FuncOlmic_16h.
#include "smi/completion.h"
// Built operations that the callers of this header reach: the settings
// loader and variable (LoadOption, LoadOptionFromVariable), the command
// line check and usage screen, and the filter block (GetFilterTable).
#include "settings/command_line_filter.h"
#include "settings/filter_block.h"
#include "settings/settings_loader.h"
#include "settings/settings_variable.h"
#include "uefi.h"

// ---------------------------------------------------------------------------
// State owned by the initialisation (allocated by Initialize, released by
// FreeResource) and filled by the image checks.

// Capacity of m_pbyEcImage: the largest EC image the core accepts.
constexpr UINT32 kEcImageBufferSize = 0x200000;  // 2 MiB

extern UINT8* m_pbyEcImage;       // kEcImageBufferSize bytes, NULL until allocated
extern UINT8* m_pbyNewBiosImage;  // the 16 MiB new image, below 4 GiB; NULL until allocated
extern UINT32 m_dwEcImageSize;    // bytes of the EC image in m_pbyEcImage
extern BOOLEAN m_bEcImageFound;   // the input file carried an EC image

// ---------------------------------------------------------------------------
// Initialisation and update flows.

EFI_STATUS Initialize();  // named entry "DriverInit"; stand-in: EFI_UNSUPPORTED
void FreeResource();
BOOLEAN InitialSmi(BOOLEAN CommonFlashCheck);
BOOLEAN IsSecureImageCheck(UINT8* Image, UINT32 ImageSize);
BOOLEAN IsSecureImageOnSecurePlatform();
EFI_STATUS GetOnboardBiosImage(UINT8* Buffer, UINT32* Size);
BOOLEAN RunShellUpdate(UINT8* Buffer, UINT32 Size);
BOOLEAN RunSecureUpdate(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize);

// ---------------------------------------------------------------------------
// Firmware calls and the ROM map listings.

// The EC part's size for an EC image of EcSize bytes, or 0xFFFFFFFF.
UINT32 FuncOlmic_21h(UINT32 EcSize);
BOOLEAN CheckPwrStatus();

// Test stand-in for the firmware's EC size answer while FuncOlmic_21h is
// not built: when set, FuncOlmic_21h returns what it returns. Product code
// never sets it; tests that use it move to the simulated firmware when the
// real call exists.
typedef UINT32 (*FUNC_OLMIC_21H_HOOK)(UINT32 EcSize);
extern FUNC_OLMIC_21H_HOOK m_pfnFuncOlmic21hHook;

// ---------------------------------------------------------------------------
// Settings, command line and image services.

BOOLEAN ProcessMultiFd(FUNCTIONAL_SWITCH* Switch);
EFI_STATUS GetPlatformInfoFromImageBuffer(CHAR8* Image, UINT32 ImageSize, CHAR16* ModelName,
                                          UINTN ModelNameLength, CHAR16* Version,
                                          UINTN VersionLength);
EFI_STATUS LoadPackageFD(UINT8* Package, UINT32 PackageSize, CHAR16* FdName, VOID** Image,
                         UINT32* ImageSize);

// ---------------------------------------------------------------------------
// Targets of named entries.

void SetApplicationName(CHAR16* Name);
BOOLEAN SetPackageStatus();
void SetCmdLineArgument(UINTN Count, CHAR16** Arguments);
BOOLEAN GetArguFilterStatus_Pkg(CHAR8* Allowed);
void SetForceit_Orla();
void SetForcetype_Orla();
void SetNopause_Orla();
CHAR16* GetDispPlatformNew();
CHAR16* GetDispVersionNew();
BOOLEAN SetBvdtInfo_FD(UINT8* Image, UINT32 ImageSize);
// Stand-in: sets each given output to NULL.
void GetBvdtInfo_FD(CHAR16** Platform, CHAR16** Version);
BOOLEAN SetCommand_Edt(CHAR16* Command);
BOOLEAN GetEnableStatus_Edt();
BOOLEAN ProcUpdCommand_Edt();

// Back to the state of a freshly loaded driver (buffers forgotten, flags
// clear, no test hook). The buffers are never allocated by the stand-ins;
// a test that sets m_pbyEcImage frees its own buffer.
void ResetPendingOperationsState();
