// The firmware's command filter block: the bitmap of permitted command-line
// features that the interface-status call may return. The firmware-
// interface code hands its answer buffer to KeepFilterBlock; the command
// line check, the usage screen and the settings loader ask GetFilterTable
// for a copy.
//
// Block layout: the 8 ASCII bytes of the signature ('$' "CMDFILT"), a
// UINT32 total length that counts these 12 header bytes, then the table.
#pragma once

#include <stddef.h>

#include "uefi.h"

constexpr UINT32 kFilterBlockHeaderSize = 12;

#pragma pack(push, 1)
struct FILTER_BLOCK_HEADER {
  CHAR8 Signature[8];
  UINT32 Length;  // kept block: header and table; GetFilterTable's copy: table only
};
#pragma pack(pop)

static_assert(sizeof(FILTER_BLOCK_HEADER) == kFilterBlockHeaderSize);
static_assert(offsetof(FILTER_BLOCK_HEADER, Length) == 8);

// The kept block (header included) in pool memory owned by the core, NULL
// when the firmware supplied none.
extern UINT8* g_pbyFilterBlock;

// Searches the Size bytes at Buffer for the first filter block signature
// and keeps a pool copy of that block, replacing (and freeing) an earlier
// one. A block whose total length is below 12 or runs past the end of the
// buffer is ignored, as is a buffer without the signature; the earlier
// block then stays. TRUE when a block was kept; the table is logged then.
BOOLEAN KeepFilterBlock(const UINT8* Buffer, UINT32 Size);

// A new pool copy of the kept block whose length field counts the table
// bytes only; the caller frees it. *Copy is left untouched when no block is
// kept or no pool is available.
void GetFilterTable(UINT8** Copy);

// The table length stored in a copy from GetFilterTable (its table starts
// kFilterBlockHeaderSize bytes after Copy); 0 for NULL.
UINT32 FilterTableLength(const UINT8* Copy);

// Frees the kept block: the state of a freshly loaded driver, for the
// driver's Unload and for tests.
void ResetFilterBlockState();
