#include "launcher/launcher_main.h"

#include "console/print.h"
#include "console/efi_globals.h"
#include "flash_core_protocol.h"
#include "launcher/driver_loader.h"
#include "launcher/update_sequence.h"

namespace {

// Binds the started core, initialises it and runs the update.
EFI_STATUS RunCore(VOID) {
  EFI_GUID CoreGuid = FLASH_CORE_PROTOCOL_GUID;
  FLASH_CORE_PROTOCOL* Core = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&CoreGuid, nullptr, (VOID**)&Core);
  if (!EFI_ERROR(Status) && Core == nullptr) Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) return Status;
  m_pFlashCore = Core;

  // The initialisation's result is not examined: a core that could not
  // initialise fails later, in the secure update.
  if (m_pFlashCore->GetNamedEntry != nullptr) {
    auto DriverInit = (FLASH_NAMED_DRIVER_INIT)m_pFlashCore->GetNamedEntry(WSTR("DriverInit"));
    if (DriverInit != nullptr) DriverInit();
  }
  return RunFlash(m_pFlashCore);
}

}  // namespace

EFI_STATUS FlashLauncherMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  InitEfiGlobals(ImageHandle, SystemTable);
  if (gST == nullptr || gBS == nullptr) return EFI_INVALID_PARAMETER;
  if (gST->ConOut != nullptr) gST->ConOut->SetMode(gST->ConOut, 0);

  EFI_STATUS Result = EFI_SUCCESS;
  UINTN Stage = 0;
  EFI_STATUS Status = LoadDriverFromBuffer(ImageHandle, &Stage);
  if (EFI_ERROR(Status)) {
    PrintLoadStageMessage(Stage, Status);
  } else {
    Status = RunCore();
  }
  if (EFI_ERROR(Status)) {
    Print(WSTR("Error: Update BIOS Failed!\r\n"));
    Result = Status;
  }

  // The core is unloaded in every case, also when it was never loaded; a
  // failure to unload decides the exit status.
  Status = gBS->UnloadImage(m_hFlashCoreImage);
  if (EFI_ERROR(Status)) {
    Print(WSTR("UnloadImage() Failed! %r\r\n"), Status);
    Result = Status;
  }
  m_hFlashCoreImage = nullptr;
  m_pFlashCore = nullptr;
  return Result;
}
