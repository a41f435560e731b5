// The firmware's ROM maps: the protection and private maps (function 12h),
// the descriptor region maps of the ROM and of the new image (function
// 17h) with the region records, and the internal BIOS map (function 1Eh) with the NV storage and
// factory copy areas used on platforms with Secure Boot.
#pragma once

#include <stddef.h>

#include "uefi.h"

#pragma pack(push, 1)
struct ROM_PROTECT_ENTRY {
  UINT8 Type;  // ROM map type (RomMapTypeName); FFh ends the list
  UINT32 Address;
  UINT32 Size;
};

struct ROM_PRIVATE_ENTRY {
  UINT32 Address;  // 0x000000FF ends the list
  UINT32 Size;
};

struct REGION_MAP_ENTRY {
  UINT8 Type;     // region type (RegionTypeName); FFh ends the list
  UINT32 Offset;  // in the ROM
  UINT32 Size;
  UINT8 Access;  // not 0: full access
};

struct REGION_RECORD {
  UINT32 Offset;
  UINT32 Size;
  UINT8 Access;
};

struct BIOS_MAP_ENTRY {
  UINT8 Type;  // FFh, or Address and Size both 0, ends the list
  UINT32 Address;
  UINT32 Size;
  UINT32 Attribute;
};

struct BIOS_MAP_ROW {
  UINT8 Type;
  UINT32 Offset;  // Address minus the ROM base
  UINT32 Size;
  UINT32 Address;
  UINT32 EndAddress;  // Address + Size - 1
  UINT32 Attribute;
};
#pragma pack(pop)

static_assert(sizeof(ROM_PROTECT_ENTRY) == 9);
static_assert(sizeof(ROM_PRIVATE_ENTRY) == 8);
static_assert(sizeof(REGION_MAP_ENTRY) == 10);
static_assert(offsetof(REGION_MAP_ENTRY, Access) == 9);
static_assert(sizeof(REGION_RECORD) == 9);
static_assert(sizeof(BIOS_MAP_ENTRY) == 13);
static_assert(sizeof(BIOS_MAP_ROW) == 21);
static_assert(offsetof(BIOS_MAP_ROW, EndAddress) == 13);

// Region types, indexes of the region records.
constexpr UINT8 kRegionDesc = 0;
constexpr UINT8 kRegionBios = 1;
constexpr UINT8 kRegionMe = 2;
constexpr UINT8 kRegionGbe = 3;
constexpr UINT8 kRegionPlatformData = 4;
constexpr UINT32 kRegionTypes = 5;
constexpr UINT32 kRegionRecordsBytes = 6 * sizeof(REGION_RECORD);  // 54

// ROM map types the core acts on.
constexpr UINT8 kRomMapNvStorage = 6;
constexpr UINT8 kRomMapFactoryCopy = 22;

// Limits of the lists: the entry counts the maps allow, cut further to
// what the buffers hold.
constexpr UINT32 kMaxProtectEntries = 254;
constexpr UINT32 kMaxRegionEntries = 5;
constexpr UINT32 kNewRegionMapOffset = 0x100;
constexpr UINT32 kSecureBootMapRows = 128;

// Names of the listings: "Undefined" for types without one.
const CHAR16* RomMapTypeName(UINT8 Type);
const CHAR16* RegionTypeName(UINT8 Type);

// ---- Function 12h.
BOOLEAN FuncOlmic_12h();
// Two zeroed 1 KiB buffers below 4 GiB; the caller owns them and releases
// each with FreeSmiBuffer(Buffer, kProtectMapBufferBytes).
BOOLEAN Olmic_12h(UINT8** Protect, UINT8** Private);
// New pool copies of the kept maps (NULL for an empty map or without
// pool, the count then 0); the caller frees them. Each output may be NULL.
void GetProtectMaps(UINT32* PrivateCount, ROM_PRIVATE_ENTRY** Private, UINT32* ProtectCount,
                    ROM_PROTECT_ENTRY** Protect);
// Entry Index of a kept map; FALSE past its end.
BOOLEAN GetProtectEntry(UINT32 Index, ROM_PROTECT_ENTRY* Entry);
BOOLEAN GetPrivateEntry(UINT32 Index, ROM_PRIVATE_ENTRY* Entry);
void PrintProtectMap();

// ---- Function 17h.
// The first 4 KiB of m_pbyNewBiosImage (smi/image_buffers.h) go to the
// firmware with 17h.
// Reads both maps and keeps them when the firmware gave any (FuncOlmic_17h,
// smi/block_plan.h, then plans the regions). FALSE when the call fails.
// Writes no trace of its own.
BOOLEAN ReadRegionMaps_17h();
// A zeroed 4 KiB map buffer below 4 GiB, owned by the caller, released with
// FreeSmiBuffer(Buffer, kRegionMapBufferBytes).
BOOLEAN Olmic_17h(UINT8** Map);
// The region records of types 0 to 4 from the kept map (current and new);
// nothing while no map is kept. The block plan (smi/block_plan.h) reads
// them through the two accessors: NULL for a type above 4.
void LoadRegionRecords();
const REGION_RECORD* CurrentRegionRecord(UINT8 Type);
const REGION_RECORD* NewRegionRecord(UINT8 Type);
// The current records of types 0 to 4 and a sixth zero record (54 bytes).
void GetCurrentRegionRecords(VOID* Records);
void GetNewRegionRecords(VOID* Records);  // the five new records (45 bytes)
void PrintRegionMap();

// ---- Function 1Eh and Secure Boot.
BOOLEAN FuncOlmic_1Eh(BIOS_MAP_ROW* Rows, INT32 MaxRows);
// A zeroed 4 KiB buffer below 4 GiB, owned by the caller, released with
// FreeSmiBuffer(Buffer, kRegionMapBufferBytes).
BOOLEAN Olmic_1Eh(UINT8** Map);
BOOLEAN GetProtectRegionInfoForSecureBootFeature();
BOOLEAN IsSecureBootSupport(UINT8* MapFailed);
extern BOOLEAN g_bSecureBootSupported;
// The inclusive address ranges of the last "NV Storage" and "Factory copy"
// rows of the internal BIOS map; 0 and 0 until found.
void GetNvStorageRange(UINT32* Start, UINT32* End);
void GetFactoryCopyRange(UINT32* Start, UINT32* End);

// Back to the state of a freshly loaded driver (kept buffers freed).
void ResetRomMapsState();
