// OEM variant Orla: the model and version prompts and the -forceit,
// -forcetype and -nopause options set through named entries.
#pragma once

#include "uefi.h"

void SetForceit_Orla();
void SetForcetype_Orla();
void SetNopause_Orla();
// Status: that of PlatformCmp or VersionCmp (image/version_policy.h). TRUE
// goes on.
BOOLEAN OrlaPlatformDecision(EFI_STATUS Status);
BOOLEAN OrlaVersionDecision(EFI_STATUS Status);
void ShowPlatformMismatchBox();
// TRUE when the key typed is Key (an upper-case letter) in either case.
BOOLEAN WaitForKeyPress(CHAR16 Key);
