// The shell update flow; see the header.
#include "flash/shell_update.h"

#include "console/log.h"
#include "console/print.h"
#include "console/progress.h"
#include "console/wait_key.h"
#include "flash/initialize.h"
#include "flash/oem_me_update.h"
#include "flash/pfat_flash.h"
#include "flash/secure_capsule.h"
#include "image/ec_update.h"
#include "image/rbu_image.h"
#include "image/rom_file_check.h"
#include "image/version_policy.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "smi/completion.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/oem_calls.h"
#include "smi/rom_io.h"

namespace {

void PrintNoBvdt() {
  Print(
      WSTR("Error: the image holds no BVDT record (its model name and version): it is no BIOS "
           "image this tool can check\r\n"));
}

BOOLEAN Fail(const CHAR16* Reason) {
  TraceLeave(Reason);
  return FALSE;
}

// Also used where the flow ends early without an error, so the trace text, not the return value,
// tells such endings apart.
BOOLEAN Succeed(const CHAR16* Reason) {
  TraceLeave(Reason);
  return TRUE;
}

// The ROM size when the whole ROM fits m_pbyNewBiosImage, which the checks
// and the block writer read in full; 0 otherwise (no table, no buffer).
UINT32 FittingRomSize() {
  const UINT32 romSize = GetRomSize();
  // Folding the three conditions into 0 lets callers guard the buffer with one test before they
  // pass romSize on.
  if (m_pbyNewBiosImage == nullptr || romSize == 0 || romSize > kNewBiosImageBufferSize) return 0;
  return romSize;
}

// The EC part must take the EC image that goes with the BIOS; interfaces
// from 0x1806 on leave that check to the tool, before the BIOS is flashed.
BOOLEAN EcSizeFits() {
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  // Interface 0x1805 passes here without a question, while 0x1806 goes on to compare sizes,
  // provided one of the two EC-with-BIOS switches is set.
  if (sw.OLMICVersion < kOlmicVersionEcSizeCheckedEarly) return TRUE;
  if (sw.UpdateEcWithBiosAndPercentage == 0 && sw.UpdateEcWithBios == 0) return TRUE;
  return FuncOlmic_21h(m_dwEcImageSize) != kNoEcPartSize ? TRUE : FALSE;
}

// The after-flash notice; its failure changes nothing for the flow.
void NotifyAfterFlash(UINT8 Result) {
  if (!SMI_OemOdmCustom2(kFlashPhaseAfter, Result)) {
    LogMessage(4, WSTR("SMI_OemOdmCustom2 after flash fail\n"));
  }
}

// The user's go-ahead: 'Y' or 'y'. No console input counts as a refusal.
BOOLEAN UserConfirms() {
  Print(WSTR("\r\n                Dangerous! Do you want to flash BIOS? (Y/N)\r\n"));
  EFI_INPUT_KEY key;
  // A single key is read and there is no second prompt: Enter, or any other key than Y, ends the
  // update.
  if (ReadOneKey(&key) && (key.UnicodeChar == L'Y' || key.UnicodeChar == L'y')) return TRUE;
  Print(WSTR("\r\n                Exit by user.\r\n"));
  return FALSE;
}

// Only prints; FlashROM reports the failure itself. Other error codes print nothing, and ErrorCode
// is shown only for EFI_BAD_BUFFER_SIZE.
void PrintPfatFlashError(EFI_STATUS Status, UINT64 ErrorCode) {
  switch (Status) {
    case EFI_LOAD_ERROR:
      Print(WSTR("Error : PFAT interface error.\r\n"));
      break;
    case EFI_INVALID_PARAMETER:
      Print(WSTR("Error : PFAT write error.\r\n"));
      break;
    case EFI_UNSUPPORTED:
      Print(WSTR("OLMIC : Extra Data communcation error in SMI!\r\n"));
      break;
    case EFI_BAD_BUFFER_SIZE:
      Print(WSTR("Error : PFAT update failed.\r\nError code : 0x%016llX\r\n"), ErrorCode);
      break;
    default:
      break;
  }
}

// CheckNewRomFVPlatformInfo on the new image. Its own messages cover the
// model and version refusals; an image without a BVDT it refuses without
// a word, so the shell flow says that one.
BOOLEAN NewImagePassesPlatformChecks(CHAR8* NewImage, UINT32 RomSize) {
  const EFI_STATUS status = CheckNewRomFVPlatformInfo(NewImage, RomSize);
  if (status == kPolicyNoBvdt) PrintNoBvdt();
  return EFI_ERROR(status) ? FALSE : TRUE;
}

// LoadFileEx; *HoldsBios is cleared when a region image other than the
// BIOS was placed, so that the new image holds no BIOS data to identify.
BOOLEAN LoadFile(UINT8* Buffer, UINT32 Size, BOOLEAN* HoldsBios) {
  *HoldsBios = TRUE;
  TraceEnter(WSTR("LoadFileEx"));
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  if (sw.FlashProtectArea != 0) return Succeed(WSTR("LoadFileEx (Flash protect area success)"));
  if (Buffer == nullptr) return Fail(WSTR("LoadFileEx (Input buffer is NULL)"));

  UINT32 headerOffset = 0;
  const INT64 pfat = IsPfatImage(Buffer, Size, &headerOffset, nullptr, nullptr);
  if (pfat == -1) {
    Print(WSTR("Error: PFAT is not signed\n"));
    return Fail(WSTR("LoadFileEx"));
  }
  // A PFAT file carries the plain BIOS data in front of its header.
  const UINT32 size = pfat != 0 ? headerOffset : Size;
  const UINT32 romSize = FittingRomSize();
  if (romSize == 0) return Fail(WSTR("LoadFileEx (ROM does not fit the image buffer)"));
  CHAR8* newImage = reinterpret_cast<CHAR8*>(m_pbyNewBiosImage);

  if (RegionFlashing()) {
    const INT32 fitted = AloneFlashRegionMap(romSize, size);
    if (fitted == 0) {
      if (sw.Bios == 0) {
        *HoldsBios = FALSE;
        return Succeed(WSTR("LoadFileEx (bios region - 0)"));
      }
      if (!NewImagePassesPlatformChecks(newImage, romSize)) {
        return Fail(WSTR("LoadFileEx (CheckNewRomFVPlatformInfo error)"));
      }
      if (!EcSizeFits()) return Fail(WSTR("LoadFileEx (Check EC size fail)"));
      return Succeed(WSTR("LoadFileEx"));
    }
    if (fitted < 0) return Fail(WSTR("LoadFileEx (AloneFlashRegionMap < 0)"));
  }
  if (!NewROMFileCheck(romSize, size)) return Fail(WSTR("LoadFileEx (NewROMFileCheck fail)"));
  if (!EcSizeFits()) return Fail(WSTR("LoadFileEx (Check EC size fail)"));
  if (!NewImagePassesPlatformChecks(newImage, romSize)) {
    return Fail(WSTR("LoadFileEx (CheckNewRomFVPlatformInfo fail)"));
  }
  return Succeed(WSTR("LoadFileEx"));
}

}  // namespace

BOOLEAN RunShellUpdate(UINT8* Buffer, UINT32 Size) {
  TraceEnter(WSTR("RunShellUpdate"));
  m_pbyRunInputData = Buffer;
  m_dwRunInputDataSize = Size;
  if (Buffer == nullptr) return Fail(WSTR("RunShellUpdate (Input buffer is NULL)"));
  if (SettingsLoadFailed()) {
    Print(WSTR("Error: the settings could not be loaded; nothing was flashed.\r\n"));
    return Fail(WSTR("RunShellUpdate (Settings not loaded)"));
  }
  if (!VerifyRbuImage(Buffer, Size)) return Fail(WSTR("RunShellUpdate (RBU image check fail)"));

  IsSecurePlatformCheck();
  IsSecureImageCheck(Buffer, Size);
  // The front-end's slot 0 ran before the image and the platform were
  // classified, so its refusal of a secure image could not apply there.
  if (RefuseSecureImageOnNormalPlatform()) return FALSE;
  if (IsSecureImageOnSecurePlatform() && !m_bDriverMarkerFound) {
    Print(WSTR("The secure BIOS is signed by older version of security flash.\r\n"));
    return Fail(WSTR("RunShellUpdate"));
  }
  IsOemSecurePlatformCheck();

  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  if (sw.UpdateEcWithPercentage != 0) {
    const BOOLEAN ok = EcForceFlashWithPercentage();
    TraceLeave(WSTR("RunShellUpdate (EcForceFlashWithPercentage)"));
    return ok;
  }
  if (sw.UpdateEc != 0) {
    const BOOLEAN ok = EcForceFlash();
    TraceLeave(WSTR("RunShellUpdate (EcForceFlash)"));
    return ok;
  }
  if (sw.UpdateFSA != 0) {
    const BOOLEAN ok = UpdateFSAMain(Buffer, Size);
    TraceLeave(WSTR("RunShellUpdate (Update FSA)"));
    return ok;
  }

  BOOLEAN holdsBios = TRUE;
  if (!LoadFile(Buffer, Size, &holdsBios)) return Fail(WSTR("RunShellUpdate (Load file fail)"));
  // A region image without the BIOS (ME, GbE, ...) carries no BVDT; only an
  // image with the BIOS must be identified.
  if (holdsBios && !GetNewImageInfo()) {
    PrintNoBvdt();
    return Fail(WSTR("RunShellUpdate (Get new image info fail)"));
  }
  if (!FlashROM(Buffer, Size)) return Fail(WSTR("RunShellUpdate (Update BIOS Fail!)"));
  // The BIOS is written: an EC failure after it is logged, not reported.
  if (!FunctionsAfterFlash()) return Succeed(WSTR("RunShellUpdate (FunctionsAfterFlash Fail!)"));
  return Succeed(WSTR("RunShellUpdate"));
}

// For callers that need only success or failure; whether the image holds BIOS data is dropped.
BOOLEAN LoadFileEx(UINT8* Buffer, UINT32 Size) {
  BOOLEAN holdsBios = TRUE;
  return LoadFile(Buffer, Size, &holdsBios);
}

// Common checks first, then one of four ways to write: the secure capsule, the OEM secure flash,
// PFAT, or block writes. Their order matters, because the first two can end the function before
// the file is examined for PFAT.
BOOLEAN FlashROM(UINT8* Buffer, UINT32 Size) {
  TraceEnter(WSTR("FlashROM"));
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  const UINT32 romSize = FittingRomSize();
  // Applies to every way of writing, including those that pass the input file to the firmware and
  // never read m_pbyNewBiosImage themselves.
  if (Buffer == nullptr || romSize == 0) {
    return Fail(WSTR("FlashROM (ROM does not fit the image buffer)"));
  }
  if (sw.CheckModelName == 0 && !FuncOlmic_1Bh(romSize, m_dwEcImageSize, g_FlashBlockTable,
                                               m_pbyNewBiosImage, m_pbyEcImage)) {
    return Fail(WSTR("FlashROM"));
  }
  if (sw.Confirm != 0) {
    // The firmware's refusal ends the update without a flash, as done.
    if (!SMI_FlashBeforeConfirm()) return Succeed(WSTR("FlashROM (SMI_FlashBeforeConfirm fail)"));
    // Asked only after the firmware's hook has agreed, so the user is not prompted for a flash the
    // firmware has already turned down.
    if (!UserConfirms()) return Fail(WSTR("FlashROM (Exit by user)"));
  }
  // Stands before the before-flash notice, so the firmware is not told of a flash that is refused
  // here.
  if (IsSecurePlatform() && !IsSecureImage()) {
    CHAR8 name[] = "MessageStringA00";
    PrintMessageString(name, WSTR("It only supports to flash secure BIOS on current platform.\n"
                                  "The image to be updated is not a secure BIOS.\r\n"));
    return Fail(WSTR("FlashROM (Flash normal BIOS on secure platform.)"));
  }
  if (!SMI_OemOdmCustom2(kFlashPhaseBefore, kFlashResultNone)) {
    return Fail(WSTR("FlashROM (SMI_OemOdmCustom2 before flash fail)"));
  }

  if (IsSecureImageOnSecurePlatform()) {
    if (!ProcUpdOemME_extern()) return Fail(WSTR("FlashROM"));
    // Starts at 0, which equals kSecureActionS3, and is used only when the capsule call succeeds.
    UINT8 action = 0;
    // Passes the input recorded by RunShellUpdate, not the Buffer parameter. A caller coming from
    // elsewhere must have set both values.
    if (!SMI_SecureCapsuleFlash(m_pbyRunInputData, m_dwRunInputDataSize, &action)) {
      Print(
          WSTR("The BIOS image to be updated is invalid or\r\nonboard BIOS does not support Secure "
               "Flash.\r\n"));
      return Fail(WSTR("FlashROM (Invalid image, can't run secure flash)"));
    }
    // The completion may restart or power off the machine, so nothing after this line can be
    // relied on to run.
    SecureFlashShutDown(action);
    return Succeed(WSTR("FlashROM (Secure update OK)"));
  }

  if (m_bOemSecureFlashMode) {
    LogMessage(4, WSTR("OEM secure flash mode.\n"));
    BOOLEAN goOn = FALSE;
    if (RunOemSecureFlash(m_pbyRunInputData, m_dwRunInputDataSize, &goOn)) {
      NotifyAfterFlash(kFlashResultFailure);
      return Succeed(WSTR("FlashROM (OEM secure flash OK)"));
    }
    // goOn separates two failures: FALSE ends the update here, TRUE means that validation failed
    // but the firmware allows the caller's own flash, and control goes on to the PFAT and
    // block-write code.
    if (!goOn) {
      NotifyAfterFlash(kFlashResultFailure);
      return Fail(WSTR("FlashROM (Validation fail, not continue to flash.)"));
    }
    LogMessage(4, WSTR("Validation fail, continue to flash.\n"));
  }

  UINT32 headerOffset = 0;
  UINT32 certificateOffset = 0;
  BOOLEAN valid = FALSE;
  // Parsed again because LoadFile keeps its offset to itself, and the PFAT flash also needs the
  // certificate offset and the validity.
  const INT64 pfat = IsPfatImage(Buffer, Size, &headerOffset, &certificateOffset, &valid);
  if (pfat == -1) {
    Print(WSTR("Error: PFAT is not signed\n"));
    return Fail(WSTR("FlashROM"));
  }
  // Done before either way of writing the BIOS, so a failed ME step leaves the BIOS blocks
  // unwritten.
  if (!ProcUpdOemME_extern()) return Fail(WSTR("FlashROM"));
  const BOOLEAN pfatMode = IsPfatSupported();
  LogMessage(4, WSTR("iPfatImage - %d, bPfatValid - %d, bPfatEnable - %d\n"),
             static_cast<INT32>(pfat), static_cast<INT32>(valid), static_cast<INT32>(pfatMode));

  BOOLEAN flashed = FALSE;
  // The platform, not the file, picks the method. With PFAT active a plain or invalid image is
  // refused; without it a PFAT file is still written, block by block, from the BIOS data LoadFile
  // placed in m_pbyNewBiosImage.
  if (pfatMode) {
    if (pfat == 0) {
      Print(
          WSTR("Error : It only supports to flash signed PFAT image on current platform.\r\nThe "
               "image to be updated is not a PFAT image.\r\n"));
      return Fail(WSTR("FlashROM"));
    }
    if (!valid) {
      Print(WSTR("Error : PFAT image NOT valid.\r\n"));
      return Fail(WSTR("FlashROM"));
    }
    UINT64 errorCode = 0;
    const EFI_STATUS status =
        RunPfatFlash(Buffer, Size, headerOffset, certificateOffset, FALSE, &errorCode);
    if (EFI_ERROR(status)) PrintPfatFlashError(status, errorCode);
    flashed = EFI_ERROR(status) ? FALSE : TRUE;
  } else {
    flashed = RunNormalFlash(Buffer);
  }
  NotifyAfterFlash(flashed ? kFlashResultSuccess : kFlashResultFailure);
  return flashed ? Succeed(WSTR("FlashROM")) : Fail(WSTR("FlashROM"));
}

BOOLEAN RunNormalFlash(UINT8* Buffer) {
  TraceEnter(WSTR("RunNormalFlash"));
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  ReportProgress(0);
  BOOLEAN written = FALSE;
  if (sw.UpdateFSA != 0) {
    // A partial update straight from the input file: the range must lie
    // inside it.
    const UINT64 end = static_cast<UINT64>(sw.UpdateOffset) + sw.UpdateSize;
    if (Buffer == nullptr || Buffer != m_pbyRunInputData || end > m_dwRunInputDataSize) {
      return Fail(WSTR("RunNormalFlash (Update range outside the input file)"));
    }
    written = UpdateProcFsa(Buffer + sw.UpdateOffset);
  } else {
    if (FittingRomSize() == 0)
      return Fail(WSTR("RunNormalFlash (ROM does not fit the image buffer)"));
    written = UpdateProcEntire(m_pbyNewBiosImage);
  }
  if (!written) {
    PrintBlockWriteFailure();
    return Fail(WSTR("RunNormalFlash"));
  }
  ReportProgress(100);
  return Succeed(WSTR("RunNormalFlash"));
}

// Every way out sends a 16h completion with its own pair of arguments: (1, 0) for a failed check,
// (0, 0) for a failed flash, (1, 2) for success.
BOOLEAN UpdateFSAMain(UINT8* Buffer, UINT32 Size) {
  TraceEnter(WSTR("UpdateFSAMain"));
  // Takes only the size, and comes first so that a file that fails it never reaches FlashROM.
  if (!NewFSACheck(Size)) {
    FuncOlmic_16h(1, 0);
    return Fail(WSTR("UpdateFSAMain (NewFSACheck fail)"));
  }
  if (!FlashROM(Buffer, Size)) {
    FuncOlmic_16h(0, 0);
    return Fail(WSTR("UpdateFSAMain (Flash ROM fail)"));
  }
  FuncOlmic_16h(1, 2);
  return Succeed(WSTR("UpdateFSAMain"));
}

BOOLEAN FunctionsAfterFlash() {
  TraceEnter(WSTR("FunctionsAfterFlash"));
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  // A secure platform leaves out the carried EC image, but the two explicit EC switches below
  // still work there.
  const BOOLEAN carriedEc = m_bEcImageFound && !IsSecurePlatform() ? TRUE : FALSE;
  const BOOLEAN progressBar = g_sIniSettings.byEcProgressBar != 0 ? TRUE : FALSE;
  // The progress bar setting sends a carried image into exactly one of the two branches. The
  // explicit switches are independent of it, so both branches can run in one call, the percentage
  // one first; if that fails, the second is not tried.
  if (sw.UpdateEcWithBiosAndPercentage != 0 || (carriedEc && progressBar)) {
    if (!EcForceFlashWithPercentage()) return Fail(WSTR("FunctionsAfterFlash (Update EC fail)"));
  }
  if (sw.UpdateEcWithBios != 0 || (carriedEc && !progressBar)) {
    if (!EcForceFlash()) return Fail(WSTR("FunctionsAfterFlash (Update EC fail)"));
  }
  return Succeed(WSTR("FunctionsAfterFlash"));
}
