// Functions 12h, 17h and 1Eh, the region records and the region marking.
#include "smi/rom_maps.h"

#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "settings/functional_switch.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/smi_transport.h"

// Asks the firmware how the flash is laid out and keeps the answers: the protected and private
// ranges (12h), the region lists of the current ROM and the new image (17h), and two ranges picked
// from the internal BIOS map (1Eh). For each function an Olmic_ wrapper allocates the buffers and
// retries the SMI, and a FuncOlmic_ method interprets the result. The 12h and 17h answers stay as
// raw buffers with entry counts, decoded one entry at a time when needed. LoadRegionRecords sorts
// the kept 17h lists by type, so it needs an earlier 17h call that returned entries. The 1Eh
// ranges are filled in through the Secure Boot check.
BOOLEAN g_bSecureBootSupported = FALSE;

namespace {

// Kept 12h maps (buffers of the last successful call) and their counts.
UINT8* m_pbyProtectMap = nullptr;
UINT8* m_pbyPrivateMap = nullptr;
// Buffers and counts must change together: GetProtectMaps looks only at the count before it copies
// from the buffer.
UINT32 m_dwProtectCount = 0;
UINT32 m_dwPrivateCount = 0;

// Kept 17h map (buffer of the last call with entries) and its counts.
UINT8* m_pbyRegionMap = nullptr;
// One buffer holds both lists, the current one at its start and the new one at
// kNewRegionMapOffset.
UINT32 m_dwCurrentRegionCount = 0;
UINT32 m_dwNewRegionCount = 0;

// Region records by type; the sixth current record stays zero.
REGION_RECORD m_sCurrentRegions[kRegionTypes + 1] = {};
REGION_RECORD m_sNewRegions[kRegionTypes] = {};

// Both ranges have inclusive ends and stay 0 until a 1Eh map with a matching row has been read.
UINT32 m_dwNvStorageStart = 0;
UINT32 m_dwNvStorageEnd = 0;
UINT32 m_dwFactoryCopyStart = 0;
UINT32 m_dwFactoryCopyEnd = 0;

// Whole entries that fit in the buffer; the division drops a partial one at the end. The limits
// below take the smaller of this and kMaxProtectEntries, so that a map without an end mark cannot
// lead the count past the buffer.
constexpr UINT32 kProtectEntriesInBuffer = kProtectMapBufferBytes / sizeof(ROM_PROTECT_ENTRY);
constexpr UINT32 kPrivateEntriesInBuffer = kProtectMapBufferBytes / sizeof(ROM_PRIVATE_ENTRY);
constexpr UINT32 kBiosMapEntriesInBuffer = kRegionMapBufferBytes / sizeof(BIOS_MAP_ENTRY);
constexpr UINT32 kProtectLimit =
    kMaxProtectEntries < kProtectEntriesInBuffer ? kMaxProtectEntries : kProtectEntriesInBuffer;
constexpr UINT32 kPrivateLimit =
    kMaxProtectEntries < kPrivateEntriesInBuffer ? kMaxProtectEntries : kPrivateEntriesInBuffer;
// Private entries have no type byte, so their list ends at an entry whose address is 0xFF.
constexpr UINT32 kPrivateEnd = 0x000000FF;

// Indexed by the type byte of the 12h and 1Eh entries, so the order must not change.
const CHAR16* const kRomMapTypeNames[] = {
    WSTR("PEI"),       WSTR("CPU Microcode"), WSTR("Variable"),     WSTR("DXE"),
    WSTR("EC"),        WSTR("LOGO"),          WSTR("NV Storage"),   WSTR("FTW Backup"),
    WSTR("FTW State"), WSTR("SMBIOS Log"),    WSTR("OEM Data"),     WSTR("GPNV"),
    WSTR("DMI FRU"),   WSTR("PAL-B"),         WSTR("MCA Log"),      WSTR("Password"),
    WSTR("OEM NVS"),   WSTR("Reserved"),      WSTR("Reserved"),     WSTR("Reserved"),
    WSTR("Reserved"),  WSTR("Unused"),        WSTR("Factory copy"),
};
// RomMapTypeName tests against a literal 23; this makes a table of any other length fail to
// compile.
static_assert(sizeof(kRomMapTypeNames) / sizeof(kRomMapTypeNames[0]) == 23);

// Type at byte 0, address at 1, size at 5: 9 bytes, with the 32-bit fields unaligned. The step
// between entries is the struct's size, so the struct has to stay packed. Index is not checked
// here; callers bound it.
ROM_PROTECT_ENTRY ProtectAt(const UINT8* Map, UINT32 Index) {
  const UINT8* p = Map + Index * sizeof(ROM_PROTECT_ENTRY);
  return {p[0], ReadLe32(p + 1), ReadLe32(p + 5)};
}

ROM_PRIVATE_ENTRY PrivateAt(const UINT8* Map, UINT32 Index) {
  const UINT8* p = Map + Index * sizeof(ROM_PRIVATE_ENTRY);
  return {ReadLe32(p), ReadLe32(p + 4)};
}

// A 10-byte entry: type, offset, size, and the access byte at position 9. List may point at either
// of the two lists in the 17h buffer.
REGION_MAP_ENTRY RegionAt(const UINT8* List, UINT32 Index) {
  const UINT8* p = List + Index * sizeof(REGION_MAP_ENTRY);
  return {p[0], ReadLe32(p + 1), ReadLe32(p + 5), p[9]};
}

// A 13-byte entry: the type byte, then three 32-bit values at 1, 5 and 9.
BIOS_MAP_ENTRY BiosMapAt(const UINT8* Map, UINT32 Index) {
  const UINT8* p = Map + Index * sizeof(BIOS_MAP_ENTRY);
  return {p[0], ReadLe32(p + 1), ReadLe32(p + 5), ReadLe32(p + 9)};
}

// The limit is tested before the entry is read, so nothing beyond the last whole entry is touched.
// An FFh type in the first entry gives 0.
UINT32 CountProtect(const UINT8* Map) {
  UINT32 n = 0;
  while (n < kProtectLimit && ProtectAt(Map, n).Type != 0xFF) ++n;
  return n;
}

UINT32 CountPrivate(const UINT8* Map) {
  UINT32 n = 0;
  while (n < kPrivateLimit && PrivateAt(Map, n).Address != kPrivateEnd) ++n;
  return n;
}

UINT32 CountRegions(const UINT8* List) {
  UINT32 n = 0;
  while (n < kMaxRegionEntries && RegionAt(List, n).Type != 0xFF) ++n;
  return n;
}

// Last address of Size bytes from Start, for the listings (wraps as the
// 32-bit sums of the firmware's own tools do).
UINT32 LastAddress(UINT32 Start, UINT32 Size) {
  // The end is inclusive. 0xFFE00000 with size 0x200000 wraps to 0 in the sum and comes out as
  // 0xFFFFFFFF, the last byte below 4 GiB.
  return Start + Size - 1;
}

void LogRegionList(const UINT8* List, UINT32 Count, const CHAR16* Which) {
  LogMessage(4,
             WSTR("\r\nExternal ROM map (17h)(%s)\r\nTYPE |    S.Addr |    E.Addr |    Size   |  "
                  "Offset   | Access | Meaning\r\n-----+-----------+-----------+-----------+------"
                  "-----+--------+----------\r\n"),
             Which);
  // 17h reports offsets from the start of the ROM; the base turns them into the addresses of the
  // first two columns.
  const UINT32 base = GetRomBase();
  for (UINT32 i = 0; i < Count; ++i) {
    const REGION_MAP_ENTRY e = RegionAt(List, i);
    LogMessage(4, WSTR(" %2xh |  %8x |  %8x |  %8x |  %8x |      %x | %s\r\n"), e.Type,
               base + e.Offset, LastAddress(base + e.Offset, e.Size), e.Size, e.Offset, e.Access,
               RegionTypeName(e.Type));
  }
}

}  // namespace

const CHAR16* RomMapTypeName(UINT8 Type) {
  return Type < 23 ? kRomMapTypeNames[Type] : WSTR("Undefined");
}

// These are 17h region types, numbered apart from the types of RomMapTypeName: 1 is BIOS here but
// CPU Microcode there.
const CHAR16* RegionTypeName(UINT8 Type) {
  switch (Type) {
    case 0:
      return WSTR("DESC");
    case 1:
      return WSTR("BIOS");
    case 2:
      return WSTR("ME");
    case 3:
      return WSTR("GBE");
    case 4:
      return WSTR("PLATFORM_DATA");
    case 0x20:
      return WSTR("ME_SUB_REGION_IGNITION");
  }
  return WSTR("Undefined");
}

// ---------------------------------------------------------------------------
// Function 12h.

BOOLEAN Olmic_12h(UINT8** Protect, UINT8** Private) {
  TraceEnter(WSTR("Olmic_12h"));
  auto* protect = static_cast<UINT8*>(AllocateSmiBuffer(kProtectMapBufferBytes));
  auto* priv = static_cast<UINT8*>(AllocateSmiBuffer(kProtectMapBufferBytes));
  if (protect == nullptr || priv == nullptr) {
    FreeSmiBuffer(protect, kProtectMapBufferBytes);
    FreeSmiBuffer(priv, kProtectMapBufferBytes);
    TraceLeave(WSTR("Olmic_12h (Allocate memory failed)"));
    return FALSE;
  }
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x12>([&] { return OlmicSmi_12h(protect, priv); });
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_12h fail. (0x%x), times=%d\n"), attempts.Status, attempts.Made);
    FreeSmiBuffer(protect, kProtectMapBufferBytes);
    FreeSmiBuffer(priv, kProtectMapBufferBytes);
    TraceLeave(WSTR("Olmic_12h (Olmic failed)"));
    return FALSE;
  }
  if (Protect != nullptr) {
    *Protect = protect;
  } else {
    FreeSmiBuffer(protect, kProtectMapBufferBytes);
  }
  if (Private != nullptr) {
    *Private = priv;
  } else {
    FreeSmiBuffer(priv, kProtectMapBufferBytes);
  }
  TraceLeave(WSTR("Olmic_12h"));
  return TRUE;
}

BOOLEAN FuncOlmic_12h() {
  TraceEnter(WSTR("FuncOlmic_12h"));
  // Returns TRUE without calling the firmware and leaves the kept maps as they were, so TRUE does
  // not prove that they were refreshed.
  if (g_sFunctionalSwitch.ForceFlashAlp == 1) {
    TraceLeave(WSTR("FuncOlmic_12h (Flash all with protect area)"));
    return TRUE;
  }
  UINT8* protect = nullptr;
  UINT8* priv = nullptr;
  if (!Olmic_12h(&protect, &priv)) {
    TraceLeave(WSTR("FuncOlmic_12h"));
    return FALSE;
  }
  // The old maps go only now that the new call has succeeded; after a failed call they and their
  // counts remain usable.
  FreeSmiBuffer(m_pbyProtectMap, kProtectMapBufferBytes);
  FreeSmiBuffer(m_pbyPrivateMap, kProtectMapBufferBytes);
  m_pbyProtectMap = protect;
  m_pbyPrivateMap = priv;
  m_dwProtectCount = CountProtect(protect);
  m_dwPrivateCount = CountPrivate(priv);

  LogMessage(4,
             WSTR("\nGet Platform ROM map protection. (12h)\nPrivate Map\n      |   Addr    |    "
                  "E.Addr |    Size   \n------+-----------+-----------+-----------\n"));
  for (UINT32 i = 0; i < m_dwPrivateCount; ++i) {
    const ROM_PRIVATE_ENTRY e = PrivateAt(priv, i);
    LogMessage(4, WSTR("      |  %08x |  %08x | %8x\n"), e.Address, LastAddress(e.Address, e.Size),
               e.Size);
  }
  LogMessage(4, WSTR("\nProtection Map\n TYPE |   Addr    |    E.Addr |    Size   | Meaning\n------"
                     "+-----------+-----------+-----------+----------\n"));
  for (UINT32 i = 0; i < m_dwProtectCount; ++i) {
    const ROM_PROTECT_ENTRY e = ProtectAt(protect, i);
    LogMessage(4, WSTR("  %2xh |  %08x |  %08x | %8x  | %s\n"), e.Type, e.Address,
               LastAddress(e.Address, e.Size), e.Size, RomMapTypeName(e.Type));
  }
  TraceLeave(WSTR("FuncOlmic_12h"));
  return TRUE;
}

BOOLEAN GetProtectEntry(UINT32 Index, ROM_PROTECT_ENTRY* Entry) {
  // *Entry is left alone when this returns FALSE. PrintProtectMap uses that result to end its
  // loop, also when no map is held.
  if (m_pbyProtectMap == nullptr || Index >= m_dwProtectCount || Entry == nullptr) return FALSE;
  *Entry = ProtectAt(m_pbyProtectMap, Index);
  return TRUE;
}

BOOLEAN GetPrivateEntry(UINT32 Index, ROM_PRIVATE_ENTRY* Entry) {
  if (m_pbyPrivateMap == nullptr || Index >= m_dwPrivateCount || Entry == nullptr) return FALSE;
  *Entry = PrivateAt(m_pbyPrivateMap, Index);
  return TRUE;
}

void GetProtectMaps(UINT32* PrivateCount, ROM_PRIVATE_ENTRY** Private, UINT32* ProtectCount,
                    ROM_PROTECT_ENTRY** Protect) {
  // The caller gets a pool copy to free, and the count describes that copy: with 5 entries and a
  // failed allocation it gets null and 0. Passing a null Private asks for the kept count alone,
  // here 5.
  if (Private != nullptr) {
    *Private = nullptr;
    UINT32 count = 0;
    if (m_dwPrivateCount != 0) {
      const UINTN bytes = m_dwPrivateCount * sizeof(ROM_PRIVATE_ENTRY);
      *Private = static_cast<ROM_PRIVATE_ENTRY*>(AllocateSmiPool(bytes));
      if (*Private != nullptr) {
        // A plain byte copy is enough because the struct has the same layout as the firmware's
        // entries.
        CopyBytes(*Private, m_pbyPrivateMap, bytes);
        count = m_dwPrivateCount;
      }
    }
    if (PrivateCount != nullptr) *PrivateCount = count;
  } else if (PrivateCount != nullptr) {
    *PrivateCount = m_dwPrivateCount;
  }
  // Same rules as for the private map, handled separately so that one failed allocation does not
  // affect the other.
  if (Protect != nullptr) {
    *Protect = nullptr;
    UINT32 count = 0;
    if (m_dwProtectCount != 0) {
      const UINTN bytes = m_dwProtectCount * sizeof(ROM_PROTECT_ENTRY);
      *Protect = static_cast<ROM_PROTECT_ENTRY*>(AllocateSmiPool(bytes));
      if (*Protect != nullptr) {
        CopyBytes(*Protect, m_pbyProtectMap, bytes);
        count = m_dwProtectCount;
      }
    }
    if (ProtectCount != nullptr) *ProtectCount = count;
  } else if (ProtectCount != nullptr) {
    *ProtectCount = m_dwProtectCount;
  }
}

void PrintProtectMap() {
  Print(
      WSTR("        ROM MAP Protection\r\n        TYPE:     DESP:                Addrss         "
           "Size\r\n"));
  ROM_PROTECT_ENTRY e;
  for (UINT32 i = 0; GetProtectEntry(i, &e); ++i) {
    Print(WSTR("         %2d       %13s      %x      %8x\r\n"), e.Type, RomMapTypeName(e.Type),
          e.Address, e.Size);
  }
}

// ---------------------------------------------------------------------------
// Function 17h.

BOOLEAN Olmic_17h(UINT8** Map) {
  TraceEnter(WSTR("Olmic_17h"));
  if (m_pbyNewBiosImage == nullptr) {
    TraceLeave(WSTR("Olmic_17h (No new image)"));
    return FALSE;
  }
  auto* map = static_cast<UINT8*>(AllocateSmiBuffer(kRegionMapBufferBytes));
  auto* input = static_cast<UINT8*>(AllocateSmiBuffer(kRegionMapBufferBytes));
  if (map == nullptr || input == nullptr) {
    FreeSmiBuffer(map, kRegionMapBufferBytes);
    FreeSmiBuffer(input, kRegionMapBufferBytes);
    TraceLeave(WSTR("Olmic_17h (allocte memory fail)\n"));
    return FALSE;
  }
  CopyBytes(input, m_pbyNewBiosImage, kRegionMapBufferBytes);
  const SMI_ATTEMPTS attempts =
      SmiRetryFunction<0x17>([&] { return OlmicSmi_17h(map, input, kRegionMapBufferBytes); });
  FreeSmiBuffer(input, kRegionMapBufferBytes);
  if (attempts.Status != OLMIC_SUCCESS) {
    FreeSmiBuffer(map, kRegionMapBufferBytes);
    TraceLeave(WSTR("Olmic_17h (OLMIC fail)\n"));
    return FALSE;
  }
  LogMessage(4, WSTR("===== 17h Info ===== \r\n"));
  LogDump(map, 64);
  LogMessage(4, WSTR("\n"));
  LogDump(map + kNewRegionMapOffset, 64);
  LogMessage(4, WSTR("===== 17h Info ===== \r\n\r\n"));
  if (Map != nullptr) {
    *Map = map;
  } else {
    FreeSmiBuffer(map, kRegionMapBufferBytes);
  }
  TraceLeave(WSTR("Olmic_17h"));
  return TRUE;
}

BOOLEAN ReadRegionMaps_17h() {
  UINT8* map = nullptr;
  if (!Olmic_17h(&map)) return FALSE;
  const UINT32 current = CountRegions(map);
  const UINT32 next = CountRegions(map + kNewRegionMapOffset);
  if (current == 0 && next == 0) {
    FreeSmiBuffer(map, kRegionMapBufferBytes);  // the held maps stay
  } else {
    FreeSmiBuffer(m_pbyRegionMap, kRegionMapBufferBytes);
    m_pbyRegionMap = map;
    m_dwCurrentRegionCount = current;
    m_dwNewRegionCount = next;
    LogRegionList(map, current, WSTR("current"));
    LogRegionList(map + kNewRegionMapOffset, next, WSTR("new"));
  }
  return TRUE;
}

// For each type from 0 to 4 the first matching entry wins and later duplicates are ignored. A type
// missing from a list keeps its earlier record, because nothing is cleared here; ResetRomMapsState
// does that. A 20h entry is listed in the log but gets no record.
void LoadRegionRecords() {
  if (m_pbyRegionMap != nullptr) {
    for (UINT8 type = 0; type < kRegionTypes; ++type) {
      for (UINT32 i = 0; i < m_dwCurrentRegionCount; ++i) {
        const REGION_MAP_ENTRY e = RegionAt(m_pbyRegionMap, i);
        if (e.Type != type) continue;
        m_sCurrentRegions[type] = {e.Offset, e.Size, e.Access};
        break;
      }
      for (UINT32 i = 0; i < m_dwNewRegionCount; ++i) {
        const REGION_MAP_ENTRY e = RegionAt(m_pbyRegionMap + kNewRegionMapOffset, i);
        if (e.Type != type) continue;
        m_sNewRegions[type] = {e.Offset, e.Size, e.Access};
        break;
      }
    }
  }
}

// Points into the static table, so the contents change with a later LoadRegionRecords. Types from
// 5 up give null, which the caller has to check.
const REGION_RECORD* CurrentRegionRecord(UINT8 Type) {
  return Type < kRegionTypes ? &m_sCurrentRegions[Type] : nullptr;
}

const REGION_RECORD* NewRegionRecord(UINT8 Type) {
  return Type < kRegionTypes ? &m_sNewRegions[Type] : nullptr;
}

void GetCurrentRegionRecords(VOID* Records) {
  // Copies six records, the zero one included, while GetNewRegionRecords copies five. Records must
  // have room for them.
  if (Records != nullptr) CopyBytes(Records, m_sCurrentRegions, sizeof(m_sCurrentRegions));
}

void GetNewRegionRecords(VOID* Records) {
  if (Records != nullptr) CopyBytes(Records, m_sNewRegions, sizeof(m_sNewRegions));
}

void PrintRegionMap() {
  Print(
      WSTR("        Region map\r\n        TYPE  DESP                Offset        Size  "
           "Access\r\n"));
  // The heading is already printed, so without a map the table simply appears empty. Only the
  // current list is shown.
  if (m_pbyRegionMap == nullptr) return;
  for (UINT32 i = 0; i < m_dwCurrentRegionCount; ++i) {
    const REGION_MAP_ENTRY e = RegionAt(m_pbyRegionMap, i);
    Print(WSTR("         %2d   %13s     %8x    %8x       %d\r\n"), e.Type, RegionTypeName(e.Type),
          e.Offset, e.Size, e.Access);
  }
}

// ---------------------------------------------------------------------------
// Function 1Eh and Secure Boot.

BOOLEAN Olmic_1Eh(UINT8** Map) {
  TraceEnter(WSTR("Olmic_1Eh"));
  auto* map = static_cast<UINT8*>(AllocateSmiBuffer(kRegionMapBufferBytes));
  if (map == nullptr) {
    TraceLeave(WSTR("Olmic_1Eh (Allocate memory failed)"));
    return FALSE;
  }
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x1E>([&] { return OlmicSmi_1Eh(map); });
  if (attempts.Status != OLMIC_SUCCESS) {
    FreeSmiBuffer(map, kRegionMapBufferBytes);
    TraceLeave(WSTR("Olmic_1Eh (OLMIC Fail)"));
    return FALSE;
  }
  if (Map != nullptr) {
    *Map = map;
  } else {
    FreeSmiBuffer(map, kRegionMapBufferBytes);
  }
  TraceLeave(WSTR("Olmic_1Eh"));
  return TRUE;
}

BOOLEAN FuncOlmic_1Eh(BIOS_MAP_ROW* Rows, INT32 MaxRows) {
  TraceEnter(WSTR("FuncOlmic_1Eh"));
  UINT8* map = nullptr;
  if (!Olmic_1Eh(&map)) {
    TraceLeave(WSTR("FuncOlmic_1Eh"));
    return FALSE;
  }
  const UINT32 base = GetRomBase();
  // MaxRows is signed, so it is compared in 64 bits: a negative value then gives no rows instead
  // of turning into a huge unsigned bound. With null Rows the loop is skipped and the result only
  // tells whether 1Eh succeeded.
  for (UINT32 i = 0;
       Rows != nullptr && static_cast<INT64>(i) < MaxRows && i < kBiosMapEntriesInBuffer; ++i) {
    const BIOS_MAP_ENTRY e = BiosMapAt(map, i);
    // Ends at an FFh type or at an entry with neither address nor size. No row is written for the
    // end and no count is returned, so the caller must zero Rows beforehand to find it.
    if (e.Type == 0xFF || (e.Address == 0 && e.Size == 0)) break;
    BIOS_MAP_ROW& row = Rows[i];
    row.Type = e.Type;
    // Unlike 17h, 1Eh reports absolute addresses. With a ROM base of 0xFF000000, address
    // 0xFF200000 gives offset 0x200000.
    row.Offset = e.Address - base;
    row.Size = e.Size;
    row.Address = e.Address;
    row.EndAddress = e.Address + e.Size - 1;
    row.Attribute = e.Attribute;
  }
  FreeSmiBuffer(map, kRegionMapBufferBytes);
  TraceLeave(WSTR("FuncOlmic_1Eh"));
  return TRUE;
}

BOOLEAN GetProtectRegionInfoForSecureBootFeature() {
  TraceEnter(WSTR("GetProtectRegionInfoForSecureBootFeature"));
  BIOS_MAP_ROW rows[kSecureBootMapRows];
  // Needed because FuncOlmic_1Eh fills only the rows it finds; the loop below stops at the first
  // row still zero.
  ZeroBytes(rows, sizeof(rows));
  if (!FuncOlmic_1Eh(rows, kSecureBootMapRows)) {
    TraceLeave(
        WSTR("GetProtectRegionInfoForSecureBootFeature (Get whole ROM map from OLMIC "
             "failed)"));
    return FALSE;
  }
  LogMessage(4, WSTR("\nInternal BIOS map (1Eh)\nTYPE |    S.Addr |    E.Addr |    Size   | "
                     "Meaning\n-----+-----------+-----------+-----------+---------\n"));
  for (UINT32 i = 0; i < kSecureBootMapRows; ++i) {
    const BIOS_MAP_ROW row = rows[i];
    if (row.Address == 0 && row.Size == 0) break;
    LogMessage(4, WSTR(" %2xh |  %08x |  %08x | %8x  | %s\n"), row.Type, row.Address,
               row.EndAddress, row.Size, RomMapTypeName(row.Type));
    // If a type occurs more than once the last row wins; if it does not occur, the range from an
    // earlier call stays.
    if (row.Type == kRomMapNvStorage) {
      m_dwNvStorageStart = row.Address;
      m_dwNvStorageEnd = row.EndAddress;
    } else if (row.Type == kRomMapFactoryCopy) {
      m_dwFactoryCopyStart = row.Address;
      m_dwFactoryCopyEnd = row.EndAddress;
    }
  }
  TraceLeave(WSTR("GetProtectRegionInfoForSecureBootFeature"));
  return TRUE;
}

BOOLEAN IsSecureBootSupport(UINT8* MapFailed) {
  TraceEnter(WSTR("IsSecureBootSupport"));
  // Cleared first so that the caller can tell the two FALSE results apart: 0 means SetupMode could
  // not be read, 1 means it was there but the 1Eh map failed.
  if (MapFailed != nullptr) *MapFailed = 0;
  EFI_GUID global = EFI_GLOBAL_VARIABLE;
  UINT8 value[256];
  UINTN size = sizeof(value);
  // Being able to read SetupMode is the whole test; its value is not looked at. Any error counts
  // as no support, as does a missing runtime services table.
  if (gRT == nullptr ||
      EFI_ERROR(gRT->GetVariable(WSTR("SetupMode"), &global, nullptr, &size, value))) {
    g_bSecureBootSupported = FALSE;
    TraceLeave(WSTR("IsSecureBootSupport (Not support)"));
    return FALSE;
  }
  // Set before the map is read, so it stays TRUE even when the 1Eh call fails and this method
  // returns FALSE.
  g_bSecureBootSupported = TRUE;
  if (!GetProtectRegionInfoForSecureBootFeature()) {
    if (MapFailed != nullptr) *MapFailed = 1;
    TraceLeave(WSTR("IsSecureBootSupport (Support, call 1E fail)"));
    return FALSE;
  }
  TraceLeave(WSTR("IsSecureBootSupport (Support)"));
  return TRUE;
}

// End is the last byte inside the range. Both values are 0 when no NV Storage row has been seen.
void GetNvStorageRange(UINT32* Start, UINT32* End) {
  if (Start != nullptr) *Start = m_dwNvStorageStart;
  if (End != nullptr) *End = m_dwNvStorageEnd;
}

void GetFactoryCopyRange(UINT32* Start, UINT32* End) {
  if (Start != nullptr) *Start = m_dwFactoryCopyStart;
  if (End != nullptr) *End = m_dwFactoryCopyEnd;
}

void ResetRomMapsState() {
  FreeSmiBuffer(m_pbyProtectMap, kProtectMapBufferBytes);
  FreeSmiBuffer(m_pbyPrivateMap, kProtectMapBufferBytes);
  FreeSmiBuffer(m_pbyRegionMap, kRegionMapBufferBytes);
  // Cleared so that the next 12h or 17h call does not free the same buffers again.
  m_pbyProtectMap = nullptr;
  m_pbyPrivateMap = nullptr;
  m_pbyRegionMap = nullptr;
  // The counts have to go with the buffers, otherwise GetProtectMaps would copy from a null map.
  m_dwProtectCount = 0;
  m_dwPrivateCount = 0;
  m_dwCurrentRegionCount = 0;
  m_dwNewRegionCount = 0;
  ZeroBytes(m_sCurrentRegions, sizeof(m_sCurrentRegions));
  ZeroBytes(m_sNewRegions, sizeof(m_sNewRegions));
  m_dwNvStorageStart = 0;
  m_dwNvStorageEnd = 0;
  m_dwFactoryCopyStart = 0;
  m_dwFactoryCopyEnd = 0;
  g_bSecureBootSupported = FALSE;
}
