// Stand-ins for operations that later modules build; see the header.
#include "core/pending_operations.h"

#include "console/log.h"

namespace {

// Gives each operation a body that writes one log line through NotAvailable and then returns the
// failure value of its type: EFI_UNSUPPORTED, FALSE or nullptr, and nothing for void.
// FuncOlmic_21h differs in that a set hook answers first and the log line appears only without
// one. The variables below are shared state that none of the operations fills, and
// ResetPendingOperationsState puts them back to their initial values.
void NotAvailable(const CHAR16* Name) {
  // Name is printed with %s as a wide string, so callers wrap their literal in WSTR.
  LogMessage(4, WSTR("%s not available\r\n"), Name);
}

}  // namespace

UINT8* m_pbyEcImage = nullptr;
UINT8* m_pbyNewBiosImage = nullptr;
UINT32 m_dwEcImageSize = 0;
BOOLEAN m_bEcImageFound = FALSE;
// Null is the normal state; FuncOlmic_21h tests it on every call, so a hook can be set or removed
// between two calls.
FUNC_OLMIC_21H_HOOK m_pfnFuncOlmic21hHook = nullptr;

EFI_STATUS Initialize() {
  NotAvailable(WSTR("Initialize"));
  return EFI_UNSUPPORTED;
}

void FreeResource() {
  NotAvailable(WSTR("FreeResource"));
}

BOOLEAN InitialSmi(BOOLEAN CommonFlashCheck) {
  (void)CommonFlashCheck;
  NotAvailable(WSTR("InitialSmi"));
  return FALSE;
}

BOOLEAN IsSecureImageCheck(UINT8* Image, UINT32 ImageSize) {
  (void)Image;
  (void)ImageSize;
  NotAvailable(WSTR("IsSecureImageCheck"));
  return FALSE;
}

BOOLEAN IsSecureImageOnSecurePlatform() {
  NotAvailable(WSTR("IsSecureImageOnSecurePlatform"));
  return FALSE;
}

// *Size keeps whatever the caller put there, so it must not be read as a ROM size after
// EFI_UNSUPPORTED.
EFI_STATUS GetOnboardBiosImage(UINT8* Buffer, UINT32* Size) {
  (void)Buffer;
  (void)Size;
  NotAvailable(WSTR("GetOnboardBiosImage"));
  return EFI_UNSUPPORTED;
}

BOOLEAN RunShellUpdate(UINT8* Buffer, UINT32 Size) {
  (void)Buffer;
  (void)Size;
  NotAvailable(WSTR("RunShellUpdate"));
  return FALSE;
}

BOOLEAN RunSecureUpdate(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize) {
  (void)Image;
  (void)ImageSize;
  (void)EcImage;
  (void)EcSize;
  NotAvailable(WSTR("RunSecureUpdate"));
  return FALSE;
}

UINT32 FuncOlmic_21h(UINT32 EcSize) {
  // The hook is tested before the logging, so a hooked call leaves no "not available" line. A hook
  // that returns 0x20000 makes this function return 0x20000.
  if (m_pfnFuncOlmic21hHook != nullptr) return m_pfnFuncOlmic21hHook(EcSize);
  NotAvailable(WSTR("FuncOlmic_21h"));
  // The return type has no separate status, so a caller must compare with this value before using
  // the result as a size.
  return 0xFFFFFFFF;
}

BOOLEAN CheckPwrStatus() {
  NotAvailable(WSTR("CheckPwrStatus"));
  return FALSE;
}

BOOLEAN ProcessMultiFd(FUNCTIONAL_SWITCH* Switch) {
  (void)Switch;
  NotAvailable(WSTR("ProcessMultiFd"));
  return FALSE;
}

EFI_STATUS GetPlatformInfoFromImageBuffer(CHAR8* Image, UINT32 ImageSize, CHAR16* ModelName,
                                          UINTN ModelNameLength, CHAR16* Version,
                                          UINTN VersionLength) {
  (void)Image;
  (void)ImageSize;
  (void)ModelName;
  (void)ModelNameLength;
  (void)Version;
  (void)VersionLength;
  NotAvailable(WSTR("GetPlatformInfoFromImageBuffer"));
  return EFI_UNSUPPORTED;
}

// *Image and *ImageSize are not written, so a caller must check the status before it uses or frees
// the image.
EFI_STATUS LoadPackageFD(UINT8* Package, UINT32 PackageSize, CHAR16* FdName, VOID** Image,
                         UINT32* ImageSize) {
  (void)Package;
  (void)PackageSize;
  (void)FdName;
  (void)Image;
  (void)ImageSize;
  NotAvailable(WSTR("LoadPackageFD"));
  return EFI_UNSUPPORTED;
}

void SetApplicationName(CHAR16* Name) {
  (void)Name;
  NotAvailable(WSTR("SetApplicationName"));
}

BOOLEAN SetPackageStatus() {
  NotAvailable(WSTR("SetPackageStatus"));
  return FALSE;
}

void SetCmdLineArgument(UINTN Count, CHAR16** Arguments) {
  (void)Count;
  (void)Arguments;
  NotAvailable(WSTR("SetCmdLineArgument"));
}

BOOLEAN GetArguFilterStatus_Pkg(CHAR8* Allowed) {
  (void)Allowed;
  NotAvailable(WSTR("GetArguFilterStatus_Pkg"));
  return FALSE;
}

void SetForceit_Orla() {
  NotAvailable(WSTR("SetForceit_Orla"));
}

void SetForcetype_Orla() {
  NotAvailable(WSTR("SetForcetype_Orla"));
}

void SetNopause_Orla() {
  NotAvailable(WSTR("SetNopause_Orla"));
}

// The result is a null pointer and not an empty text; a caller must test it before printing.
CHAR16* GetDispPlatformNew() {
  NotAvailable(WSTR("GetDispPlatformNew"));
  return nullptr;
}

CHAR16* GetDispVersionNew() {
  NotAvailable(WSTR("GetDispVersionNew"));
  return nullptr;
}

BOOLEAN SetBvdtInfo_FD(UINT8* Image, UINT32 ImageSize) {
  (void)Image;
  (void)ImageSize;
  NotAvailable(WSTR("SetBvdtInfo_FD"));
  return FALSE;
}

void GetBvdtInfo_FD(CHAR16** Platform, CHAR16** Version) {
  NotAvailable(WSTR("GetBvdtInfo_FD"));
  // Each output is tested on its own, so a caller may pass NULL for the one it does not want.
  if (Platform != nullptr) *Platform = nullptr;
  if (Version != nullptr) *Version = nullptr;
}

BOOLEAN SetCommand_Edt(CHAR16* Command) {
  (void)Command;
  NotAvailable(WSTR("SetCommand_Edt"));
  return FALSE;
}

BOOLEAN GetEnableStatus_Edt() {
  NotAvailable(WSTR("GetEnableStatus_Edt"));
  return FALSE;
}

BOOLEAN ProcUpdCommand_Edt() {
  NotAvailable(WSTR("ProcUpdCommand_Edt"));
  return FALSE;
}

void ResetPendingOperationsState() {
  m_pbyEcImage = nullptr;
  m_pbyNewBiosImage = nullptr;
  m_dwEcImageSize = 0;
  m_bEcImageFound = FALSE;
  // A hook left set would go on answering FuncOlmic_21h after the reset.
  m_pfnFuncOlmic21hHook = nullptr;
}
