// The protocol's own small services: the progress callback, settings hand-in,
// the two update fronts, headers, driver version, stored exit code,
// warning texts, the pause after flashing and the platform identity
// copies. Every function marked EFIAPI is a protocol slot.
#pragma once

#include "flash_core_protocol.h"
#include "uefi.h"

// Module state.
extern UINT32 m_dwExitCode;  // slot 23; 0 at load
extern VOID* m_pReserved;    // slot 21; stored, never read
// The driver-version text and the new image's model name and version are
// the initialisation's (flash/initialize.h).

// Slot 1: the shell front-end's whole update (map queries or
// RunShellUpdate, then the final action).
EFI_STATUS EFIAPI RunShellFlash(UINT8* Buffer, UINT32 Size);
// Slot 2: model name and version of Image into Out (1024 bytes: 256
// model characters, then 256 version characters). EFI_INVALID_PARAMETER
// when Out or Image is NULL, the lookup's error status when it fails.
EFI_STATUS EFIAPI GetNewPlatformInfo(UINT8* Image, UINT32 ImageSize, VOID* Out);
// Slot 3: the callback of console/progress.h.
VOID EFIAPI SetProgressCallback(FLASH_PROGRESS_CALLBACK Callback);
// Slot 4: settings from the firmware variable, else from IniText; then the
// multi-image selection. Always EFI_SUCCESS.
EFI_STATUS EFIAPI LoadSettings(CHAR8* IniText, UINT32* IniSize);
// Slot 5: EFI_SUCCESS when RunSecureUpdate succeeds, else EFI_UNSUPPORTED.
EFI_STATUS EFIAPI RunSecureFlash(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize);
// Slot 12: the switch defaults (forced or first time), then the core's
// record into *Switch by the revision the caller set.
VOID EFIAPI InitFunctionalSwitch(FUNCTIONAL_SWITCH* Switch, BOOLEAN Force);
// Slots 14 and 16: each non-NULL argument is overwritten with the title,
// "Version ..." and the build text.
VOID EFIAPI GetShellFlashHeader(CHAR16* Title, CHAR16* Version, CHAR16* Build);
VOID EFIAPI GetEfiToolHeader(CHAR16* Title, CHAR16* Version, CHAR16* Build);
// Slot 15: m_szDriverVersion into Buffer (16 bytes), m_bDriverMarkerFound.
BOOLEAN EFIAPI GetDriverVersion(CHAR8* Buffer);
// Slots 19 and 20: the firmware's command filter table (or none) handed to
// the option check and the usage text.
BOOLEAN EFIAPI ChkFilterTblArgvFront(CHAR16* CommandLine, CHAR16* Error);
VOID EFIAPI DisplayUsageFront();
// Slot 21.
VOID EFIAPI SetReservedPointer(VOID* Pointer);
// Slots 23 and 24: EFI_SUCCESS for code 0, else the error status whose
// low 32 bits are the code.
VOID EFIAPI SetExitCode(UINT32 Code);
EFI_STATUS EFIAPI GetExitStatus();
// Slots 26 and 27: the configured [AC_Adapter] message (SecurityAcWarning,
// LauncherAcWarning), or "Please do not remove the AC power!", laid out by
// LayoutWarningText. The caller frees the result; NULL without pool.
CHAR16* EFIAPI BuildSecurityAcWarning();
CHAR16* EFIAPI BuildLauncherAcWarning();
// Slot 30: pool copies of the current model name and BIOS version, and the
// ALP-command flag of the platform identity; NULL outputs are skipped.
VOID EFIAPI GetCurrentPlatformInfo(CHAR16** Model, CHAR16** Version, UINT8* Flag);
// Slot 31: the VendorID of the interface status.
VOID EFIAPI GetVendorId(UINT16* VendorId);
// Slot 32: when [FlashComplete] Pause is set, shows the PauseWarning
// message and waits for a key stroke.
VOID EFIAPI PauseAfterFlash();
// Slot 33: the front-end's command-line service for the file access.
VOID EFIAPI SetFileAccessCallbackFront(FLASH_FILE_ACCESS_CALLBACK Callback);

// Lays Text out for an 80-column screen: its lines (split at CR and LF,
// empty lines dropped) each centred in a row of 80 characters whose
// column 79 is LF, rows filled with blanks, one NUL at the end. A line of
// 80 characters or more starts in column 0 and is cut by the LF, so no
// line reaches into the next row. An EfiRuntimeServicesData pool buffer
// of rows * 80 + 1 characters that the caller frees; NULL without pool.
CHAR16* LayoutWarningText(const CHAR16* Text);

constexpr UINTN kWarningColumns = 80;

// Back to the state of a freshly loaded driver.
void ResetCoreServicesState();
