// The secure update flow; see the header.
#include "flash/secure_update.h"

#include "base/bytes.h"
#include "base/pool.h"
#include "build_settings.h"
#include "console/log.h"
#include "console/print.h"
#include "console/progress.h"
#include "console/wait_key.h"
#include "console/efi_globals.h"
#include "flash/initialize.h"
#include "flash/secure_capsule.h"
#include "flash/shell_update.h"
#include "image/ec_update.h"
#include "image/rom_file_check.h"
#include "image/version_policy.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "smi/completion.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/interface_status.h"
#include "smi/oem_calls.h"
#include "smi/rom_io.h"

namespace {

// The flow's own copy of the handed image and the bytes it holds; the
// copy is published through m_pbyLoadImage for the ROM file checks.
UINT8* m_pbyLoadImageBuffer = nullptr;
// Size of the one allocation, not of the image now held. It bounds later copies in LoadImage_S and
// is the limit GetNewBiosImage_S checks ImageSize against.
UINT32 m_dwLoadImageCapacity = 0;
CARRIED_EC_IMAGE_QUERY m_pfnCarriedEcImageQuery = nullptr;

// Does nothing when gBS is null, so the pauses of the flow drop out without boot services.
void Wait(UINTN Microseconds) {
  if (gBS != nullptr) gBS->Stall(Microseconds);
}

void FreeLoadImage() {
  // m_pbyLoadImage is shared, so it is cleared only while it points at this flow's copy; a pointer
  // set elsewhere survives. The comparison has to come before the free, while the old address is
  // still at hand.
  if (m_pbyLoadImage == m_pbyLoadImageBuffer) m_pbyLoadImage = nullptr;
  FreePoolIfSet(gBS, m_pbyLoadImageBuffer);
  m_pbyLoadImageBuffer = nullptr;
  m_dwLoadImageCapacity = 0;
}

// Closes the trace that the caller opened with TraceEnter, so a failing step can leave in a single
// return.
BOOLEAN Fail(const CHAR16* Reason) {
  TraceLeave(Reason);
  return FALSE;
}

// An EC image that cannot be taken: the copy goes, and no EC image is kept.
BOOLEAN RefuseEcImage(const CHAR16* Reason) {
  // With the copy gone, the next LoadImage_S allocates again at the size of its own image, and the
  // zero size keeps FunctionsAfterFlash_S from starting an EC flash.
  FreeLoadImage();
  m_dwEcImageSize = 0;
  return Fail(Reason);
}

BOOLEAN CoreCarriesEcImage() {
  return m_pfnCarriedEcImageQuery != nullptr && m_pfnCarriedEcImageQuery() ? TRUE : FALSE;
}

// After the firmware was told that flashing starts, a failure tells it that
// flashing ended in failure.
INT32 FailWriting(const CHAR16* Reason) {
  // The answer to this notice is ignored: the result is kFlashRomFailed whatever the firmware
  // says.
  SMI_OemOdmCustom2(kFlashPhaseAfter, kFlashResultFailure);
  LogMessage(4, WSTR("Write block failed."));
  TraceLeave(Reason);
  return kFlashRomFailed;
}

}  // namespace

void SetCarriedEcImageQuery(CARRIED_EC_IMAGE_QUERY Query) {
  m_pfnCarriedEcImageQuery = Query;
}

// Covers only the copy and the query. Switches changed by DisableAllCheck and the contents of
// m_pbyNewBiosImage stay as they are.
void ResetSecureUpdateState() {
  FreeLoadImage();
  m_pfnCarriedEcImageQuery = nullptr;
}

BOOLEAN RunSecureUpdate(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize) {
  TraceEnter(WSTR("RunSecureUpdate"));
  if (SettingsLoadFailed()) {
    Print(WSTR("Error: the settings could not be loaded; nothing was flashed.\r\n"));
    return Fail(WSTR("RunSecureUpdate (Settings not loaded)"));
  }
  OLMIC_STATUS status;
  GetInterfaceStatus(&status);
  if (g_sFunctionalSwitch.SkipMeInSecureUpdate == 1) g_sFunctionalSwitch.ME = 0;
  DisableAllCheck();
  if (!InitialSmi(TRUE)) return Fail(WSTR("RunSecureUpdate (SMI init fail)"));
  if (!LoadImage_S(Image, ImageSize, EcImage, EcSize)) {
    return Fail(WSTR("RunSecureUpdate (Load image fail)"));
  }
  BOOLEAN holdsBios = TRUE;
  if (!GetNewBiosImage(ImageSize, &holdsBios))
    return Fail(WSTR("RunSecureUpdate (Get new BIOS image fail)"));
  // As in the shell flow: only an image with the BIOS carries a BVDT. A
  // region image of the ME, GbE, descriptor or platform data holds none,
  // and asking for one would refuse every such image.
  if (holdsBios && !GetNewImageInfo())
    return Fail(WSTR("RunSecureUpdate (Get new image info fail)"));
  if (FlashROM_S() < 0) return Fail(WSTR("RunSecureUpdate (Update BIOS fail)"));
  if (status.VendorID == kVendorIdQuorne) FuncOlmic_16h(1, 1);
  if (!FunctionsAfterFlash_S()) return Fail(WSTR("RunSecureUpdate (Function after flash fail)"));
  TraceLeave(WSTR("RunSecureUpdate"));
  return TRUE;
}

void DisableAllCheck() {
  TraceEnter(WSTR("DisableAllCheck"));
  FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  sw.Confirm = 0;
  sw.bVerifyChecksum = 0;
  sw.SkipModelCheck = 0;
  sw.CheckModelName = 0;
  sw.CheckVersion = 0;
  sw.AllowSameVersionUpdate = 1;
  // Marks the switches as set up; without it a later non-forced initialization could replace the
  // values stored above.
  m_bSwitchInitialized = TRUE;
  TraceLeave(WSTR("DisableAllCheck"));
}

BOOLEAN LoadImage_S(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize) {
  TraceEnter(WSTR("LoadImage_S"));
  if (Image == nullptr || ImageSize == 0) return Fail(WSTR("LoadImage_S (No image)"));
  // A null EcImage with size 0 means that there is no EC image. A pointer with size 0 is accepted
  // too and never read.
  if (EcImage == nullptr && EcSize != 0) return Fail(WSTR("LoadImage_S (No EC image)"));
  // The first image fixes the capacity: after a first call with 0x800000 bytes, a later image of
  // 0x1000000 bytes is refused and one of 0x400000 fits. Bytes behind a smaller image are left
  // from the earlier one, so readers must keep to ImageSize.
  if (m_pbyLoadImageBuffer == nullptr) {
    m_pbyLoadImageBuffer =
        static_cast<UINT8*>(AllocateZeroedPool(gBS, EfiBootServicesData, ImageSize));
    if (m_pbyLoadImageBuffer == nullptr) {
      return Fail(WSTR("LoadImage_S (Allocate BIOS memory fail)"));
    }
    m_dwLoadImageCapacity = ImageSize;
  } else if (ImageSize > m_dwLoadImageCapacity) {
    // The copy is reused, not reallocated: a larger image does not fit it.
    Print(WSTR("Error: BIOS image size 0x%x is bigger than the image buffer (0x%x)!\r\n"),
          ImageSize, m_dwLoadImageCapacity);
    return Fail(WSTR("LoadImage_S (Image bigger than the image buffer)"));
  }
  // Published on every call, not just after allocating, because GetNewBiosImage_S insists that the
  // shared pointer is this very buffer.
  m_pbyLoadImage = m_pbyLoadImageBuffer;
  CopyBytes(m_pbyLoadImage, Image, ImageSize);
  // Stored even when 0, which wipes the size left by an earlier call. The refusals below set it
  // back to 0.
  m_dwEcImageSize = EcSize;
  if (EcSize != 0) {
    // Bounds the CopyBytes into m_pbyEcImage further down, so it has to stay ahead of it.
    if (EcSize > kEcImageBufferSize) {
      Print(WSTR("Error: EC image size 0x%x is bigger than the EC buffer (0x%x)!\r\n"), EcSize,
            kEcImageBufferSize);
      return RefuseEcImage(WSTR("LoadImage_S (EC image bigger than the EC buffer)"));
    }
    if (FuncOlmic_21h(EcSize) == kNoEcPartSize) {
      return RefuseEcImage(WSTR("LoadImage_S (FuncOlmic_21h fail)"));
    }
    // The buffer gets its whole capacity, whoever allocates it: the EC
    // writes and the file checks rely on it.
    if (EFI_ERROR(AllocateEcImageBuffer())) {
      return RefuseEcImage(WSTR("LoadImage_S (Allocate EC memory fail)"));
    }
    CopyBytes(m_pbyEcImage, EcImage, EcSize);
  }
  TraceLeave(WSTR("LoadImage_S"));
  return TRUE;
}

BOOLEAN GetNewBiosImage_S(UINT32 ImageSize) {
  BOOLEAN holdsBios = TRUE;
  return GetNewBiosImage(ImageSize, &holdsBios);
}

BOOLEAN GetNewBiosImage(UINT32 ImageSize, BOOLEAN* HoldsBios) {
  *HoldsBios = TRUE;
  TraceEnter(WSTR("GetNewBiosImage_S"));
  const UINT32 romSize = GetRomSize();
  // The checks below and the block writer read the whole ROM size of
  // m_pbyNewBiosImage, and ImageSize bytes of the copy.
  if (romSize == 0 || romSize > kNewBiosImageBufferSize || m_pbyNewBiosImage == nullptr) {
    return Fail(WSTR("GetNewBiosImage_S (ROM does not fit the image buffer)"));
  }
  if (m_pbyLoadImage == nullptr || m_pbyLoadImage != m_pbyLoadImageBuffer ||
      ImageSize > m_dwLoadImageCapacity) {
    return Fail(WSTR("GetNewBiosImage_S (Image not loaded)"));
  }
  CHAR8* newImage = reinterpret_cast<CHAR8*>(m_pbyNewBiosImage);
  if (RegionFlashing()) {
    const INT32 fitted = AloneFlashRegionMap_S(romSize, ImageSize);
    if (fitted == 0) {
      if (g_sFunctionalSwitch.Bios != 0 &&
          EFI_ERROR(CheckNewRomFVPlatformInfo(newImage, romSize))) {
        return Fail(WSTR("GetNewBiosImage_S (CheckNewRomFVPlatformInfo fail (1))"));
      }
      // A region image other than the BIOS holds no BVDT to identify.
      if (g_sFunctionalSwitch.Bios == 0) *HoldsBios = FALSE;
      TraceLeave(WSTR("GetNewBiosImage_S"));
      return TRUE;
    }
    if (fitted < 0) return Fail(WSTR("GetNewBiosImage_S (AloneFlashRegionMap_S fail)"));
  }
  if (!NewROMFileCheck_S(romSize, ImageSize)) {
    return Fail(WSTR("GetNewBiosImage_S (New rom file check fail)"));
  }
  if (EFI_ERROR(CheckNewRomFVPlatformInfo(newImage, romSize))) {
    return Fail(WSTR("GetNewBiosImage_S (CheckNewRomFVPlatformInfo fail (2))"));
  }
  TraceLeave(WSTR("GetNewBiosImage_S"));
  return TRUE;
}

// Steps that can refuse come before the first write: buffer bounds, the 1Bh call, the optional
// confirmation hook and the before-flash notice.
INT32 FlashROM_S() {
  TraceEnter(WSTR("FlashROM_S"));
  FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  const UINT8 updateFsa = sw.UpdateFSA;
  const UINT32 romSize = GetRomSize();
  // The writers read the ROM size (or the FSA range) from m_pbyNewBiosImage.
  if (m_pbyNewBiosImage == nullptr || romSize == 0 || romSize > kNewBiosImageBufferSize ||
      (updateFsa != 0 && sw.UpdateSize > kNewBiosImageBufferSize)) {
    TraceLeave(WSTR("FlashROM_S (Image does not fit the image buffer)"));
    return kFlashRomFailed;
  }
  // The 1Bh call is made while CheckModelName is 0, the value DisableAllCheck stores, so it runs
  // in the secure flow.
  if (sw.CheckModelName == 0 && !FuncOlmic_1Bh(romSize, m_dwEcImageSize, g_FlashBlockTable,
                                               m_pbyNewBiosImage, m_pbyEcImage)) {
    TraceLeave(WSTR("FlashROM_S (FuncOlmic_1Bh fail)"));
    return kFlashRomFailed;
  }
  if (sw.Confirm != 0 && !SMI_FlashBeforeConfirm()) {
    TraceLeave(WSTR("FlashROM_S (SMI_FlashBeforeConfirm fail)"));
    return kFlashRomNotConfirmed;
  }
  // A refusal here returns directly and not through FailWriting: no block has been written, and no
  // after-flash notice is sent.
  if (!SMI_OemOdmCustom2(kFlashPhaseBefore, kFlashResultNone)) {
    LogMessage(4, WSTR("ERROR: SMI_OemOdmCustom2 (0x01)\n"));
    TraceLeave(WSTR("FlashROM_S (SMI_OemOdmCustom2 before flash fail)"));
    return kFlashRomFailed;
  }
  ReportProgress(0);
  const BOOLEAN written =
      updateFsa != 0 ? UpdateProcFsa(m_pbyNewBiosImage) : UpdateProcEntire(m_pbyNewBiosImage);
  if (!written) return FailWriting(WSTR("FlashROM_S (Write block failed)"));
  ReportProgress(100);
  // Two seconds between the last write and the success notice.
  Wait(kAfterFlashWait);
  SMI_OemOdmCustom2(kFlashPhaseAfter, kFlashResultSuccess);
  // Comes after the success notice. A failed restore still returns kFlashRomFailed, so
  // RunSecureUpdate sends no completion and flashes no EC.
  if (sw.RestoreFactoryCopy != 0 && !SMI_FactoryCopyRestore()) {
    Print(
        WSTR("Flash process will be terminated!\r\nRestoring factory copy failed.\r\nIt may cause "
             "by onboard BIOS doesn't support the OLMIC interface of factory copy restore.\r\n"
             "Please contact OEM BIOS engineer to add the feature.\r\n\r\nPress any key to end "
             "flash process.\r\n"));
    WaitForAnyKey();
    TraceLeave(WSTR("FlashROM_S (Restore factory copy fail)"));
    return kFlashRomFailed;
  }
  if (sw.Reboot == 0 || sw.Shutdown != 0) Wait(kBeforeFinalActionWait);
  TraceLeave(WSTR("FlashROM_S"));
  return kFlashRomFlashed;
}

BOOLEAN FunctionsAfterFlash_S() {
  TraceEnter(WSTR("FunctionsAfterFlash_S"));
  // Both conditions are needed: a core that carries an EC image but was handed none with this
  // update skips the EC, and so does a handed EC image without a query.
  if (CoreCarriesEcImage() && m_dwEcImageSize != 0) {
    if (g_sIniSettings.byEcProgressBar != 0) {
      if (!FlashEc()) return Fail(WSTR("FunctionsAfterFlash_S (Update EC fail)"));
    } else if (!FlashEcWithoutProcess()) {
      return Fail(WSTR("FunctionsAfterFlash_S (Update EC fail with process)"));
    }
    // Reached only after a successful EC flash; the one-second pause is skipped when no EC is
    // written.
    Wait(kAfterEcWait);
  }
  TraceLeave(WSTR("FunctionsAfterFlash_S"));
  return TRUE;
}
