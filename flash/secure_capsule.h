// The firmware's hooks around a flash: the check before the confirmation
// prompt (function 19h) and the OEM/ODM notice before and after flashing
// (function 1Ah). A firmware without them (EFh) never blocks a flash.
#pragma once

#include "uefi.h"

// Phases and results of the 1Ah notice.
constexpr UINT8 kFlashPhaseBefore = 1;
constexpr UINT8 kFlashPhaseAfter = 2;
constexpr UINT8 kFlashResultNone = 0;  // before flashing
constexpr UINT8 kFlashResultSuccess = 1;
constexpr UINT8 kFlashResultFailure = 2;

// Hands the firmware a 100-byte request (0, FFh, zeros) in a page below
// 16 MiB, up to SMIErrorRetryCount times (none for a count of 0). TRUE when
// an attempt succeeds or the last one answers EFh.
BOOLEAN SMI_FlashBeforeConfirm();
// One 1Ah call with Phase and Result; TRUE when the firmware answers 00h
// or EFh.
BOOLEAN SMI_OemOdmCustom2(UINT8 Phase, UINT8 Result);
