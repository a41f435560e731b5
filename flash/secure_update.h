// The secure update flow of the launcher (protocol slot 5): checks off,
// firmware interface prepared, the handed image checked and fitted, block
// writes with compare and verify, then the EC.
//
// The flow keeps its own copy of the handed image in m_pbyLoadImage
// (smi/image_buffers.h), allocated by the first call and reused by later
// ones: an image larger than that first allocation is refused, never
// copied past it. An EC image goes to m_pbyEcImage, which holds
// kEcImageBufferSize bytes; a larger EC image is refused before anything
// is sent to the firmware.
#pragma once

#include "uefi.h"

// Results of FlashROM_S.
constexpr INT32 kFlashRomFlashed = 1;
// The firmware refused the pre-confirmation hook: nothing was flashed, and
// the flow goes on as after a flash.
constexpr INT32 kFlashRomNotConfirmed = 5000;
constexpr INT32 kFlashRomFailed = -1;

// Waits of the flow, in microseconds (boot-services Stall).
constexpr UINTN kAfterFlashWait = 2000000;
constexpr UINTN kBeforeFinalActionWait = 50;
constexpr UINTN kAfterEcWait = 1000000;

BOOLEAN RunSecureUpdate(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize);
// The interactive and policy checks off, for this and every later update
// of the load: a later non-forced InitialFunctionalSwitch keeps them.
void DisableAllCheck();
BOOLEAN LoadImage_S(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize);
// Fits the copy to the ROM (a region image into its region, or a whole
// image) in m_pbyNewBiosImage and runs the model and version checks.
BOOLEAN GetNewBiosImage_S(UINT32 ImageSize);
// The same; *HoldsBios is cleared when a region image other than the BIOS
// was placed, so that the new image holds no BVDT to identify.
BOOLEAN GetNewBiosImage(UINT32 ImageSize, BOOLEAN* HoldsBios);
// kFlashRomFlashed, kFlashRomNotConfirmed or kFlashRomFailed. Every
// failure after the firmware was told that flashing starts tells it that
// flashing ended in failure.
INT32 FlashROM_S();
// The EC flash, when the core carries an EC image and one was loaded.
BOOLEAN FunctionsAfterFlash_S();

// Whether the core carries an EC image (its EC container holds data). The
// container lies above this layer; the core's entry point installs the
// query. Without one the core counts as carrying none.
typedef BOOLEAN(EFIAPI* CARRIED_EC_IMAGE_QUERY)();
void SetCarriedEcImageQuery(CARRIED_EC_IMAGE_QUERY Query);

// Back to the state of a freshly loaded driver: the copy freed, no query.
void ResetSecureUpdateState();
