// The plan of a normal flash: which rows of the flash block table are
// reserved (never written), from the firmware's protection maps, the
// descriptor regions and the switches.
#include "smi/block_plan.h"

#include "console/log.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"
#include "smi/flash_part.h"
#include "smi/rom_maps.h"

namespace {

// Both fields must be 0: a region that starts at offset 0 but has a size counts as present.
BOOLEAN RecordAbsent(const REGION_RECORD& r) {
  return r.Offset == 0 && r.Size == 0 ? TRUE : FALSE;
}

// The region's blocks, current records: [ROM base + Offset, + Size - 1].
void MarkRegion(UINT8 Type, UINT8 Reserved) {
  const REGION_RECORD& r = *CurrentRegionRecord(Type);
  const UINT64 start = static_cast<UINT64>(GetRomBase()) + r.Offset;
  // The sum is kept in 64 bits so that this test can see it pass 4 GiB. With a base of FF800000h
  // and an offset of 800000h, the cast below would give address 0 and mark the wrong rows.
  if (r.Size == 0 || start > 0xFFFFFFFFull) return;
  MarkRange(static_cast<UINT32>(start), r.Size, Reserved);
}

// Every block whose start lies outside the BIOS region gets reserved.
void ReserveOutsideBios() {
  const REGION_RECORD& r = *CurrentRegionRecord(kRegionBios);
  const UINT64 start = static_cast<UINT64>(GetRomBase()) + r.Offset;
  // For a region that ends at the top of the ROM this is 100000000h; in 32 bits it would be 0 and
  // every row would be reserved.
  const UINT64 end = start + r.Size;  // exclusive
  const UINT32 count = GetBlockCount();
  for (UINT32 i = 0; i < count && i < kMaxFlashBlocks; ++i) {
    const UINT64 a = g_FlashBlockTable[i].Address;
    // Flags are only set here, never cleared, so rows inside the region keep what the protection
    // maps gave them. A BIOS region of size 0 reserves the whole table.
    if (r.Size == 0 || a < start || a >= end) g_FlashBlockTable[i].Reserved = 1;
  }
}

// Gives the raw switch value, which callers compare with 0; an unknown type gives 0 and counts as
// not selected.
UINT8 SwitchFieldOf(UINT8 Type) {
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  switch (Type) {
    case kRegionDesc:
      return sw.DESC;
    case kRegionBios:
      return sw.Bios;
    case kRegionMe:
      return sw.ME;
    case kRegionGbe:
      return sw.GbE;
    case kRegionPlatformData:
      return sw.PlatformData;
  }
  return 0;
}

}  // namespace

// Rows are matched by their start address alone, with both ends inclusive. The flag is
// overwritten, not merged, so the last call that covers a row decides its state and the order of
// calls matters.
void MarkBlocks(UINT32 Start, UINT32 End, UINT8 Reserved) {
  const UINT32 count = GetBlockCount();
  for (UINT32 i = 0; i < count && i < kMaxFlashBlocks; ++i) {
    const UINT32 a = g_FlashBlockTable[i].Address;
    if (a >= Start && a <= End) g_FlashBlockTable[i].Reserved = Reserved;
  }
}

void MarkRange(UINT32 Address, UINT32 Size, UINT8 Reserved) {
  // Without this exit, Size 0 at Address 0 would wrap the end below to the highest 64-bit value,
  // be cut to FFFFFFFFh and mark every row.
  if (Size == 0) return;
  // FFFFF000h with Size 1000h ends at FFFFFFFFh and fits; with Size 2000h the end is 100000FFFh
  // and is cut to FFFFFFFFh.
  const UINT64 end = static_cast<UINT64>(Address) + Size - 1;
  MarkBlocks(Address, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(end), Reserved);
}

// Expects a freshly built table with all flags 0. The steps run from general to specific, and a
// later one wins where ranges overlap: private map, protection map, NV storage, factory copy.
void SetReservedTbl_13h() {
  TraceEnter(WSTR("SetReservedTbl_13h"));
  // The kept maps are read in place: a copy that could not be allocated
  // would leave protected areas writable.
  ROM_PRIVATE_ENTRY privateEntry;
  for (UINT32 i = 0; GetPrivateEntry(i, &privateEntry); ++i) {
    MarkRange(privateEntry.Address, privateEntry.Size, 1);
  }
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  LogMessage(4, WSTR(" bFlashAll - %d\n bType - %d\n"), sw.ForceFlashAll, sw.ForceFlashType[0]);
  ROM_PROTECT_ENTRY protect;
  for (UINT32 i = 0; GetProtectEntry(i, &protect); ++i) {
    // A forced type is skipped, not cleared, so a row that the private map has reserved stays
    // reserved. The private entries above have no such switch.
    if (sw.ForceFlashAll == 1 || sw.ForceFlashType[protect.Type] == 1) continue;
    MarkRange(protect.Address, protect.Size, 1);
  }
  UINT32 start = 0;
  UINT32 end = 0;
  GetNvStorageRange(&start, &end);
  // An update of NV storage clears even rows the maps have just reserved. With neither the switch
  // nor Secure Boot, the range keeps the flags the maps gave it.
  if (sw.UpdateNvStorage == 1) {
    MarkBlocks(start, end, 0);
  } else if (g_bSecureBootSupported) {
    LogMessage(4, WSTR("protect NV storage (Secure Boot supports.) \n"));
    MarkBlocks(start, end, 1);
  }
  if (sw.UpdateFactoryCopy == 1) {
    GetFactoryCopyRange(&start, &end);
    MarkBlocks(start, end, 0);
  }
  TraceLeave(WSTR("SetReservedTbl_13h"));
}

INT64 SetReservedTbl_17h() {
  TraceEnter(WSTR("SetReservedTbl_17h"));
  // Must come first: the replanning and the checks below both read the current region records.
  LoadRegionRecords();

  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  // One switch equal to 1 is enough to replan and return 1, without comparing the current regions
  // with the new image's. The checks further down therefore run only when no switch is 1.
  if (sw.Bios == 1 || sw.GbE == 1 || sw.ME == 1 || sw.PlatformData == 1 || sw.DESC == 1) {
    ReplanFlashTableForRegions();
    LogMessage(4, WSTR("update Region. (skip)\r\n"));
    TraceLeave(WSTR("FuncOlmic_17h"));
    return 1;
  }
  const INI_SETTINGS& ini = g_sIniSettings;
  if (ini.byRegionBios == 1 || ini.byRegionGbE == 1 || ini.byRegionMe == 1 ||
      ini.byRegionDesc == 1 || ini.byRegionPlatformData == 1) {
    LogMessage(4, WSTR("[region] enabled. (skip)\r\n"));
    TraceLeave(WSTR("FuncOlmic_17h"));
    return 1;
  }

  struct REGION_CHECK {
    UINT8 Type;
    const CHAR16* CurrentMissing;
    const CHAR16* NewMissing;
  };
  const REGION_CHECK checks[] = {
      {kRegionBios, WSTR("FuncOlmic_17h(): Current BIOS region not found. \n"),
       WSTR("FuncOlmic_17h(): New BIOS region not found. \n")},
      {kRegionMe, WSTR("FuncOlmic_17h(): Current ME region not found. \n"),
       WSTR("FuncOlmic_17h(): New ME region not found. \n")},
      {kRegionGbe, WSTR("FuncOlmic_17h(): Current GbE region not found. \n"),
       WSTR("FuncOlmic_17h(): New GbE region not found. \n")},
      {kRegionDesc, WSTR("FuncOlmic_17h(): Current DESC region not found. \n"),
       WSTR("FuncOlmic_17h(): New DESC region not found. \n")},
      {kRegionPlatformData, WSTR("FuncOlmic_17h(): Current Platform Data region not found. \n"),
       WSTR("FuncOlmic_17h(): New Platform Data region not found. \n")},
  };
  // The first region that fails ends the function, so the order of the table decides which result
  // the caller sees.
  for (const REGION_CHECK& check : checks) {
    if (SwitchFieldOf(check.Type) == 0) continue;
    const REGION_RECORD& current = *CurrentRegionRecord(check.Type);
    const REGION_RECORD& next = *NewRegionRecord(check.Type);
    // Presence is tested before layout because two absent records would compare as equal.
    if (RecordAbsent(current)) {
      LogMessage(4, check.CurrentMissing);
      TraceLeave(WSTR("SetReservedTbl_17h (Region not found)"));
      return -4;
    }
    if (RecordAbsent(next)) {
      LogMessage(4, check.NewMissing);
      TraceLeave(WSTR("SetReservedTbl_17h (Region not found)"));
      return -4;
    }
    if (current.Offset != next.Offset || current.Size != next.Size) {
      TraceLeave(WSTR("SetReservedTbl_17h (Region layout differs)"));
      return -1;
    }
    // Only the current record's access decides the result; a new BIOS region without access is
    // logged and the loop goes on.
    if (current.Access == 0) {
      TraceLeave(WSTR("SetReservedTbl_17h (No full access)"));
      return 0;
    }
    if (check.Type == kRegionBios && next.Access == 0) {
      LogMessage(4, WSTR("FuncOlmic_17h(): New BIOS region do not have full access right."));
    }
  }
  TraceLeave(WSTR("FuncOlmic_17h"));
  return 1;
}

// Narrows the flags already in the table. With Bios 0 and ME 1, the rows outside the BIOS region
// are reserved first, then the BIOS rows, and last the ME rows are reopened. A selected BIOS
// region is not reopened, which keeps the reservations of the protection maps inside it.
void ReplanFlashTableForRegions() {
  TraceEnter(WSTR("ReplanFlashTableForRegions"));
  ReserveOutsideBios();
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  if (sw.Bios == 0 && CurrentRegionRecord(kRegionBios)->Size != 0) MarkRegion(kRegionBios, 1);
  const UINT8 others[] = {kRegionMe, kRegionGbe, kRegionDesc, kRegionPlatformData};
  for (UINT8 type : others) {
    if (SwitchFieldOf(type) != 0 && CurrentRegionRecord(type)->Size != 0) MarkRegion(type, 0);
  }
  TraceLeave(WSTR("ReplanFlashTableForRegions"));
}

void SetAloneFlashTableForRegionsMap() {
  TraceEnter(WSTR("SetAloneFlashTableForRegionsMap"));
  // Starts from a fully reserved table, so earlier flags are lost, including those from the
  // protection maps. Unlike ReplanFlashTableForRegions, the loop below also clears the BIOS rows
  // when that region is selected.
  MarkBlocks(0, 0xFFFFFFFF, 1);
  const UINT8 order[] = {kRegionBios, kRegionMe, kRegionGbe, kRegionDesc, kRegionPlatformData};
  for (UINT8 type : order) {
    if (SwitchFieldOf(type) != 0 && CurrentRegionRecord(type)->Size != 0) MarkRegion(type, 0);
  }
  TraceLeave(WSTR("SetAloneFlashTableForRegionsMap"));
}

BOOLEAN FuncOlmic_13h() {
  TraceEnter(WSTR("FuncOlmic_13h"));
  const CHAR16* failure = nullptr;
  if (!ReadFlashPart_13h(&failure)) {
    TraceLeave(failure);
    return FALSE;
  }
  SetReservedTbl_13h();
  TraceLeave(WSTR("FuncOlmic_13h"));
  return TRUE;
}

BOOLEAN FuncOlmic_17h() {
  TraceEnter(WSTR("FuncOlmic_17h"));
  if (!ReadRegionMaps_17h()) {
    TraceLeave(WSTR("FuncOlmic_17h"));
    return FALSE;
  }
  const INT64 result = SetReservedTbl_17h();
  TraceLeave(WSTR("FuncOlmic_17h"));
  return result == 1 ? TRUE : FALSE;
}
