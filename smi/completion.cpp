// Function 16h.
#include "smi/completion.h"

#include "base/signature.h"
#include "console/log.h"
#include "settings/functional_switch.h"
#include "smi/oem_calls.h"
#include "smi/smi_transport.h"

namespace {

// "$FINISHI", built from '#' and the rest when the record is made.
const UINT8 kFinishTemplate[8] = {'#', 'F', 'I', 'N', 'I', 'S', 'H', 'I'};

}  // namespace

BOOLEAN Olmic_16h(UINT8 ClearCmos, UINT8 Action, UINT8 CompleteStatus) {
  TraceEnter(WSTR("Olmic_16h"));
  UINT8 record[kCompletionRecordBytes];
  BuildSignature(record, kFinishTemplate, sizeof(kFinishTemplate));
  WriteLe32(record + 8, kCompletionRecordBytes);
  record[12] = CompleteStatus;
  LogMessage(4,
             WSTR(" Olmic_16h \r\n----+-----------------\r\n %d | Clear CMOS\r\n %d | Action\r\n "
                  "%d | Complete Status\r\n\r\n"),
             ClearCmos, Action, CompleteStatus);
  const SMI_ATTEMPTS attempts =
      SmiRetryFunction<0x16>([&] { return OlmicSmi_16h(ClearCmos, Action, record); });
  if (attempts.Status == OLMIC_SUCCESS) {
    TraceLeave(WSTR("Olmic_16h"));
    return TRUE;
  }
  // A firmware without the completion function is no failure.
  return OlmicSucceeded<0x16>(attempts.Status);
}

BOOLEAN FuncOlmic_16h(UINT8 Abort, UINT8 CompleteStatus) {
  TraceEnter(WSTR("FuncOlmic_16h"));
  if (Abort == 1) {
    // An abort ignores the switches and the common-flash answer, but still reports the caller's
    // status.
    Olmic_16h(0, kCompletionActionNone, CompleteStatus);
  } else {
    const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
    UINT8 action = kCompletionActionNone;
    // Shutdown wins when both switches are set.
    if (sw.Shutdown != 0) {
      action = kCompletionActionShutdown;
    } else if (sw.Reboot != 0) {
      action = kCompletionActionReboot;
    }
    // The answer overrides the switches only if the check was made and flashing allowed. With
    // Reboot set, action 1 cancels the reboot, 2 or 3 turns it into a shutdown, and other values
    // leave it as it is.
    if (m_bCommonFlashChecked && m_sCommonFlashResult.Allowed != 0) {
      switch (m_sCommonFlashResult.Action) {
        case 1:
          action = kCompletionActionNone;
          break;
        case 2:
        case 3:  // shutdown, not reboot
          action = kCompletionActionShutdown;
          break;
        default:
          break;
      }
    }
    // Only a switch value of exactly 1 clears the CMOS; another nonzero value is sent as 0.
    Olmic_16h(sw.ClearCMOS == 1 ? 1 : 0, action, CompleteStatus);
  }
  TraceLeave(WSTR("FuncOlmic_16h"));
  return TRUE;
}
