// Function 13h and the flash block table it builds.
#include "smi/flash_part.h"

#include "console/format.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "settings/functional_switch.h"
#include "smi/smi_transport.h"

// After a successful 13h the first m_dwBlockCount rows are in use and the rest are zero.
FLASH_BLOCK g_FlashBlockTable[kMaxFlashBlocks] = {};

namespace {

// These three change together with the table, and only once the block map has passed its checks,
// so a failed call leaves a consistent older set.
UINT32 m_dwRomSize = 0;
UINT32 m_dwBlockCount = 0;
UINT32 m_dwRomBase = 0;
// The 13h buffer of the last successful call, kept for the driver's life.
UINT8* m_pbyFlashPartBuffer = nullptr;

constexpr UINT32 kBlockMapBytes = kFlashPartBufferBytes - kBlockMapOffset;
constexpr UINT32 kBlockMapEntriesInBuffer = kBlockMapBytes / sizeof(BLOCK_MAP_ENTRY);
constexpr UINT32 kBlockMapWalkLimit =
    kMaxBlockMapEntries < kBlockMapEntriesInBuffer ? kMaxBlockMapEntries : kBlockMapEntriesInBuffer;

constexpr UINTN kDumpTextBytes = 4096;
constexpr UINT32 kRowsPerDumpLine = 16;
constexpr UINT32 kDumpLinesPerFlush = 16;

// Reads the fields byte by byte in little-endian order, so the buffer needs no particular
// alignment.
BLOCK_MAP_ENTRY MapEntry(const BLOCK_MAP_ENTRY* Map, UINT32 Index) {
  const auto* p = reinterpret_cast<const UINT8*>(Map) + Index * sizeof(BLOCK_MAP_ENTRY);
  BLOCK_MAP_ENTRY e;
  e.BlockSizeUnits = ReadLe16(p);
  e.BlockCount = ReadLe16(p + 2);
  return e;
}

BOOLEAN EndsMap(const BLOCK_MAP_ENTRY& e) {
  return e.BlockSizeUnits == 0 || e.BlockSizeUnits == 0xFFFF ? TRUE : FALSE;
}

// Appends Text to the dump buffer (cut at its end).
void AppendText(CHAR8* Buffer, UINTN* Length, const CHAR8* Text) {
  // The + 1 keeps room for the closing zero, so text that does not fit is dropped and the buffer
  // stays terminated.
  for (UINTN i = 0; Text[i] != 0 && *Length + 1 < kDumpTextBytes; ++i)
    Buffer[(*Length)++] = Text[i];
  Buffer[*Length] = 0;
}

}  // namespace

BOOLEAN Olmic_13h(FLASH_PART_INFO** PartInfo, BLOCK_MAP_ENTRY** BlockMap) {
  TraceEnter(WSTR("Olmic_13h"));
  auto* buffer = static_cast<UINT8*>(AllocateSmiBuffer(kFlashPartBufferBytes));
  if (buffer == nullptr) {
    TraceLeave(WSTR("Olmic_13h (Allocate memory failed)"));
    return FALSE;
  }
  const UINT8 device = g_sFunctionalSwitch.FlashDevice;
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x13>(
      [&] { return OlmicSmi_13h(buffer, buffer + kBlockMapOffset, device); });
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_13h fail. (0x%x), times=%d\n"), attempts.Status, attempts.Made);
    FreeSmiBuffer(buffer, kFlashPartBufferBytes);
    TraceLeave(WSTR("Olmic_13h (OLMIC Fail)"));
    return FALSE;
  }
  LogMessage(4, WSTR("===== 13h Info ===== \n"));
  LogDump(buffer, 72);
  LogMessage(4, WSTR("\n"));
  LogDump(buffer + kBlockMapOffset, 48);
  LogMessage(4, WSTR("===== 13h Info ===== \n\n"));
  if (PartInfo != nullptr) *PartInfo = reinterpret_cast<FLASH_PART_INFO*>(buffer);
  if (BlockMap != nullptr) *BlockMap = reinterpret_cast<BLOCK_MAP_ENTRY*>(buffer + kBlockMapOffset);
  if (PartInfo == nullptr) FreeSmiBuffer(buffer, kFlashPartBufferBytes);
  TraceLeave(WSTR("Olmic_13h"));
  return TRUE;
}

BOOLEAN ReadFlashPart_13h(const CHAR16** Failure) {
  *Failure = nullptr;
  FLASH_PART_INFO* info = nullptr;
  BLOCK_MAP_ENTRY* map = nullptr;
  if (!Olmic_13h(&info, &map)) {
    *Failure = WSTR("FuncOlmic_13h");
    return FALSE;
  }
  auto* buffer = reinterpret_cast<UINT8*>(info);

  // The map's end: at most 255 entries, and no further than the buffer.
  UINT32 entries = 0;
  UINT32 total = 0;
  for (; entries < kBlockMapWalkLimit; ++entries) {
    const BLOCK_MAP_ENTRY e = MapEntry(map, entries);
    if (EndsMap(e)) break;
    total += e.BlockCount;
    if (e.BlockCount > kMaxBlocksPerMapEntry || total > kMaxFlashBlocks) {
      Print(WSTR("Error: the firmware describes a flash part of more than %d blocks, more than "
                 "the flash block table holds\r\n"),
            static_cast<int>(kMaxFlashBlocks));
      FreeSmiBuffer(buffer, kFlashPartBufferBytes);
      *Failure = WSTR("FuncOlmic_13h (Block count > 0x1000)");
      return FALSE;
    }
  }

  const UINT8 sizeIndex = buffer[offsetof(FLASH_PART_INFO, SizeIndex)];
  const UINT32 deviceId = ReadLe32(buffer + offsetof(FLASH_PART_INFO, DeviceId));
  const UINT32 sizeSpecified = ReadLe32(buffer + offsetof(FLASH_PART_INFO, SizeSpecified));
  LogMessage(4,
             WSTR("\r\nFlash part information (13h)\n----------------+---------------\n     "
                  "Size Index | 0x%x \n         Vendor | (31-bytes) \n           Type | "
                  "(32-bytes) \n      Device ID | 0x%x \n Size Specified | 0x%x \n                "
                  "| \n"),
             sizeIndex, deviceId, sizeSpecified);
  for (UINT32 i = 0; i < entries; ++i) {
    const BLOCK_MAP_ENTRY e = MapEntry(map, i);
    LogMessage(4, WSTR("     Block size | %x \n    Block times | %x  \n"), e.BlockSizeUnits,
               e.BlockCount);
  }

  UINT32 romSize = SizeIndexToSize(sizeIndex);
  if (romSize == 0 && sizeIndex == 0xFF) romSize = sizeSpecified;
  m_dwRomSize = romSize;
  m_dwBlockCount = total;
  m_dwRomBase = static_cast<UINT32>(0x100000000ull - romSize);
  LogMessage(4,
             WSTR("                | \n       Rom Size | 0x%x \n      Base Addr | 0x%x \n    "
                  "Block Count | 0x%x \n\n"),
             m_dwRomSize, m_dwRomBase, m_dwBlockCount);

  ZeroBytes(g_FlashBlockTable, sizeof(g_FlashBlockTable));
  UINT32 address = m_dwRomBase;
  UINT32 row = 0;
  for (UINT32 i = 0; i < entries; ++i) {
    const BLOCK_MAP_ENTRY e = MapEntry(map, i);
    const UINT32 size = static_cast<UINT32>(e.BlockSizeUnits) * 256;
    for (UINT32 k = 0; k < e.BlockCount; ++k, ++row) {
      g_FlashBlockTable[row].Address = address;
      g_FlashBlockTable[row].Size = size;
      g_FlashBlockTable[row].Reserved = 0;
      address += size;
    }
  }

  FreeSmiBuffer(m_pbyFlashPartBuffer, kFlashPartBufferBytes);
  m_pbyFlashPartBuffer = buffer;
  return TRUE;
}

UINT32 GetRomSize() {
  return m_dwRomSize;
}

UINT32 GetBlockCount() {
  return m_dwBlockCount;
}

UINT32 GetRomBase() {
  return m_dwRomBase;
}

FLASH_BLOCK* CopyBlockTable() {
  auto* copy = static_cast<FLASH_BLOCK*>(AllocateSmiPool(sizeof(g_FlashBlockTable)));
  if (copy != nullptr) CopyBytes(copy, g_FlashBlockTable, sizeof(g_FlashBlockTable));
  return copy;
}

void DumpBlockTable(const FLASH_BLOCK* Table, UINT32 Count) {
  if (Table == nullptr) return;
  // A flush comes every 16 lines of at most 127 characters, 2032 in all, so the text fits with
  // room to spare.
  CHAR8 text[kDumpTextBytes];
  UINTN length = 0;
  text[0] = 0;
  UINT32 lines = 0;
  for (UINT32 first = 0; first < Count; first += kRowsPerDumpLine) {
    CHAR8 size[16];
    // The size column describes the first row of the line only, even if block sizes change within
    // it.
    FormatA(size, sizeof(size), reinterpret_cast<const CHAR8*>("( %2dK )"),
            Table[first].Size / 1024);
    // Room for 16 marks, the 3 characters of the separator after the eighth and the closing zero.
    CHAR8 marks[kRowsPerDumpLine + 4];
    UINTN m = 0;
    for (UINT32 k = 0; k < kRowsPerDumpLine && first + k < Count; ++k) {
      if (k == 8) {
        marks[m++] = ' ';
        marks[m++] = '-';
        marks[m++] = ' ';
      }
      marks[m++] = Table[first + k].Reserved != 0 ? 'R' : '.';
    }
    marks[m] = 0;
    CHAR8 line[128];
    FormatA(line, sizeof(line), reinterpret_cast<const CHAR8*>("[ %6d ] %08x:  %a     %a\n"), first,
            Table[first].Address, size, marks);
    AppendText(text, &length, line);
    if (++lines == kDumpLinesPerFlush) {
      LogMessage(4, WSTR("%a\n"), text);
      length = 0;
      text[0] = 0;
      lines = 0;
    }
  }
  // Writes the last group when it has fewer than 16 lines.
  if (lines != 0) LogMessage(4, WSTR("%a\n"), text);
}

UINT32 SizeIndexToSize(UINT8 Index) {
  return Index <= 8 ? 0x10000u << Index : 0;
}

// Only exact sizes match: 100000h gives code 4, while 180000h and 0 give FFh.
UINT8 SizeToSizeIndex(UINT32 Size) {
  for (UINT8 i = 0; i <= 8; ++i) {
    if (SizeIndexToSize(i) == Size) return i;
  }
  return 0xFF;
}

BOOLEAN BlockTableCoversRom(const FLASH_BLOCK* Table, UINT32 Count, UINT32 RomSize) {
  if (Table == nullptr) return RomSize == 0 ? TRUE : FALSE;
  // 64 bits keep the sum from wrapping back to a value that happens to equal RomSize.
  UINT64 offset = 0;
  // For a ROM of 10000h bytes, 16 rows of 1000h end exactly and pass. With 15 rows the walk stops
  // at F000h, and with a last row of 2000h it stops at 11000h; both give FALSE.
  for (UINT32 i = 0; i < Count && i < kMaxFlashBlocks && offset < RomSize; ++i) {
    if (Table[i].Size == 0) return FALSE;
    offset += Table[i].Size;
  }
  return offset == RomSize ? TRUE : FALSE;
}

// The size, base and count are cleared along with the table, so walks bounded by GetBlockCount
// find no rows until the next 13h.
void ResetFlashPartState() {
  FreeSmiBuffer(m_pbyFlashPartBuffer, kFlashPartBufferBytes);
  m_pbyFlashPartBuffer = nullptr;
  m_dwRomSize = 0;
  m_dwBlockCount = 0;
  m_dwRomBase = 0;
  ZeroBytes(g_FlashBlockTable, sizeof(g_FlashBlockTable));
}
