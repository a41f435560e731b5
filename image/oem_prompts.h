// OEM variant Orla: the model and version prompts and the -forceit,
// -forcetype and -nopause options set through named entries.
#pragma once

#include "uefi.h"

// -forceit: sets the flag that makes the power check pass without a look
// at AC or battery. Set once, never cleared.
void SetForceit_Orla();
BOOLEAN IsForceit_Orla();
void SetForcetype_Orla();
void SetNopause_Orla();
// Status: that of PlatformCmp or VersionCmp (image/version_policy.h). TRUE
// goes on.
BOOLEAN OrlaPlatformDecision(EFI_STATUS Status);
BOOLEAN OrlaVersionDecision(EFI_STATUS Status);
void ShowPlatformMismatchBox();
// TRUE when the key typed is Key (an upper-case letter) in either case.
BOOLEAN WaitForKeyPress(CHAR16 Key);

// Back to the state of a freshly loaded driver: every flag FALSE.
void ResetOemPromptsState();
