// The protocol table in slot order. Slots whose operation is a plain
// function of another module get an EFIAPI front here.
#include "core/protocol_table.h"

#include "core/containers.h"
#include "core/core_services.h"
#include "core/named_entries.h"
#include "flash/initialize.h"
#include "flash/power_check.h"
#include "image/package.h"
#include "smi/completion.h"
#include "smi/rom_io.h"
#include "settings/functional_switch.h"

namespace {

// Collects the core's operations into one table that callers reach by slot position. Most fronts
// only forward their arguments under the EFIAPI calling convention, but two adapt the call: this
// one fixes an argument, and GetOnboardBiosImageFront reduces a status to a BOOLEAN. The other
// slots point straight at their functions.
BOOLEAN EFIAPI InitialSmiFront() {
  // TRUE asks for the common-flash check, which GetOnboardBiosImage leaves out by passing FALSE.
  return InitialSmi(TRUE);
}

BOOLEAN EFIAPI GetOnboardBiosImageFront(UINT8* Buffer, UINT32* Size) {
  // The caller learns only success or failure: EFI_UNSUPPORTED and EFI_INVALID_PARAMETER both
  // become FALSE. A size query with Buffer NULL gives TRUE when it succeeds.
  return EFI_ERROR(GetOnboardBiosImage(Buffer, Size)) ? FALSE : TRUE;
}

VOID EFIAPI SetFunctionalSwitchFront(FUNCTIONAL_SWITCH* Switch) {
  SetFunctionalSwitch(Switch);
}

VOID EFIAPI GetFunctionalSwitchFront(FUNCTIONAL_SWITCH* Switch) {
  GetFunctionalSwitch(Switch);
}

BOOLEAN EFIAPI IsSecureImageCheckFront(UINT8* Image, UINT32 ImageSize) {
  return IsSecureImageCheck(Image, ImageSize);
}

EFI_STATUS EFIAPI LoadPackageFDFront(UINT8* Package, UINT32 PackageSize, CHAR16* FdName,
                                     VOID** Image, UINT32* ImageSize) {
  return LoadPackageFD(Package, PackageSize, FdName, Image, ImageSize);
}

BOOLEAN EFIAPI GetMeLockStatusFront() {
  return GetMeLockStatus();
}

BOOLEAN EFIAPI CheckPwrStatusFront() {
  return CheckPwrStatus();
}

BOOLEAN EFIAPI FuncOlmic16hFront(UINT8 Abort, UINT8 CompleteStatus) {
  return FuncOlmic_16h(Abort, CompleteStatus);
}

}  // namespace

// Not const, because the UEFI boot services take a plain EFI_GUID pointer.
EFI_GUID gFlashCoreProtocolGuid = FLASH_CORE_PROTOCOL_GUID;

// The initialiser is positional, so the order is the interface: an entry inserted in the middle
// would shift all later slots for existing callers. Two functions of the same type can be swapped
// without a compile error, so check the slot numbers by hand.
FLASH_CORE_PROTOCOL g_sFlashCoreProtocol = {
    InitialSmiFront,             // 0
    RunShellFlash,               // 1
    GetNewPlatformInfo,          // 2
    SetProgressCallback,         // 3
    LoadSettings,                // 4
    RunSecureFlash,              // 5
    CopyBiosImage,               // 6
    CopySettingsImage,           // 7
    CopyEcImage,                 // 8
    HasEcImage,                  // 9
    GetEcSizeIndex,              // 10
    GetOnboardBiosImageFront,    // 11
    InitFunctionalSwitch,        // 12
    SetFunctionalSwitchFront,    // 13
    GetShellFlashHeader,         // 14
    GetDriverVersion,            // 15
    GetEfiToolHeader,            // 16
    GetFunctionalSwitchFront,    // 17
    IsSecureImageCheckFront,     // 18
    ChkFilterTblArgvFront,       // 19
    DisplayUsageFront,           // 20
    SetReservedPointer,          // 21
    LoadPackageFDFront,          // 22
    SetExitCode,                 // 23
    GetExitStatus,               // 24
    GetMeLockStatusFront,        // 25
    BuildSecurityAcWarning,      // 26
    BuildLauncherAcWarning,      // 27
    CheckPwrStatusFront,         // 28
    FuncOlmic16hFront,           // 29
    GetCurrentPlatformInfo,      // 30
    GetVendorId,                 // 31
    PauseAfterFlash,             // 32
    SetFileAccessCallbackFront,  // 33
    GetNamedEntry,               // 34
};
