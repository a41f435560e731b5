// Flashing by the firmware itself: the secure capsule hand-over (function
// 48h), the OEM secure flash (4Ch, validation then flash), the completion
// action that follows either of them, and the firmware's hooks around
// every flash: the check before the confirmation prompt (19h) and the
// OEM/ODM notice before and after flashing (1Ah). A firmware without the
// hooks (EFh) never blocks a flash. Nothing here lives on between calls.
#pragma once

#include "uefi.h"

// Phases and results of the 1Ah notice.
constexpr UINT8 kFlashPhaseBefore = 1;
constexpr UINT8 kFlashPhaseAfter = 2;
constexpr UINT8 kFlashResultNone = 0;  // before flashing
constexpr UINT8 kFlashResultSuccess = 1;
constexpr UINT8 kFlashResultFailure = 2;

// Follow-up action codes the firmware answers after a capsule or OEM
// secure flash.
constexpr UINT8 kSecureActionS3 = 0;
constexpr UINT8 kSecureActionReboot = 1;
constexpr UINT8 kSecureActionShutdown = 2;
constexpr UINT8 kSecureActionDoNothing = 3;

// Hands Image to the firmware as a capsule (48h). *Action (when given) is
// the firmware's follow-up action code, also on failure. FALSE when the
// call could not be made, when the firmware refused the image, and (with a
// console line) when the image needs more descriptors than a page holds.
BOOLEAN SMI_SecureCapsuleFlash(UINT8* Image, UINT32 ImageSize, UINT8* Action);
// Sends the completion (16h) for a follow-up action code: the switch's
// OverrideS3, OverrideReboot, OverrideShutdown and OverrideDoNothing, in
// that order, replace the firmware's code; S3, reboot and unknown codes
// reboot, shutdown shuts down, do nothing sends no action.
void SecureFlashShutDown(UINT8 Action);
// Validates Image with the firmware (4Ch), then has it flashed and sends
// the completion. FALSE on any failure, with its console line; *Continue
// (when given) is TRUE only after a failed validation that the firmware
// lets the caller follow with a flash of its own.
BOOLEAN RunOemSecureFlash(UINT8* Image, UINT32 ImageSize, BOOLEAN* Continue);

// Hands the firmware a 100-byte request (0, FFh, zeros) in a page below
// 16 MiB, up to SMIErrorRetryCount times (none for a count of 0). TRUE when
// an attempt succeeds or the last one answers EFh.
BOOLEAN SMI_FlashBeforeConfirm();
// One 1Ah call with Phase and Result; TRUE when the firmware answers 00h
// or EFh.
BOOLEAN SMI_OemOdmCustom2(UINT8 Phase, UINT8 Result);
