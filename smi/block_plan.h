// The plan of a normal flash: the reserved flags of the flash block table
// (smi/flash_part.h), and the two firmware reads that end in planning it.
// Function 13h applies the protection maps after it rebuilds the table;
// function 17h and the region flashes narrow the plan to the descriptor
// regions the switches select (smi/rom_maps.h).
#pragma once

#include "uefi.h"

// Reads the part and rebuilds the table (all rows writable, then the
// protection maps applied). FALSE when the call fails or the map names more
// than 4096 blocks; the table then keeps its previous content.
BOOLEAN FuncOlmic_13h();
// Reads the region maps (17h) and plans the regions the switches select
// (SetReservedTbl_17h): TRUE when the plan is usable (1).
BOOLEAN FuncOlmic_17h();

// Applies the private and protection maps, the NV storage and factory copy
// ranges and the force-flash switches to the reserved flags.
void SetReservedTbl_13h();
// Every row whose Address lies in [Start, End] gets Reserved.
void MarkBlocks(UINT32 Start, UINT32 End, UINT8 Reserved);
// The same for the Size bytes from Address: nothing for Size 0, and a
// range running past 4 GiB ends there.
void MarkRange(UINT32 Address, UINT32 Size, UINT8 Reserved);

// Takes the region records from the kept 17h map, then: 1 usable, 0 a
// region without full access, -1 the region layout differs, -4 a region
// not found.
INT64 SetReservedTbl_17h();
// Only the selected regions' blocks stay writable (region flashing of a
// whole image).
void ReplanFlashTableForRegions();
// Everything reserved but the blocks of the selected regions (the image of
// one region alone).
void SetAloneFlashTableForRegionsMap();
