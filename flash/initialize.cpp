// Initialisation; see the header.
#include "flash/initialize.h"

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/find_signature.h"
#include "base/signature.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "image/bvdt.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "smi/block_plan.h"
#include "smi/completion.h"
#include "smi/flash_part.h"
#include "smi/oem_calls.h"
#include "smi/rom_io.h"
#include "smi/rom_maps.h"
#include "smi/smi_port.h"

// Prepares the firmware interface in two stages and classifies image and platform. Initialize gets
// the buffers, identifies the firmware and sets m_bDriverInitialized; InitialSmi refuses to work
// without that flag, runs the checks for one update and sets m_bSmiInitialized. IsSecureImageCheck
// and IsSecurePlatformCheck set the flags that InitialSmi reads for its secure-image refusal, so
// they must run before it to have an effect. GetOnboardBiosImage calls InitialSmi itself and ends
// the update with FuncOlmic_16h.
BOOLEAN m_bSmiInitialized = FALSE;
BOOLEAN m_bSecurePlatform = FALSE;
BOOLEAN m_bDriverMarkerFound = FALSE;
CHAR8 m_szDriverVersion[kDriverVersionTextChars + 1] = {0};
MODEL_TEXT m_sCurrentModel = {};
MODEL_TEXT m_sNewModel = {};
BOOLEAN m_bDriverInitialized = FALSE;

namespace {

constexpr UINT32 kSecureImageMarkerLength = 20;

// "$QZN" and GUID {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8} in UEFI byte order,
// kept with '#' for the '$' so that the marker itself occurs only where it
// belongs.
void BuildSecureImageMarker(UINT8* Out) {
  // Four characters and 16 GUID bytes make up the length of 20. The first three GUID fields are
  // little-endian, so DDA13833 is written 33 38 A1 DD, while the last eight bytes stand in reading
  // order.
  BuildSignature(Out, "#QZN\x33\x38\xA1\xDD\x42\xC3\xAE\x4E\xB5\xC9\xC2\xD7\xD6\x13\xDB\xB8",
                 kSecureImageMarkerLength);
}

// Each UEFI status of the anti-theft check that refuses the update with a
// message of its own; other refusals print nothing.
void PrintAntiTheftRefusal(EFI_STATUS Status) {
  if (Status == EFI_INVALID_PARAMETER) {
    // The text is passed as an argument to %s, so it is not itself read as a format string.
    Print(WSTR("%s"), WSTR("The system is in stolen mode. BIOS update is aborted!\r\n"));
  } else if (Status == EFI_UNSUPPORTED) {
    Print(WSTR("%s"), WSTR("The timer is not enough to program image!\nClient must rendezvous "
                           "server then update image later.\r\n"));
  } else if (Status == EFI_BAD_BUFFER_SIZE) {
    Print(WSTR("%s"),
          WSTR("The system is currently under Intel Anti-Theft Technology 4.0 protection.\r\n"
               "Please un-enroll the client (Intel AT Service, Computrace LoJack, or PC Theft \n"
               "Defense Service) before perform BIOS update.\r\n"));
  }
}

const CHAR16* const kSecureBootNvStorageMessage = WSTR(
    "Flash process will be terminated!\r\n\r\n"
    "Current platform supports secure boot feature,\r\n"
    "it must provide NV storage location by OLMIC interface.\r\n"
    "Please contact OEM BIOS engineer to add the feature.\r\n\r\n"
    "Without this OLMIC interface,\r\n"
    "the authenticate variables will be modified or cleared by flash process.\r\n\r\n"
    "If you understand the risk and still want to flash.\r\n"
    "You can use following command or platform.ini settings to ignore this error.\r\n"
    "Command:\r\n"
    "        -skipsbp\r\n"
    "platform.ini:\r\n"
    "        [EngineeringErrorDisable]\r\n"
    "        SkipSecureBootProtectionCheck=1\r\n\r\n");

// The configured "MessageStringA01", or its default.
void PrintSecureImageRefusal() {
  CHAR8 name[] = "MessageStringA01";
  CHAR16* fallback = WSTR("Not allow to flash secure BIOS on current platform.\r\n");
  PrintMessageString(name, fallback);
}

// Every Initialize failure after the buffers: both go again.
EFI_STATUS FailInitialize(const CHAR16* Reason) {
  // The caller gets EFI_UNSUPPORTED whatever failed, so the anti-theft status shows only in the
  // printed message. m_bDriverInitialized is still FALSE here, because Initialize clears it first.
  FreeResource();
  TraceLeave(Reason);
  return EFI_UNSUPPORTED;
}

// Every InitialSmi failure but the secure-image refusal tells the firmware
// that the update has ended.
BOOLEAN FailInitialSmi(const CHAR16* Reason) {
  FuncOlmic_16h(1, 0);
  TraceLeave(Reason);
  return FALSE;
}

// A text of the packed identity record (whose characters need not be
// aligned) into Out, at most 255 characters and zeros after them.
void CopyModelText(CHAR16* Out, const VOID* Text) {
  const auto* bytes = static_cast<const UINT8*>(Text);
  UINTN i = 0;
  // The bound leaves the last element free: i reaches at most 254, and Out[255] is left for the
  // closing zero.
  for (; i + 1 < kModelTextChars; ++i) {
    // Character i is put together from bytes 2*i and 2*i+1, so character 3 comes from bytes 6 and
    // 7.
    const UINT16 c = ReadLe16(bytes + 2 * i);
    if (c == 0) break;
    Out[i] = c;
  }
  // Continues where the copy stopped, so at least one zero is written and nothing of a longer
  // earlier text remains. "AB" fills elements 0 and 1 and zeros 2 to 255.
  for (; i < kModelTextChars; ++i) Out[i] = 0;
}

}  // namespace

void BuildPlatformPolicy(const PLATFORM_IDENTITY* Identity, PLATFORM_POLICY* Policy) {
  // With either pointer NULL the policy keeps its former content.
  if (Identity == nullptr || Policy == nullptr) return;
  Policy->Revision = kPlatformPolicyRevision;
  Policy->ModelNameCheck = Identity->ModelNameCheckBit;
  Policy->ModelVersionCheck = Identity->ModelVersionCheckBit;
  // The record holds this as a "disable" bit while the policy says what is enabled, so the value
  // is inverted: bit 0 gives 1, bit 1 gives 0. DisplayModelVersion and ComparisonEnabled are
  // turned round in the same way; the other bits are copied as they are.
  Policy->DisplayModelName = Identity->DisableDisplayNameBit == 0 ? 1 : 0;
  Policy->DisplayModelVersion = Identity->DisableDisplayVersionBit == 0 ? 1 : 0;
  Policy->SameVersionAllowed = Identity->AllowSameVersionBit;
  Policy->ComparisonEnabled = Identity->DisableComparisonBit == 0 ? 1 : 0;
  Policy->FileChecksumVerify = Identity->VerifyFileChecksumBit;
  Policy->AlpCommandAllowed = Identity->AllowAlpCommandBit;
}

EFI_STATUS Initialize() {
  TraceEnter(WSTR("Initialize"));
  // Cleared before anything can fail, so a failed second run does not leave the TRUE of an earlier
  // one for InitialSmi to rely on.
  m_bDriverInitialized = FALSE;
  EFI_STATUS status = AllocateNewBiosImageBuffer();
  if (EFI_ERROR(status)) {
    TraceLeave(WSTR("Initialize (AllocatePool m_pbyNewBiosImage fail)"));
    return status;
  }
  status = AllocateEcImageBuffer();
  if (EFI_ERROR(status)) {
    // The first buffer already exists at this point and would otherwise stay allocated.
    FreeResource();
    TraceLeave(WSTR("Initialize (AllocatePool m_pbyEcImage fail)"));
    return status;
  }

  // The switch and the ini settings are reset before the firmware is asked, so that
  // ApplyIniSettings at the end does not work on values of an earlier run.
  InitialFunctionalSwitch(FALSE);
  ResetIniSettings();

  // The order matters: the port must be found before the FuncOlmic calls that talk to the
  // firmware, and the first failure ends the sequence.
  if (!FindSMICommadPort()) return FailInitialize(WSTR("Initialize (FindSMICommadPort fail)"));
  if (!FuncOlmic_10h()) return FailInitialize(WSTR("Initialize (FuncOlmic_10h fail)"));
  if (!FuncOlmic_11h()) return FailInitialize(WSTR("Initialize (FuncOlmic_11h fail)"));
  if (!FuncOlmic_12h()) return FailInitialize(WSTR("Initialize (FuncOlmic_12h fail)"));
  const EFI_STATUS antiTheft = FuncOlmic_1Ch();
  // Compared with EFI_SUCCESS and not tested with EFI_ERROR, so a warning status refuses the
  // update as well.
  if (antiTheft != EFI_SUCCESS) {
    PrintAntiTheftRefusal(antiTheft);
    return FailInitialize(WSTR("Initialize (FuncOlmic_1Ch fail)"));
  }

  PLATFORM_IDENTITY identity;
  GetPlatformIdentity(&identity);
  // The texts are addressed by byte offset, which avoids forming a CHAR16 pointer to a member that
  // may not be aligned.
  const auto* record = reinterpret_cast<const UINT8*>(&identity);
  CopyModelText(m_sCurrentModel.Name, record + offsetof(PLATFORM_IDENTITY, ModelName));
  CopyModelText(m_sCurrentModel.Version, record + offsetof(PLATFORM_IDENTITY, ModelVersion));
  // Must come before ApplyIniSettings, which takes this policy as input.
  BuildPlatformPolicy(&identity, &m_sPlatformPolicy);

  ApplyIniSettings(&g_sFunctionalSwitch, &m_sPlatformPolicy, &g_sIniSettings);
  // Set only after every step has succeeded; InitialSmi depends on that.
  m_bDriverInitialized = TRUE;
  TraceLeave(WSTR("Initialize"));
  return EFI_SUCCESS;
}

BOOLEAN RefuseSecureImageOnNormalPlatform() {
  if (g_sFunctionalSwitch.DisableSecureCapsuleFlash == 0 || !m_bSecureImage || m_bSecurePlatform)
    return FALSE;
  PrintSecureImageRefusal();
  TraceLeave(WSTR("Not allow to flash secure BIOS on current platform.\n"));
  return TRUE;
}

BOOLEAN InitialSmi(BOOLEAN CommonFlashCheck) {
  TraceEnter(WSTR("InitialSmi"));
  // Without a whole identification the firmware may have refused this tool
  // or the anti-theft state the update: nothing is prepared, whatever an
  // earlier load of the interface left.
  if (!m_bDriverInitialized) return FailInitialSmi(WSTR("InitialSmi (Initialize fail)"));
  if (m_bSmiInitialized) {
    TraceLeave(WSTR("InitialSmi (Already initialed)"));
    return TRUE;
  }

  OLMIC_STATUS status;
  GetInterfaceStatus(&status);
  if (status.ReturnCode != 0) return FailInitialSmi(WSTR("InitialSmi (FuncOlmic_10h fail)"));

  if (CommonFlashCheck && g_sIniSettings.byCommonFlash == 1 &&
      !CommonFlashFeatureCheck(m_sCurrentModel.Name, m_sNewModel.Name)) {
    return FailInitialSmi(WSTR("InitialSmi (CommonFlashFeatureCheck fail)"));
  }

  if (RefuseSecureImageOnNormalPlatform()) return FALSE;

  UINT8 mapFailed = 0;
  IsSecureBootSupport(&mapFailed);
  if (mapFailed == 1 && g_sFunctionalSwitch.SkipSecureBootProtectionCheck == 0) {
    Print(WSTR("%s"), kSecureBootNvStorageMessage);
    return FailInitialSmi(WSTR("InitialSmi (OLMIC 1E fail)"));
  }

  if (!FuncOlmic_12h()) return FailInitialSmi(WSTR("InitialSmi (FuncOlmic_12h fail)"));
  if (!FuncOlmic_13h()) return FailInitialSmi(WSTR("InitialSmi (FuncOlmic_13h fail)"));

  m_bSmiInitialized = TRUE;
  TraceLeave(WSTR("InitialSmi"));
  return TRUE;
}

BOOLEAN IsSecureImageCheck(UINT8* Image, UINT32 ImageSize) {
  TraceEnter(WSTR("IsSecureImageCheck"));
  // Size 0 leaves both searches nothing to scan, so a NULL image ends as "Normal BIOS" with an
  // empty version text.
  if (Image == nullptr) ImageSize = 0;

  // The version text ends at its NUL, after 15 characters or at the end of
  // the image, whichever comes first.
  m_bDriverMarkerFound = FALSE;
  // Cleared before the search, so an image without the marker does not keep the version of the
  // previous one.
  ZeroBytes(m_szDriverVersion, sizeof(m_szDriverVersion));
  UINT32 marker = 0;
  if (FindDriverMarker(Image, ImageSize, &marker, nullptr)) {
    const UINT32 start = marker + kDriverMarkerLength;
    // Bytes left behind the marker. With ImageSize 0x1000 and start 0xFF8 there are 8, so limit is
    // 8; with 15 or more, limit is 15.
    const UINT32 available = ImageSize - start;
    const UINT32 limit =
        available < kDriverVersionTextChars ? available : UINT32{kDriverVersionTextChars};
    for (UINT32 i = 0; i < limit && Image[start + i] != 0; ++i) {
      // At most elements 0 to 14 are written; element 15 keeps the zero from the clearing above
      // and ends the text.
      m_szDriverVersion[i] = static_cast<CHAR8>(Image[start + i]);
    }
    m_bDriverMarkerFound = TRUE;
  }

  UINT8 pattern[kSecureImageMarkerLength];
  BuildSecureImageMarker(pattern);
  if (!FindSignature(Image, ImageSize, pattern, kSecureImageMarkerLength, nullptr)) {
    TraceLeave(WSTR("IsSecureImageCheck (Normal BIOS)"));
    return FALSE;
  }
  // The flag stays set: a normal image inspected later returns earlier and does not clear it.
  m_bSecureImage = TRUE;
  // A secure image never updates the EC through these paths.
  g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage = 0;
  g_sFunctionalSwitch.UpdateEcWithPercentage = 0;
  g_sFunctionalSwitch.UpdateEcWithBios = 0;
  g_sFunctionalSwitch.UpdateEc = 0;
  TraceLeave(WSTR("IsSecureImageCheck (Secure BIOS)"));
  return TRUE;
}

BOOLEAN IsSecurePlatformCheck() {
  TraceEnter(WSTR("IsSecurePlatformCheck"));
  // An empty capsule: no piece is described, so the buffer only gives the
  // request an address.
  UINT8 empty[1] = {0};
  CAPSULE_FLASH_REQUEST request;
  // Zeroing the whole request is what leaves its pieces undescribed; only the address is then
  // filled with a nonzero value.
  ZeroBytes(&request, sizeof(request));
  request.ImageSize = 0;
  // The buffer is on the stack, so the address is valid only until this function returns.
  request.ImageAddress = static_cast<UINT64>(reinterpret_cast<UINTN>(empty));
  if (!FuncSecureCapsuleFlash(&request)) {
    TraceLeave(WSTR("IsSecurePlatformCheck (CallDriver SMI_OEM_CAPSULE_FLASH fail)"));
    return FALSE;
  }
  // Only this answer means no support. Any other status, even an error about the empty capsule,
  // counts as a platform that knows the call.
  if (request.Status == OLMIC_FUN_NOT_SUPPORTED) {
    TraceLeave(WSTR("IsSecurePlatformCheck (BIOS not support 48h)"));
    return FALSE;
  }
  m_bSecurePlatform = TRUE;
  TraceLeave(WSTR("IsSecurePlatformCheck"));
  return TRUE;
}

BOOLEAN IsSecureImageOnSecurePlatform() {
  return m_bSecureImage && m_bSecurePlatform ? TRUE : FALSE;
}

BOOLEAN IsSecureImage() {
  return m_bSecureImage;
}

BOOLEAN IsSecurePlatform() {
  return m_bSecurePlatform;
}

EFI_STATUS GetOnboardBiosImage(UINT8* Buffer, UINT32* Size) {
  TraceEnter(WSTR("GetOnboardBiosImage"));
  if (Size == nullptr) {
    TraceLeave(WSTR("GetOnboardBiosImage (Size is NULL)"));
    return EFI_INVALID_PARAMETER;
  }
  // FALSE skips the common-flash check, because reading the current ROM involves no new image to
  // compare.
  if (!InitialSmi(FALSE)) {
    TraceLeave(WSTR("GetOnboardBiosImage (InitialSmi fail)"));
    return EFI_UNSUPPORTED;
  }
  if (Buffer == nullptr) {
    *Size = GetRomSize();
    // InitialSmi has succeeded by now, so even a mere size query must end the update before
    // returning.
    FuncOlmic_16h(1, 0);
    TraceLeave(WSTR("GetOnboardBiosImage (Query success)"));
    return EFI_SUCCESS;
  }
  // The status is kept so that FuncOlmic_16h also runs after a failed read.
  const EFI_STATUS status = ReadRomToBuffer(Buffer, Size);
  FuncOlmic_16h(1, 0);
  TraceLeave(WSTR("GetOnboardBiosImage"));
  return status;
}

void FreeResource() {
  TraceEnter(WSTR("FreeResource"));
  ReleaseImageBuffers();
  TraceLeave(WSTR("FreeResource"));
}

// m_bSecureImage is not cleared here, since it belongs to the state of the image buffers. Zeroing
// the texts makes each an empty string.
void ResetInitializeState() {
  m_bSmiInitialized = FALSE;
  m_bSecurePlatform = FALSE;
  m_bDriverMarkerFound = FALSE;
  m_bDriverInitialized = FALSE;
  ZeroBytes(m_szDriverVersion, sizeof(m_szDriverVersion));
  ZeroBytes(&m_sCurrentModel, sizeof(m_sCurrentModel));
  ZeroBytes(&m_sNewModel, sizeof(m_sNewModel));
}
