// The AC and battery check that guards a flash (protocol slot 28), with
// its OEM variants chosen by the platform's VendorID. It reads the switch
// (CheckAC, CheckDC), the settings ([AC_Adapter] BatteryBound), the
// firmware's interface status (Ac, Dc, Bound) and the Orla variant's
// forceit flag (image/oem_prompts.h); its boxes are printed with the
// console helpers of console/message_box.h. It keeps no state of its own.
#pragma once

#include "uefi.h"

// Charge the firmware reports when no battery is present.
constexpr UINT8 kNoBatteryCharge = 101;

// TRUE when flashing may go on. On a refusal the variant's box is on the
// console.
BOOLEAN CheckPwrStatus();
// EFI_SUCCESS (power acceptable or not required), EFI_LOAD_ERROR (AC
// required and absent), EFI_INVALID_PARAMETER (battery required and
// absent) or EFI_BAD_BUFFER_SIZE (battery required and below the bound; a
// charge equal to the bound passes). The AC test comes first.
EFI_STATUS GetPowerStatus();
// The battery bound in percent: [AC_Adapter] BatteryBound, or the
// firmware's Bound when the setting is 255 (not set) or above.
UINT8 GetBatteryBound();
