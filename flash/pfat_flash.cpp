// PFAT file recognition, the block plan and the packet writes; see the
// header.
#include "flash/pfat_flash.h"

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/find_signature.h"
#include "base/signature.h"
#include "console/format.h"
#include "console/log.h"
#include "console/print.h"
#include "smi/flash_part.h"
#include "smi/oem_calls.h"
#include "smi/rom_maps.h"
#include "smi/smi_transport.h"

namespace {

constexpr UINT32 kSignatureBytes = 8;
constexpr UINT32 kChecksumOffset = offsetof(PFAT_CERTIFICATE, Checksum);
constexpr UINT32 kRecordsOffset = sizeof(PFAT_HEADER);  // also sizeof(PFAT_CERTIFICATE)

// Fields of the 41h answer.
constexpr UINT32 kAnswerLength = 4;
constexpr UINT32 kAnswerBlockSizeCode = 8;
constexpr UINT32 kAnswerSizeIndex = 9;
// The 32-bit size at offset 10 runs straight into the 16-bit status at 14 and the 64-bit error
// code at 16, so the fields are not naturally aligned and are read with the ReadLe helpers.
constexpr UINT32 kAnswerPhysicalSize = 10;
constexpr UINT32 kAnswerStatusBits = 14;
constexpr UINT32 kAnswerErrorCode = 16;
// Set when the answer carries an error code. GetStatus41h_Pfat clears this bit once the code is
// taken; a status bit still set after that makes it return FALSE.
constexpr UINT16 kStatusErrorCodeValid = 0x2000;
constexpr UINT16 kStatusTypeNotSupported = 0x8000;
// FFh in the block size code or in the size index means that the answer does not give that value.
constexpr UINT8 kAnswerNone = 0xFF;
constexpr UINT8 kParameterNone = 0xFF;

// Template goes through BuildSignature before the search, so the strings that IsPfatImage passes
// are not themselves the bytes looked for. Returns FALSE when the pattern is not in the first Size
// bytes.
BOOLEAN FindPfatSignature(const UINT8* Buffer, UINT32 Size, const char* Template, UINT32* Offset) {
  UINT8 pattern[kSignatureBytes];
  BuildSignature(pattern, Template, kSignatureBytes);
  return FindSignature(Buffer, Size, pattern, kSignatureBytes, Offset);
}

// The physical address of block 0: the start of the current BIOS region.
UINT64 PlanStart() {
  // The region records are loaded on each call before the BIOS record is looked up, so the address
  // follows the current region. The sum is 64-bit, which lets PlanFitsRom compare it with a ROM
  // end of exactly 4 GiB.
  LoadRegionRecords();
  return static_cast<UINT64>(GetRomBase()) + CurrentRegionRecord(kRegionBios)->Offset;
}

// TRUE when BlockCount blocks of BlockSize bytes from PlanStart end inside
// the ROM (which ends at 4 GiB): the addresses of the plan then never wrap.
BOOLEAN PlanFitsRom(UINT32 BlockCount, UINT32 BlockSize) {
  const UINT64 romEnd = static_cast<UINT64>(GetRomBase()) + GetRomSize();
  // A ROM at FF000000h of 1000000h bytes ends at 100000000h and is accepted. An unknown ROM size
  // (0) refuses every plan.
  if (GetRomSize() == 0 || romEnd > 0x100000000ull) return FALSE;
  return PlanStart() + static_cast<UINT64>(BlockCount) * BlockSize <= romEnd ? TRUE : FALSE;
}

// TRUE when Count records of RecordSize bytes after the 32-byte fixed part
// at Offset lie inside Size bytes.
BOOLEAN RecordsFit(UINT32 Offset, UINT32 Count, UINT32 RecordSize, UINT32 Size) {
  // In 64 bits this cannot wrap, even with both factors at their 32-bit maximum. Four records of
  // 20h bytes behind a header at 1000h end at 1000h + 20h + 80h = 10A0h, which needs Size to be at
  // least 10A0h.
  const UINT64 end =
      static_cast<UINT64>(Offset) + kRecordsOffset + static_cast<UINT64>(Count) * RecordSize;
  return end <= Size ? TRUE : FALSE;
}

// Sizes taken from the file, plus the packet size derived from them. ReadGeometry fills it only
// after all its checks pass, so RunPfatFlash can index with these values without checking again.
struct PFAT_GEOMETRY {
  UINT32 BlockCount;
  UINT32 HeaderSize;
  UINT32 BlockSize;
  UINT32 CertificateSize;
  UINT32 PacketSize;
};

// The file's geometry, or the reason it is refused: every record and
// block the run reads must lie inside the buffer, and every block inside
// the ROM.
const CHAR16* ReadGeometry(const UINT8* Buffer, UINT32 Size, UINT32 HeaderOffset,
                           UINT32 CertificateOffset, PFAT_GEOMETRY* Geometry) {
  // Both fixed parts must fit before a field of either is read. The offsets are widened first,
  // since an offset near 4 GiB plus 32 would wrap to a small number and pass.
  if (Buffer == nullptr || static_cast<UINT64>(HeaderOffset) + kRecordsOffset > Size ||
      static_cast<UINT64>(CertificateOffset) + kRecordsOffset > Size) {
    return WSTR("header or certificate past the end of the file");
  }
  const UINT8* header = Buffer + HeaderOffset;
  const UINT8* certificate = Buffer + CertificateOffset;
  PFAT_GEOMETRY g = {};
  g.BlockCount = ReadLe32(header + offsetof(PFAT_HEADER, BlockCount));
  g.HeaderSize = ReadLe32(header + offsetof(PFAT_HEADER, HeaderSize));
  g.BlockSize = ReadLe32(header + offsetof(PFAT_HEADER, BlockSize));
  g.CertificateSize = ReadLe32(certificate + offsetof(PFAT_CERTIFICATE, CertificateSize));
  if (g.BlockCount == 0) return WSTR("no blocks");
  if (g.BlockSize == 0) return WSTR("blocks of 0 bytes");
  // Block numbers run from 0 to 255, because PfatWriteBlock hands the index to the firmware as one
  // byte. The limit also bounds the plan's allocation.
  if (g.BlockCount > kPfatMaxBlocks) return WSTR("more blocks than can be numbered");
  // Three separate extents are checked: the header records, the certificate records, and the block
  // data, which starts at offset 0 of the buffer and not behind the header.
  if (!RecordsFit(HeaderOffset, g.BlockCount, g.HeaderSize, Size) ||
      !RecordsFit(CertificateOffset, g.BlockCount, g.CertificateSize, Size) ||
      static_cast<UINT64>(g.BlockCount) * g.BlockSize > Size) {
    return WSTR("tables past the end of the file");
  }
  // Three 32-bit sizes can add up to more than 32 bits. A wrapped sum would allocate a packet
  // smaller than what RunPfatFlash copies into it.
  const UINT64 packet = static_cast<UINT64>(g.HeaderSize) + g.BlockSize + g.CertificateSize;
  if (packet > 0xFFFFFFFFull) return WSTR("packet larger than 4 GiB");
  g.PacketSize = static_cast<UINT32>(packet);
  if (!PlanFitsRom(g.BlockCount, g.BlockSize)) return WSTR("blocks past the end of the ROM");
  *Geometry = g;
  return nullptr;
}

// Closes the trace that RunPfatFlash opened, with the status as a number. The cast keeps the low
// 32 bits: in a 64-bit build EFI_LOAD_ERROR loses its top bit and shows as 1, while
// kPfatNothingWritten shows as 255.
void LeaveRun(EFI_STATUS Status) {
  CHAR16 reason[64];
  FormatW(reason, 64, WSTR("RunPfatFlash (%d)"), static_cast<INT32>(Status));
  TraceLeave(reason);
}

void PrintProgress(UINT64 Percent) {
  // The carriage return without a line feed makes each call overwrite the previous percentage on
  // the same console row.
  Print(WSTR("\r                           PFAT updating    %3ld %% "), Percent);
}

}  // namespace

INT64 IsPfatImage(const UINT8* Buffer, UINT32 Size, UINT32* HeaderOffset, UINT32* CertificateOffset,
                  BOOLEAN* Valid) {
  UINT32 header = 0;
  UINT32 certificate = 0;
  // The outputs get their failure values before the search can return, so a caller never reads
  // stale offsets or a stale Valid. A result of 1 says only that both signatures exist; the
  // checksum's verdict is in Valid alone.
  if (Valid != nullptr) *Valid = FALSE;
  const BOOLEAN hasHeader = FindPfatSignature(Buffer, Size, "#PFATHDR", &header);
  if (HeaderOffset != nullptr) *HeaderOffset = hasHeader ? header : 0;
  if (CertificateOffset != nullptr) *CertificateOffset = 0;
  if (!hasHeader) return 0;
  if (!FindPfatSignature(Buffer, Size, "#PFATCER", &certificate)) return -1;
  if (CertificateOffset != nullptr) *CertificateOffset = certificate;

  // The byte sum with the stored checksum's four bytes taken as 0; the
  // buffer is never written.
  UINT32 computed = 0;
  // The sum covers the whole buffer and wraps modulo 2^32, so Size must be the exact file length:
  // extra bytes other than 0 behind the file change the result.
  for (UINT32 i = 0; i < Size; ++i) computed += Buffer[i];
  UINT32 stored = 0;
  BOOLEAN valid = FALSE;
  // The signature may lie so near the end that the checksum is cut off. The field ends 24 bytes
  // after the certificate's start: with Size 1000h a certificate at FE8h just fits, one at FE9h
  // does not.
  if (static_cast<UINT64>(certificate) + kChecksumOffset + 4 <= Size) {
    const UINT8* field = Buffer + certificate + kChecksumOffset;
    stored = ReadLe32(field);
    // Takes the field's own bytes out of the sum again. A stored 00000210h lies in the file as 10
    // 02 00 00 and had added 12h.
    computed -= static_cast<UINT32>(field[0]) + field[1] + field[2] + field[3];
    valid = stored == computed ? TRUE : FALSE;
  } else {
    LogMessage(4, WSTR("PFAT certificate cut short at 0x%x\n"), certificate);
  }
  if (Valid != nullptr) *Valid = valid;
  LogMessage(4, WSTR("bValid - %d\r\nChecksum  - 0x%lx\nCalculate - 0x%lx\n"), valid,
             static_cast<UINT64>(stored), static_cast<UINT64>(computed));
  return 1;
}

PFAT_BLOCK* GetPfatBlockTbl(UINT32 BlockCount, UINT32 BlockSize) {
  // These checks come before the allocation and the address arithmetic. PlanFitsRom ensures that
  // each address below fits 32 bits.
  if (BlockCount == 0 || BlockCount > kPfatMaxBlocks || BlockSize == 0 ||
      !PlanFitsRom(BlockCount, BlockSize)) {
    LogMessage(4, WSTR("PFAT plan of %d blocks of 0x%x bytes refused\n"), BlockCount, BlockSize);
    return nullptr;
  }
  const UINT64 start = PlanStart();
  // A private copy of the flash block table, released on both ways out from here. The returned
  // plan is a separate allocation that belongs to the caller.
  FLASH_BLOCK* table = CopyBlockTable();
  if (table == nullptr) return nullptr;
  auto* plan = static_cast<PFAT_BLOCK*>(AllocateSmiPool(sizeof(PFAT_BLOCK) * BlockCount));
  if (plan == nullptr) {
    FreeSmiPool(table);
    return nullptr;
  }
  UINT32 rows = GetBlockCount();
  // Keeps the row loops within kMaxFlashBlocks rows, even if the reported count is higher.
  if (rows > kMaxFlashBlocks) rows = kMaxFlashBlocks;

  // The rows that cover the BIOS region: from the first one not below its
  // start, as many as the region holds of that row's size.
  UINT32 first = 0;
  while (first < rows && table[first].Address < start) ++first;
  // The count serves only the log dump; the protection scan below looks at every row. A region of
  // 800000h bytes with rows of 10000h gives 128, cut to the rows left in the table.
  UINT32 covering = 0;
  if (first < rows && table[first].Size != 0) {
    covering = CurrentRegionRecord(kRegionBios)->Size / table[first].Size;
    if (covering > rows - first) covering = rows - first;
  }
  LogMessage(4, WSTR("===== BIOS region Table ===== \n"));
  if (first < rows) DumpBlockTable(table + first, covering);
  LogMessage(4, WSTR("===== BIOS region Table ===== \n\n\n"));

  for (UINT32 j = 0; j < BlockCount; ++j) {
    const UINT64 address = start + static_cast<UINT64>(j) * BlockSize;
    const UINT64 end = address + BlockSize;  // exclusive; inside the ROM, so below 4 GiB + 1
    UINT8 protect = 0;
    // File blocks and table rows may differ in size, so each block is compared with the rows by
    // address, not by index. One reserved row is enough to protect the whole block.
    for (UINT32 r = 0; r < rows && protect == 0; ++r) {
      const UINT64 rowStart = table[r].Address;
      const UINT64 rowEnd = rowStart + table[r].Size;
      // Both ranges exclude their end, so touching is not overlap. For a block from FF800000h to
      // FF810000h, a reserved row at FF80F000h protects it and one at FF810000h does not.
      if (table[r].Reserved != 0 && rowStart < end && address < rowEnd) protect = 1;
    }
    plan[j].Address = static_cast<UINT32>(address);
    plan[j].Size = BlockSize;
    plan[j].Protected = protect;
  }

  LogMessage(4, WSTR("===== PFAT Table ===== \n"));
  for (UINT32 j = 0; j < BlockCount; ++j) {
    LogMessage(4, WSTR("[ %3d ] %08x ( 0x%x ) %a\n"), j, plan[j].Address, plan[j].Size,
               plan[j].Protected != 0 ? "protected" : "");
  }
  LogMessage(4, WSTR("===== PFAT Table ===== \n\n\n"));
  FreeSmiPool(table);
  return plan;
}

// Checks the answer in a fixed order: block size and index, then size limit, then status bits.
// PfatWriteBlock uses it both to ask for a write and to fetch the result.
BOOLEAN GetStatus41h_Pfat(UINT8 Type, UINT8 Parameter, UINT32 DataSize, UINT64* ErrorCode) {
  UINT8 block[kExtraDataBlockBytes];
  ZeroBytes(block, sizeof(block));
  FuncOlmic_41h(Type, Parameter, DataSize, block);  // a failed call leaves the block zeroed

  const UINT8 blockSizeCode = block[kAnswerBlockSizeCode];
  const UINT8 sizeIndex = block[kAnswerSizeIndex];
  // At least one of the two must be FFh. A zeroed block has 0 in both, so a failed 41h call is
  // refused here and never taken for a good answer.
  if (blockSizeCode != kAnswerNone && sizeIndex != kAnswerNone) {
    Print(WSTR("BIOS report block size = 0x%X\nData size index = 0x%X\r\n"), blockSizeCode,
          sizeIndex);
    return FALSE;
  }
  // Without a size index the limit is the 32-bit size in the answer, otherwise it is looked up
  // from the index. The result query passes DataSize 0, which no limit can be below.
  const UINT32 limit =
      sizeIndex == kAnswerNone ? ReadLe32(block + kAnswerPhysicalSize) : SizeIndexToSize(sizeIndex);
  if (limit < DataSize) {
    // Each label with its own value: the firmware's limit, then the request.
    Print(WSTR("BIOS report physical size = 0x%lX\nData size for write request = 0x%lX\r\n"),
          static_cast<UINT64>(limit), static_cast<UINT64>(DataSize));
    return FALSE;
  }
  UINT16 bits = ReadLe16(block + kAnswerStatusBits);
  // The code is read only if the answer's length reaches beyond offset 16. With status 2000h and
  // length 24 the code is stored, the bit is cleared and the result is TRUE; with length 16 the
  // bit stays and the answer is refused.
  if ((bits & kStatusErrorCodeValid) != 0 && ReadLe32(block + kAnswerLength) > kAnswerErrorCode) {
    if (ErrorCode != nullptr) *ErrorCode = ReadLe64(block + kAnswerErrorCode);
    bits = static_cast<UINT16>(bits & ~kStatusErrorCodeValid);
  }
  if (bits != 0) {
    Print((bits & kStatusTypeNotSupported) != 0 ? WSTR("Type not support.\r\n")
                                                : WSTR("BIOS return data incorrect!"));
    return FALSE;
  }
  return TRUE;
}

EFI_STATUS PfatWriteBlock(UINT8* Packet, UINT32 PacketSize, UINT32 Index, UINT8 Flag,
                          UINT64* ErrorCode) {
  UINT64 error = 0;
  if (ErrorCode != nullptr) *ErrorCode = 0;
  LogMessage(4, WSTR("%3d block updating ( 0x%02x )\n"), Index, Flag);
  // Checked before any call, since the cast to UINT8 below would turn index 256 into block 0.
  if (Index >= kPfatMaxBlocks) {
    LogMessage(4, WSTR("PFAT block index %d cannot be sent\n"), Index);
    return EFI_INVALID_PARAMETER;
  }
  if (!GetStatus41h_Pfat(kPfatRequestWrite, kParameterNone, PacketSize, nullptr)) {
    return EFI_LOAD_ERROR;
  }
  if (!FuncOlmic_42h(Flag, Packet, PacketSize, static_cast<UINT8>(Index))) {
    return EFI_INVALID_PARAMETER;
  }
  // TRUE here means only that the answer was well formed; whether the block was written is told by
  // the error code, which stays 0 if the answer carries none.
  if (!GetStatus41h_Pfat(kPfatQueryResult, kParameterNone, 0, &error)) return EFI_UNSUPPORTED;
  if (ErrorCode != nullptr) *ErrorCode = error;
  return error != 0 ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
}

EFI_STATUS RunPfatFlash(const UINT8* Buffer, UINT32 Size, UINT32 HeaderOffset,
                        UINT32 CertificateOffset, UINT8 LastFlag, UINT64* ErrorCode) {
  TraceEnter(WSTR("RunPfatFlash"));
  UINT64 error = 0;
  if (ErrorCode != nullptr) *ErrorCode = 0;

  PFAT_GEOMETRY g = {};
  // Everything below relies on this check: the record pointers, the copies and the packet size use
  // the file's values directly.
  const CHAR16* refusal = ReadGeometry(Buffer, Size, HeaderOffset, CertificateOffset, &g);
  if (refusal != nullptr) {
    Print(WSTR("Error: PFAT file refused (%s).\r\n"), refusal);
    CHAR16 reason[128];
    FormatW(reason, 128, WSTR("RunPfatFlash (%s)"), refusal);
    TraceLeave(reason);
    return EFI_VOLUME_CORRUPTED;
  }
  // One packet buffer serves all blocks. The plan is built only once the packet exists, so the
  // single null test below covers both, and a refused plan also ends as EFI_OUT_OF_RESOURCES.
  auto* packet = static_cast<UINT8*>(AllocateSmiBuffer(g.PacketSize));
  PFAT_BLOCK* plan = packet != nullptr ? GetPfatBlockTbl(g.BlockCount, g.BlockSize) : nullptr;
  if (plan == nullptr) {
    FreeSmiBuffer(packet, g.PacketSize);
    TraceLeave(WSTR("RunPfatFlash (allocate fail)"));
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 last = 0;
  // The last packet must carry LastFlag, so the last writable block is found beforehand. With four
  // blocks and block 3 protected, block 2 gets it. If all are protected, last stays 0 but is never
  // used.
  for (UINT32 i = 0; i < g.BlockCount; ++i) {
    if (plan[i].Protected == 0) last = i;
  }

  const UINT8* headers = Buffer + HeaderOffset + kRecordsOffset;
  const UINT8* certificates = Buffer + CertificateOffset + kRecordsOffset;
  // Stays in place only if the loop skips every block; the first packet sent replaces it.
  EFI_STATUS status = kPfatNothingWritten;
  for (UINT32 i = 0; i < g.BlockCount; ++i) {
    if (plan[i].Protected != 0) {
      LogMessage(4, WSTR("%02d block protected ( 0x%08x )\n"), i, plan[i].Address);
      continue;
    }
    ZeroBytes(packet, g.PacketSize);
    // The three parts lie back to back without padding. With a header record of 16 bytes, a block
    // of 4096 and a certificate record of 256, they start at 0, 16 and 4112, and the packet has
    // 4368 bytes.
    CopyBytes(packet, headers + static_cast<UINTN>(i) * g.HeaderSize, g.HeaderSize);
    CopyBytes(packet + g.HeaderSize, Buffer + static_cast<UINTN>(i) * g.BlockSize, g.BlockSize);
    CopyBytes(packet + g.HeaderSize + g.BlockSize,
              certificates + static_cast<UINTN>(i) * g.CertificateSize, g.CertificateSize);
    const UINT8 flag = i == last ? LastFlag : kPfatFlagMore;
    status = PfatWriteBlock(packet, g.PacketSize, i, flag, &error);
    if (EFI_ERROR(status)) break;
    // Counts position in the file, skipped blocks included: after block 2 of 8 it shows 300 / 8 =
    // 37.
    PrintProgress(100ull * (i + 1) / g.BlockCount);
  }
  PrintProgress(100);
  if (ErrorCode != nullptr) *ErrorCode = error;

  LeaveRun(status);
  FreeSmiPool(plan);
  FreeSmiBuffer(packet, g.PacketSize);
  return status;
}
