// The flash part (function 13h): its size, its erase blocks and the flash
// block table built from them, the plan of every normal flash. The table's
// reserved flags are the block plan's (smi/block_plan.h).
#pragma once

#include <stddef.h>

#include "uefi.h"

#pragma pack(push, 1)
struct FLASH_PART_INFO {
  UINT8 SizeIndex;     // ROM size code (SizeIndexToSize); FFh: SizeSpecified
  CHAR8 Vendor[31];    // logged only as "(31-bytes)"
  CHAR8 PartType[32];  // logged only as "(32-bytes)"
  UINT32 DeviceId;
  UINT32 SizeSpecified;  // ROM size in bytes when SizeIndex is FFh
};

struct BLOCK_MAP_ENTRY {
  UINT16 BlockSizeUnits;  // block size in units of 256 bytes; 0 or FFFFh ends the map
  UINT16 BlockCount;
};

struct FLASH_BLOCK {
  UINT32 Address;  // physical address of the block
  UINT32 Size;     // bytes
  UINT8 Reserved;  // 1: not to be written
};
#pragma pack(pop)

static_assert(sizeof(FLASH_PART_INFO) == 72);
static_assert(offsetof(FLASH_PART_INFO, DeviceId) == 64);
static_assert(offsetof(FLASH_PART_INFO, SizeSpecified) == 68);
static_assert(sizeof(BLOCK_MAP_ENTRY) == 4);
static_assert(sizeof(FLASH_BLOCK) == 9);
static_assert(offsetof(FLASH_BLOCK, Reserved) == 8);

// Capacity of the table, and of the 13h buffer: the part information at
// offset 0, the block map at offset 0x200 (at most 128 entries fit there,
// fewer than the 255 the map may name; the walk never reads past it).
constexpr UINT32 kMaxFlashBlocks = 4096;
constexpr UINT32 kMaxBlocksPerMapEntry = 0x1000;
constexpr UINT32 kFlashPartBufferBytes = 0x400;
constexpr UINT32 kBlockMapOffset = 0x200;
constexpr UINT32 kMaxBlockMapEntries = 255;

extern FLASH_BLOCK g_FlashBlockTable[kMaxFlashBlocks];

// Reads the part and rebuilds the table, all rows writable (FuncOlmic_13h,
// smi/block_plan.h, then applies the protection maps). FALSE, with the
// trace reason in *Failure, when the call fails or the map names more
// than 4096 blocks; the table then keeps its previous content. Writes no
// trace of its own.
BOOLEAN ReadFlashPart_13h(const CHAR16** Failure);
// The call on a zeroed buffer below 4 GiB: *PartInfo at its start,
// *BlockMap at offset 0x200. The caller owns the buffer (*PartInfo) and
// releases it with FreeSmiBuffer(*PartInfo, kFlashPartBufferBytes).
BOOLEAN Olmic_13h(FLASH_PART_INFO** PartInfo, BLOCK_MAP_ENTRY** BlockMap);

UINT32 GetRomSize();
UINT32 GetBlockCount();
UINT32 GetRomBase();
// A pool copy of the whole 4096-row table that the caller frees; NULL
// without pool.
FLASH_BLOCK* CopyBlockTable();
// The debug-log picture of Count rows of Table (16 rows a line).
void DumpBlockTable(const FLASH_BLOCK* Table, UINT32 Count);

// Size code i (0 to 8) stands for 0x10000 << i bytes; every other code for 0.
UINT32 SizeIndexToSize(UINT8 Index);
// The code of Size, or FFh.
UINT8 SizeToSizeIndex(UINT32 Size);

// TRUE when walking the first Count rows of Table from offset 0 while the
// offset is below RomSize ends exactly at RomSize (no row of size 0, no row
// running past the ROM, no rows missing): the walks of the ROM rely on it
// before they touch a buffer of RomSize bytes.
BOOLEAN BlockTableCoversRom(const FLASH_BLOCK* Table, UINT32 Count, UINT32 RomSize);

// Back to the state of a freshly loaded driver (the kept 13h buffer freed).
void ResetFlashPartState();
