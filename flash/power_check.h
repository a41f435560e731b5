// The AC and battery check that guards a flash (protocol slot 28), with
// its OEM variants. It reads the switch and the settings, the firmware's
// interface status and the Orla variant's forceit flag
// (image/oem_prompts.h), so it sits above them; its boxes are printed with
// the console helpers of console/message_box.h.
#pragma once

#include "uefi.h"

// TRUE when flashing may go on.
BOOLEAN CheckPwrStatus();
// EFI_SUCCESS, EFI_LOAD_ERROR (no AC), EFI_INVALID_PARAMETER (no battery)
// or EFI_BAD_BUFFER_SIZE (battery below the bound).
EFI_STATUS GetPowerStatus();
// The battery bound in percent.
UINT8 GetBatteryBound();
