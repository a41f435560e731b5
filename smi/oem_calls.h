// The OEM extension calls: the pre-flash hand-over of the new image (1Bh),
// the extra-data and PFAT blocks (41h, 42h), the common-flash decision
// (44h), the conditional-datum check (45h), the secure capsule hand-over
// (48h), the factory copy restore (49h) and the OEM secure flash (4Ch).
#pragma once

#include <stddef.h>

#include "smi/flash_part.h"
#include "smi/smi_transport.h"
#include "uefi.h"

#pragma pack(push, 1)
// Built before the 44h call from the interface status and the model texts.
struct COMMON_FLASH_INFO {
  UINT8 AcPresent;       // interface status Ac is 1
  UINT8 BatteryPresent;  // Dc is not 101
  UINT8 BatteryLevel;    // Dc when a battery is present, else 0
  CHAR8 CurrentVersion[100];
  CHAR8 NewVersion[100];
  CHAR8 CurrentModel[300];
  CHAR8 NewModel[300];
};

struct COMMON_FLASH_RESULT {
  UINT8 Allowed;  // the firmware's Status is 1
  UINT16 MessageNumber;
  UINT16 Action;
};

// The 4Ch request: the image and what the firmware answered.
struct OEM_SECURE_FLASH_REQUEST {
  UINT32 ImageSize;
  UINT8 Status;  // AL
  UINT8 Action;  // CL
  UINT64 ImageAddress;
  UINT8 SignatureValid;  // AH bit 0
  UINT8 ContinueOnFail;  // AH bit 1
  UINT8 FlashDone;       // AH bit 2
};

// The 48h request: the image and what the firmware answered.
struct CAPSULE_FLASH_REQUEST {
  UINT32 ImageSize;
  UINT8 Status;  // AL
  UINT8 Action;  // CL: the follow-up action code
  UINT64 ImageAddress;
};

struct OEM_SECURE_FLASH_RESULT {
  UINT8 Action;
  UINT8 SignatureValid;
  UINT8 ContinueOnFail;
  UINT8 FlashDone;
};
#pragma pack(pop)

static_assert(sizeof(COMMON_FLASH_INFO) == 803);
static_assert(offsetof(COMMON_FLASH_INFO, CurrentVersion) == 3);
static_assert(offsetof(COMMON_FLASH_INFO, NewVersion) == 103);
static_assert(offsetof(COMMON_FLASH_INFO, CurrentModel) == 203);
static_assert(offsetof(COMMON_FLASH_INFO, NewModel) == 503);
static_assert(sizeof(COMMON_FLASH_RESULT) == 5);
static_assert(sizeof(OEM_SECURE_FLASH_REQUEST) == 17);
static_assert(offsetof(OEM_SECURE_FLASH_REQUEST, ImageAddress) == 6);
static_assert(offsetof(OEM_SECURE_FLASH_REQUEST, SignatureValid) == 14);
static_assert(offsetof(OEM_SECURE_FLASH_REQUEST, FlashDone) == 16);
static_assert(sizeof(CAPSULE_FLASH_REQUEST) == 14);
static_assert(offsetof(CAPSULE_FLASH_REQUEST, Status) == 4);
static_assert(offsetof(CAPSULE_FLASH_REQUEST, Action) == 5);
static_assert(offsetof(CAPSULE_FLASH_REQUEST, ImageAddress) == 6);
static_assert(sizeof(OEM_SECURE_FLASH_RESULT) == 4);

constexpr UINT32 kPreFlashUnitBytes = 4096;         // 1Bh
constexpr UINT32 kExtraDataRequestBytes = 14;       // 41h; the block is kExtraDataBlockBytes
constexpr UINT32 kCommonFlashItemBytes = 0x400;     // 44h item list; switch data follows
constexpr UINT32 kConditionDataMax = 112;           // 45h, in a record of kConditionRecordBytes
constexpr UINT32 kSecureFlashPieceBytes = 0x80000;  // 48h and 4Ch descriptor pieces
constexpr UINT32 kMaxImageDescriptors = 255;        // one page of descriptors
constexpr UINT64 kRequestPageMaxAddress = 0x00FFFFFF;

// ---- Request pages (19h, 44h, 48h, 4Ch) and descriptor lists (48h, 4Ch).
enum REQUEST_PAGE_RESULT { RequestPageOk, RequestPageAllocateFailed, RequestPageAtZero };
// A zeroed page below 16 MiB in *Page (NULL on failure). A page at address
// 0 is given back: the firmware cannot tell it from no buffer.
REQUEST_PAGE_RESULT AllocateRequestPage(UINT8** Page);
void FreeRequestPage(UINT8* Page);  // NULL is ignored
// Descriptors of 512 KiB pieces an image of ImageSize bytes needs (the
// last piece holds the remainder); more than kMaxImageDescriptors do not
// fit a page.
UINT32 SecureFlashDescriptorCount(UINT32 ImageSize);

// ---- 1Bh.
BOOLEAN Olmic_1Bh(UINT8* Buffer, UINT32 Size, UINT32 Address, UINT8* Status);
// Hands the EC units (EcSize / 4096, when the EC is flashed with the BIOS)
// and the BIOS units (RomSize / 4096, unit j to the address of row j) to
// the firmware. FALSE when an EC-only update is set, or a unit fails with
// anything but 28h.
BOOLEAN FuncOlmic_1Bh(UINT32 RomSize, UINT32 EcSize, FLASH_BLOCK* Table, UINT8* Image,
                      UINT8* EcImage);

// ---- 41h and 42h.
BOOLEAN Olmic_41h(UINT8 Type, UINT8 Parameter, UINT32 DataSize, UINT8* Status, UINT8* Block);
BOOLEAN FuncOlmic_41h(UINT8 Type, UINT8 Parameter, UINT32 DataSize, UINT8* Block);
BOOLEAN IsPfatSupported();
BOOLEAN Olmic_42h(UINT8 Flag, UINT8* Packet, UINT32 PacketSize, UINT8 Index);
BOOLEAN FuncOlmic_42h(UINT8 Flag, UINT8* Packet, UINT32 PacketSize, UINT8 Index);

// ---- 44h.
extern COMMON_FLASH_RESULT m_sCommonFlashResult;
extern BOOLEAN m_bCommonFlashChecked;
BOOLEAN SMI_FlashByBiosCheck(COMMON_FLASH_INFO* Info, UINT8* Data, UINT32 DataLength,
                             COMMON_FLASH_RESULT* Result);
// Current and New each point at a model name of 256 characters followed by
// its version (512 bytes later). TRUE when the flash may run.
BOOLEAN CommonFlashFeatureCheck(CHAR16* Current, CHAR16* New);

// ---- 45h and 49h.
BOOLEAN SMI_CheckCondData(UINT8 DataType, UINT8 DataFormat, UINT16 DataLength, UINT8* Data,
                          UINT8* Result);
BOOLEAN SMI_FactoryCopyRestore();

// ---- 48h.
// The image of the request in 512 KiB pieces on a page below 16 MiB, one
// attempt; the firmware's status and action into the request. FALSE when
// the call could not be made (no page, an image needing more than one page
// of descriptors, no SMI raised); the firmware's verdict is in *Request.
BOOLEAN FuncSecureCapsuleFlash(CAPSULE_FLASH_REQUEST* Request);

// ---- 4Ch.
extern BOOLEAN m_bOemSecureFlashMode;  // set by IsOemSecurePlatformCheck
BOOLEAN FuncOemSecureFlash(OEM_SECURE_FLASH_REQUEST* Request, UINT8 Mode);
BOOLEAN FuncOemSecureFlashNoErrorOutput(OEM_SECURE_FLASH_REQUEST* Request);
BOOLEAN SMI_OemSecureFlash(UINT8* Image, UINT32 ImageSize, BOOLEAN Validate,
                           OEM_SECURE_FLASH_RESULT* Result);
BOOLEAN IsOemSecurePlatformCheck();

// Back to the state of a freshly loaded driver.
void ResetOemCallsState();
