// OEM variant Orla: the model and version prompts and the -forceit,
// -forcetype and -nopause options set through named entries.
#pragma once

#include "uefi.h"

// The options: each entry sets its flag (and logs it); a flag is never
// cleared while the driver is loaded.
// -forceit: the power check passes without a look at AC or battery.
void SetForceit_Orla();
BOOLEAN IsForceit_Orla();
// -forcetype: the model check passes whatever the model names are.
void SetForcetype_Orla();
// -nopause: the version check passes without a prompt.
void SetNopause_Orla();

// The model check's verdict from the status of PlatformCmp
// (image/version_policy.h): TRUE goes on. A mismatch shows the error box
// and waits for a key.
BOOLEAN OrlaPlatformDecision(EFI_STATUS Status);
// The version check's verdict from the status of VersionCmp: an error
// status asks to go on to an older version ('Y'); 0 or a positive status
// asks to replace the running BIOS ('Y'), and 0 (the same version) asks
// once more ('C'). Any other key cancels. TRUE goes on.
BOOLEAN OrlaVersionDecision(EFI_STATUS Status);
// The box "Cannot use a "<running model>" BIOS / In a "<new model>"" in
// white on red, then a key wait.
void ShowPlatformMismatchBox();
// Polls the console input for one key stroke: TRUE when it is Key (an
// upper-case letter) in either case; FALSE for another key, a read error
// or no console input.
BOOLEAN WaitForKeyPress(CHAR16 Key);

// Back to the state of a freshly loaded driver: every flag FALSE.
void ResetOemPromptsState();
