#include "launcher/update_sequence.h"

#include "base/pool.h"
#include "console/print.h"
#include "build_settings.h"
#include "console/efi_globals.h"
#include "launcher/update_screen.h"

FUNCTIONAL_SWITCH m_sSwitchCopy = {};

namespace {

constexpr UINT32 kMaxUint32 = 0xFFFFFFFF;

// What the core handed over during one update; all of it is freed at the
// end, each buffer once.
struct UPDATE_BUFFERS {
  CHAR16* CurrentModel;
  CHAR16* CurrentVersion;
  VOID* Image;
  UINTN ImageSize;
  VOID* EcImage;
  UINTN EcSize;
};

// Calls a copy slot. Whatever it hands over when it returns TRUE is the
// launcher's to free; the copy counts as made only with a buffer whose size
// the later slots (UINT32) can carry.
BOOLEAN CopyImage(FLASH_CORE_COPY_IMAGE Copy, VOID** Buffer, UINTN* Size) {
  VOID* Taken = nullptr;
  UINTN TakenSize = 0;
  *Buffer = nullptr;
  *Size = 0;
  if (!Copy(&Taken, &TakenSize)) return FALSE;
  *Buffer = Taken;
  *Size = TakenSize;
  return Taken != nullptr && TakenSize <= kMaxUint32;
}

// Steps from the image copies to the final action; the caller frees the
// buffers.
EFI_STATUS UpdateWithImages(FLASH_CORE_PROTOCOL* Core, UINT16 VendorId, UPDATE_BUFFERS* Buffers) {
  Print(WSTR("                           Loading New BIOS Image File: "));
  if (!CopyImage(Core->CopyBiosImage, &Buffers->Image, &Buffers->ImageSize)) return EFI_LOAD_ERROR;
  Print(WSTR("Done\r\n\r\n"));

  if (Core->HasEcImage()) {
    Print(WSTR("                           Loading EC Image File: "));
    if (!CopyImage(Core->CopyEcImage, &Buffers->EcImage, &Buffers->EcSize)) return EFI_LOAD_ERROR;
    Print(WSTR("Done\r\n\r\n"));
  }

  Core->SetProgressCallback(ShowProgress);

  CHAR16 NewInfo[2 * kNewPlatformInfoChars] = {};
  EFI_STATUS Status =
      Core->GetNewPlatformInfo((UINT8*)Buffers->Image, (UINT32)Buffers->ImageSize, NewInfo);
  if (EFI_ERROR(Status)) return Status;
  NewInfo[kNewPlatformInfoChars - 1] = 0;
  NewInfo[2 * kNewPlatformInfoChars - 1] = 0;
  const CHAR16* NewModel = NewInfo;
  const CHAR16* NewVersion = NewInfo + kNewPlatformInfoChars;
  // One image for several models: the platform's own name stays in force.
  if (m_sSwitchCopy.MultiModelName == 1) NewModel = Buffers->CurrentModel;
  Print(WSTR("                           Current BIOS Model Name: %s\r\n"
             "                           New     BIOS Model Name: %s\r\n"
             "                           Current System BIOS Version: %s\r\n"
             "                           New     BIOS  Image Version: %s\r\n\r\n\r\n"),
        Buffers->CurrentModel, NewModel, Buffers->CurrentVersion, NewVersion);

  // The platforms of kVendorIdOrla check power themselves.
  if (VendorId != kVendorIdOrla && !Core->CheckPwrStatus()) return EFI_UNSUPPORTED;

  Status = Core->RunSecureFlash((UINT8*)Buffers->Image, (UINT32)Buffers->ImageSize,
                                (UINT8*)Buffers->EcImage, (UINT32)Buffers->EcSize);
  if (EFI_ERROR(Status)) return Status;

  Print(WSTR("\r                           Update Progress: Completed  \r\n"));
  Core->PauseAfterFlash();
  // The final action's result is not a failure of the update.
  Core->FuncOlmic_16h(0, 1);
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN RunUpdateSequence(FLASH_CORE_PROTOCOL* Core) {
  if (Core == nullptr) return FALSE;
  ShowFlashHeader(Core);

  UINT16 VendorId = 0;
  Core->GetVendorId(&VendorId);
  UPDATE_BUFFERS Buffers = {};
  Core->GetCurrentPlatformInfo(&Buffers.CurrentModel, &Buffers.CurrentVersion, nullptr);

  const EFI_STATUS Result = UpdateWithImages(Core, VendorId, &Buffers);

  FreePoolIfSet(gBS, Buffers.CurrentModel);
  FreePoolIfSet(gBS, Buffers.CurrentVersion);
  FreePoolIfSet(gBS, Buffers.Image);
  FreePoolIfSet(gBS, Buffers.EcImage);
  if (EFI_ERROR(Result)) {
    Print(WSTR("\r\n\r\n"));
    return FALSE;
  }
  return TRUE;
}

EFI_STATUS RunFlash(FLASH_CORE_PROTOCOL* Core) {
  if (Core == nullptr) return EFI_UNSUPPORTED;
  m_sSwitchCopy.Revision = kFunctionalSwitchRevision;
  Core->InitFunctionalSwitch(&m_sSwitchCopy, FALSE);

  VOID* Settings = nullptr;
  UINTN SettingsSize = 0;
  if (!CopyImage(Core->CopySettingsImage, &Settings, &SettingsSize)) {
    FreePoolIfSet(gBS, Settings);
    Print(WSTR("Error: Load settings failed!\r\n"));
    return EFI_UNSUPPORTED;
  }
  UINT32 IniSize = (UINT32)SettingsSize;
  Core->LoadSettings((CHAR8*)Settings, &IniSize);
  gBS->FreePool(Settings);

  Core->GetFunctionalSwitch(&m_sSwitchCopy);
  Core->SetFunctionalSwitch(&m_sSwitchCopy);

  CHAR16* Warning = Core->BuildSecurityAcWarning();
  ShowWarningBanner(Warning);
  FreePoolIfSet(gBS, Warning);

  return RunUpdateSequence(Core) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
