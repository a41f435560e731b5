// Initialisation: the image buffers (smi/image_buffers.h) and the
// firmware identification of "DriverInit", the preparation of the
// firmware interface for one update, the checks that classify image and
// platform as secure or normal, and the read of the current ROM.
#pragma once

#include <stddef.h>

#include "settings/platform_policy.h"
#include "smi/image_buffers.h"
#include "smi/interface_status.h"
#include "uefi.h"

constexpr UINTN kModelTextChars = 256;
constexpr UINTN kDriverVersionTextChars = 15;  // behind the marker; a NUL follows

// A model name and its BIOS version, the version 512 bytes after the name:
// the layout in which the common-flash check reads both.
struct MODEL_TEXT {
  CHAR16 Name[kModelTextChars];
  CHAR16 Version[kModelTextChars];
};
static_assert(offsetof(MODEL_TEXT, Version) == 512);

// Module state.
extern BOOLEAN m_bSmiInitialized;  // InitialSmi's sequence has succeeded once
// m_bSecureImage (an inspected image carried the secure-image marker)
// lives with the image buffers, where the ROM file checks read it.
extern BOOLEAN m_bSecurePlatform;     // the firmware accepts the capsule call (48h)
extern BOOLEAN m_bDriverMarkerFound;  // the last inspected image carried the driver marker
// The text behind that marker: at most 15 characters and a NUL; empty when
// the last inspected image had no marker.
extern CHAR8 m_szDriverVersion[kDriverVersionTextChars + 1];
// The running BIOS's model name and version (platform identity, by
// Initialize) and those of the new image (protocol slot 2).
extern MODEL_TEXT m_sCurrentModel;
extern MODEL_TEXT m_sNewModel;
// The last Initialize ran its whole sequence: the firmware was found, it
// accepts this tool and the anti-theft state allows an update.
extern BOOLEAN m_bDriverInitialized;

// Named entry "DriverInit" (without the tag refresh of the core's
// containers, which the core's entry adds): allocates the missing image
// buffers, finds the SMI interface, reads the interface status, the
// platform identity, the ROM maps and the anti-theft state, and maps the
// settings and the firmware policy into the switch. EFI_SUCCESS; the
// allocation status when a buffer cannot be had; EFI_UNSUPPORTED for
// every firmware failure (both buffers are then freed). The anti-theft
// refusals print their message first.
EFI_STATUS Initialize();

// Prepares the firmware interface for one update: the common-flash check
// (when CommonFlashCheck and the settings have a [CommonFlash] section),
// the refusal of a secure image on a platform without capsule flashing
// (when the settings ask for it), the Secure Boot NV-storage check, the
// ROM maps and the flash block table. Runs once per load; later calls
// return TRUE at once. FALSE without a successful Initialize.
BOOLEAN InitialSmi(BOOLEAN CommonFlashCheck);

// The settings' refusal of a secure image on a platform without capsule
// flashing (DisableSecureCapsuleFlash): when it applies to the image and
// platform classified so far, prints "MessageStringA01", traces the reason
// and returns TRUE. Sends nothing to the firmware.
BOOLEAN RefuseSecureImageOnNormalPlatform();

// Takes the driver-version text from the ImageSize bytes at Image (never
// reading past them) and sets m_bSecureImage when the image carries the
// secure-image marker; a secure image turns the EC update switches off.
// TRUE when the image is secure.
BOOLEAN IsSecureImageCheck(UINT8* Image, UINT32 ImageSize);
// Asks the firmware with an empty capsule (48h) whether it flashes signed
// images itself; TRUE (and m_bSecurePlatform) unless the call cannot be
// made or the firmware answers EFh.
BOOLEAN IsSecurePlatformCheck();
BOOLEAN IsSecureImageOnSecurePlatform();
BOOLEAN IsSecureImage();
BOOLEAN IsSecurePlatform();

// Buffer NULL: *Size receives the ROM size; otherwise the ROM is read into
// Buffer (*Size bytes, at least the ROM size). Both end the firmware's
// update (16h with abort). EFI_UNSUPPORTED when the interface cannot be
// prepared, EFI_INVALID_PARAMETER without Size, else the read's status.
EFI_STATUS GetOnboardBiosImage(UINT8* Buffer, UINT32* Size);

// Frees m_pbyNewBiosImage and m_pbyEcImage when set and sets both to NULL;
// safe at any time, also twice and before Initialize.
void FreeResource();

// The firmware's flash policy from the platform identity record: the
// checks it asks for, what it lets the tool display and the ALP command.
void BuildPlatformPolicy(const PLATFORM_IDENTITY* Identity, PLATFORM_POLICY* Policy);

// Back to the state of a freshly loaded driver (flags clear, texts empty).
// The image buffers have their own reset.
void ResetInitializeState();
