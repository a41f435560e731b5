// Functions 48h, 4Ch (through the OEM calls), 19h and 1Ah; see the header.
#include "flash/secure_capsule.h"

#include "base/bytes.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "settings/functional_switch.h"
#include "smi/completion.h"
#include "smi/oem_calls.h"
#include "smi/smi_transport.h"

namespace {

constexpr UINT32 kBeforeConfirmRequestBytes = 100;
constexpr UINTN kFlashCompleteWait = 200;  // microseconds before the completion

// A list longer than a page is not cut to fit: the image is refused with
// a line the user can read.
BOOLEAN DescriptorsFit(UINT32 ImageSize) {
  const UINT32 count = SecureFlashDescriptorCount(ImageSize);
  if (count <= kMaxImageDescriptors) return TRUE;
  Print(WSTR("The image is too large for the secure flash interface: it needs %d blocks of "
             "512 KiB, at most %d fit.\r\n"),
        count, kMaxImageDescriptors);
  return FALSE;
}

// Closes the caller's trace and yields FALSE in one step, so a failing return keeps TraceEnter and
// TraceLeave paired.
BOOLEAN Fail(const CHAR16* Reason) {
  TraceLeave(Reason);
  return FALSE;
}

UINT8 CompletionActionFor(UINT8 Code) {
  switch (Code) {
    case kSecureActionShutdown:
      return kCompletionActionShutdown;
    case kSecureActionDoNothing:
      return kCompletionActionNone;
    default:  // S3, reboot and codes the tool does not know
      return kCompletionActionReboot;
  }
}

}  // namespace

// Sends the image in a single request. Success needs two things: the call itself must go through,
// and the status the BIOS leaves in the request must be OLMIC_SUCCESS.
BOOLEAN SMI_SecureCapsuleFlash(UINT8* Image, UINT32 ImageSize, UINT8* Action) {
  TraceEnter(WSTR("SMI_SecureCapsuleFlash"));
  CAPSULE_FLASH_REQUEST request;
  ZeroBytes(&request, sizeof(request));
  request.ImageSize = ImageSize;
  request.ImageAddress = static_cast<UINT64>(reinterpret_cast<UINTN>(Image));
  if (!DescriptorsFit(ImageSize)) {
    // The request is still zeroed here, so the caller gets action 0 and not an unset value.
    if (Action != nullptr) *Action = request.Action;
    return Fail(WSTR("SMI_SecureCapsuleFlash (Image needs more than one page of descriptors)"));
  }
  const BOOLEAN called = FuncSecureCapsuleFlash(&request);
  // Copied before the checks, so the caller receives the request's action even when the flash is
  // reported as failed.
  if (Action != nullptr) *Action = request.Action;
  if (!called) return Fail(WSTR("SMI_SecureCapsuleFlash (CallDriver SMI_OEM_CAPSULE_FLASH fail)"));
  if (request.Status != OLMIC_SUCCESS) {
    return Fail(WSTR("SMI_SecureCapsuleFlash (byBiosReturn != OLMIC_SUCCESS)"));
  }
  TraceLeave(WSTR("SMI_SecureCapsuleFlash"));
  return TRUE;
}

// Turns the action code into a completion call. The switches are tested in a fixed order and the
// first one set wins: with OverrideReboot and OverrideShutdown both set the result is a reboot.
// Action counts only when none is set.
void SecureFlashShutDown(UINT8 Action) {
  TraceEnter(WSTR("SecureFlashShutDown"));
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  UINT8 code = Action;
  if (sw.OverrideS3 != 0) {
    code = kSecureActionS3;
  } else if (sw.OverrideReboot != 0) {
    code = kSecureActionReboot;
  } else if (sw.OverrideShutdown != 0) {
    code = kSecureActionShutdown;
  } else if (sw.OverrideDoNothing != 0) {
    code = kSecureActionDoNothing;
  }
  // An S3 code, from the switch or from the firmware, has no case of its own in
  // CompletionActionFor and leaves here as a reboot.
  Olmic_16h(0, CompletionActionFor(code), 0);
  TraceLeave(WSTR("SecureFlashShutDown"));
}

// Runs the same firmware interface twice: the first call, with TRUE, yields the signature verdict,
// and the second, with FALSE, does the flash. The second is reached only with a valid signature.
BOOLEAN RunOemSecureFlash(UINT8* Image, UINT32 ImageSize, BOOLEAN* Continue) {
  TraceEnter(WSTR("RunSecureCapsuleFlash"));
  // Continue turns TRUE only on the signature failure below, so after any other failure the caller
  // sees FALSE.
  if (Continue != nullptr) *Continue = FALSE;
  OEM_SECURE_FLASH_RESULT result;
  ZeroBytes(&result, sizeof(result));
  if (!DescriptorsFit(ImageSize)) {
    return Fail(WSTR("RunSecureCapsuleFlash (Image needs more than one page of descriptors)"));
  }

  if (!SMI_OemSecureFlash(Image, ImageSize, TRUE, &result)) {
    Print(WSTR("Some error occur during calling secure flash interface.\r\n"));
    return Fail(WSTR("RunSecureCapsuleFlash (Can't run secure flash)"));
  }
  if (result.SignatureValid == 0) {
    Print(WSTR("ROM file digital signature failed authentication.\r\n"));
    // The firmware decides whether a failed signature may be followed by another way of flashing;
    // the function itself still returns FALSE.
    if (Continue != nullptr) *Continue = result.ContinueOnFail != 0 ? TRUE : FALSE;
    return Fail(WSTR("RunSecureCapsuleFlash (Invalid image, can't run secure flash)"));
  }
  Print(WSTR("Update will take several minutes. Please wait...\r\n"));

  if (!SMI_OemSecureFlash(Image, ImageSize, FALSE, &result)) {
    Print(WSTR("Some error occur during calling secure flash interface.\r\n"));
    return Fail(WSTR("RunSecureCapsuleFlash (Call secure flash interface failed)"));
  }
  // A call that went through does not prove the flash; only FlashDone does.
  if (result.FlashDone == 0) {
    Print(WSTR("Secure update failed!\r\n"));
    return Fail(WSTR("RunSecureCapsuleFlash (Secure flash result failed)"));
  }
  Print(WSTR("\r\n                        Flash complete!\r\n"));
  // Without boot services the wait is skipped, but the completion still follows.
  if (gBS != nullptr) gBS->Stall(kFlashCompleteWait);
  SecureFlashShutDown(result.Action);
  TraceLeave(WSTR("RunSecureCapsuleFlash"));
  return TRUE;
}

BOOLEAN SMI_FlashBeforeConfirm() {
  TraceEnter(WSTR("SMI_FlashBeforeConfirm"));
  UINT8 request[kBeforeConfirmRequestBytes];
  ZeroBytes(request, sizeof(request));
  request[1] = 0xFF;
  UINT8* page = nullptr;
  const REQUEST_PAGE_RESULT got = AllocateRequestPage(&page);
  if (got == RequestPageAllocateFailed)
    return Fail(WSTR("SMI_FlashBeforeConfirm (Allocate memory fail)"));
  if (got == RequestPageAtZero) return Fail(WSTR("SMI_FlashBeforeConfirm (Buffer is NULL)"));
  CopyBytes(page, request, sizeof(request));
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x19>([&] { return OlmicSmi_19h(page); });
  FreeRequestPage(page);
  if (!OlmicSucceeded<0x19>(attempts.Status)) {
    return Fail(WSTR("SMI_FlashBeforeConfirm (BIOS return error code)"));
  }
  TraceLeave(WSTR("SMI_FlashBeforeConfirm"));
  return TRUE;
}

BOOLEAN SMI_OemOdmCustom2(UINT8 Phase, UINT8 Result) {
  TraceEnter(WSTR("Olmic 1Ah"));
  // One attempt, as the row of 1Ah has it.
  const UINT8 status = OlmicSmi_1Ah(Phase, Result);
  if (!OlmicSucceeded<0x1A>(status)) {
    return Fail(WSTR("Olmic 1Ah (BIOS return error code)"));
  }
  TraceLeave(WSTR("Olmic 1Ah"));
  return TRUE;
}
