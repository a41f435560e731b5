// Functions 19h and 1Ah; see the header.
#include "flash/secure_capsule.h"

#include "base/bytes.h"
#include "console/log.h"
#include "smi/oem_calls.h"
#include "smi/smi_transport.h"

namespace {

constexpr UINT32 kBeforeConfirmRequestBytes = 100;

}  // namespace

BOOLEAN SMI_FlashBeforeConfirm() {
  TraceEnter(WSTR("SMI_FlashBeforeConfirm"));
  UINT8 request[kBeforeConfirmRequestBytes];
  ZeroBytes(request, sizeof(request));
  request[1] = 0xFF;
  // AllocateSmiBuffer gives a page at address 0 back and answers NULL.
  auto* page = static_cast<UINT8*>(AllocateSmiBuffer(kRequestPageBytes, kRequestPageMaxAddress));
  if (page == nullptr) {
    TraceLeave(WSTR("SMI_FlashBeforeConfirm (Allocate memory fail)"));
    return FALSE;
  }
  CopyBytes(page, request, sizeof(request));
  const SMI_ATTEMPTS attempts =
      SmiRetry(SmiRetryCount, OLMIC_SUCCESS, [&] { return OlmicSmi_19h(page); });
  FreeSmiBuffer(page, kRequestPageBytes);
  if (attempts.Status != OLMIC_SUCCESS && attempts.Status != OLMIC_FUN_NOT_SUPPORTED) {
    TraceLeave(WSTR("SMI_FlashBeforeConfirm (BIOS return error code)"));
    return FALSE;
  }
  TraceLeave(WSTR("SMI_FlashBeforeConfirm"));
  return TRUE;
}

BOOLEAN SMI_OemOdmCustom2(UINT8 Phase, UINT8 Result) {
  TraceEnter(WSTR("Olmic 1Ah"));
  const UINT8 status = OlmicSmi_1Ah(Phase, Result);
  if (status != OLMIC_SUCCESS && status != OLMIC_FUN_NOT_SUPPORTED) {
    TraceLeave(WSTR("Olmic 1Ah (BIOS return error code)"));
    return FALSE;
  }
  TraceLeave(WSTR("Olmic 1Ah"));
  return TRUE;
}
