// The firmware's interface status (function 10h), the platform identity
// (function 11h) and the anti-theft state (function 1Ch), kept for the
// driver's lifetime, and their accessors.
#pragma once

#include <stddef.h>

#include "uefi.h"

#pragma pack(push, 1)
// The first 38 bytes of the 10h answer buffer.
struct OLMIC_STATUS {
  UINT8 MinorVersion;  // CL after the SMI
  UINT8 MajorVersion;  // CH
  UINT8 ReturnCode;    // AL: status of the 10h call
  UINT8 Permission;    // AH: 1 when the firmware accepts this tool
  UINT8 Ac;            // AC adapter present when not 0
  UINT8 Dc;            // battery charge in percent; 101 without a battery
  UINT8 Bound;         // lowest battery charge the firmware requires
  UINT32 Help1;        // logged only
  UINT32 Help2;        // logged only
  UINT16 VendorID;
  UINT8 Reserved[16];  // not interpreted
  UINT32 StructSize;   // logged only
  UINT8 SkipCheck;     // logged only
};

struct PLATFORM_IDENTITY {
  UINT8 ModelNameCheckBit;         // 11h AH bit 0
  UINT8 ModelVersionCheckBit;      // AH bit 1
  UINT8 AllowSameVersionBit;       // AH bit 2
  UINT8 VerifyFileChecksumBit;     // AH bit 3
  UINT8 DisableDisplayNameBit;     // AH bit 4
  UINT8 DisableDisplayVersionBit;  // AH bit 5
  UINT8 DisableComparisonBit;      // AH bit 6
  UINT8 EnableExtendedBit;         // AH bit 7
  UINT8 AllowAlpCommandBit;        // ECX bit 0 when AH bit 7 is set, else 0
  CHAR16 ModelName[256];           // the 64 bytes of the answer, rest zero
  CHAR16 ModelVersion[256];        // the 255 bytes of the answer, rest zero
};
#pragma pack(pop)

static_assert(sizeof(OLMIC_STATUS) == 38);
static_assert(offsetof(OLMIC_STATUS, Ac) == 4);
static_assert(offsetof(OLMIC_STATUS, Help1) == 7);
static_assert(offsetof(OLMIC_STATUS, Help2) == 11);
static_assert(offsetof(OLMIC_STATUS, VendorID) == 15);
static_assert(offsetof(OLMIC_STATUS, StructSize) == 33);
static_assert(offsetof(OLMIC_STATUS, SkipCheck) == 37);
static_assert(sizeof(PLATFORM_IDENTITY) == 1033);
static_assert(offsetof(PLATFORM_IDENTITY, AllowAlpCommandBit) == 8);
static_assert(offsetof(PLATFORM_IDENTITY, ModelName) == 9);
static_assert(offsetof(PLATFORM_IDENTITY, ModelVersion) == 521);

// The 19-byte tool information record that 10h sends, and the buffers.
constexpr UINT32 kToolInfoBytes = 19;
constexpr UINT32 kInterfaceStatusBufferBytes = 128;
constexpr UINT32 kIdentityNameBytes = 64;      // model name in the 11h buffer
constexpr UINT32 kIdentityVersionOffset = 64;  // model version in the 11h buffer
constexpr UINT32 kIdentityVersionBytes = 255;
// Oldest interface version the core works with, and the newest that has
// no anti-theft call.
constexpr UINT16 kOldestOlmicVersion = 0x1504;
constexpr UINT16 kLastVersionWithoutAt = 0x1804;

// Module state.
extern OLMIC_STATUS g_sOlmicStatus;
extern UINT16 g_wVendorId;  // kVendorIdDefault until 10h reports one
extern PLATFORM_IDENTITY g_sPlatformIdentity;
extern BOOLEAN g_bAtCheckPassed;

// Function 10h: sends the tool information, keeps the status record, sets
// the switch's VendorID and OLMICVersion and keeps the firmware's command
// filter block (settings/filter_block.h). FALSE when the call fails, the
// firmware refuses this tool or the interface is older than 0x1504.
BOOLEAN FuncOlmic_10h();
// The call itself on a 128-byte buffer (zeroed by the caller, below 4 GiB):
// the tool information at offset 4, the returned EAX stored at offset 0.
BOOLEAN Olmic_10h(UINT8* Buffer);
// Copies of the kept records; NULL is ignored.
void GetInterfaceStatus(OLMIC_STATUS* Status);
void GetPlatformIdentity(PLATFORM_IDENTITY* Identity);
// TRUE when the VendorID of the interface status equals VendorId.
BOOLEAN IsVendorId(UINT16 VendorId);

// Function 11h: builds and keeps the platform identity.
BOOLEAN FuncOlmic_11h();
// The call: *Buffer receives the 319-byte identity buffer (release it with
// FreeSmiBuffer(*Buffer, kIdentityBufferBytes)), *Flags AH and *Extension
// ECX. Each output may be NULL; a buffer nobody takes is released here.
BOOLEAN Olmic_11h(UINT8** Buffer, UINT8* Flags, UINT32* Extension);

// Function 1Ch on interfaces newer than 0x1804: EFI_SUCCESS (update
// allowed), EFI_LOAD_ERROR (call failed), EFI_INVALID_PARAMETER (stolen
// mode), EFI_BAD_BUFFER_SIZE (anti-theft 4.0 protection) or EFI_UNSUPPORTED
// (timer too short).
EFI_STATUS FuncOlmic_1Ch();
BOOLEAN Olmic_1Ch(UINT8* State);
BOOLEAN IsAtCheckPassed();

// Back to the state of a freshly loaded driver.
void ResetInterfaceStatusState();
