// Functions 14h and 15h and the read and write engines.
#include "smi/rom_io.h"

#include "console/log.h"
#include "console/print.h"
#include "console/progress.h"
#include "settings/functional_switch.h"
#include "smi/flash_part.h"
#include "smi/smi_transport.h"

// Moves ROM contents through the firmware calls 14h (read) and 15h (write), in layers. The Olmic_
// wrappers retry the SMI and sort out its status, the FuncOlmic_ wrappers add the lock flag or the
// compare and verify steps, and the engines walk the ROM with those. ReadRomData and
// UpdateProcEntire follow the flash block table, while UpdateProcFsa walks one contiguous range
// taken from the functional switch. The only state kept here is the lock flag, replaced when a
// read of the whole ROM completes.
BOOLEAN m_bMeLockStatus = FALSE;

namespace {

BLOCK_FAILURE_RECORD m_sLastBlockFailure = {kBlockFailureNone, 0, 0};

BOOLEAN FailBlock(BLOCK_FAILURE Kind, UINT32 Address, UINT8 Status, const CHAR16* Reason) {
  m_sLastBlockFailure = {Kind, Status, Address};
  TraceLeave(Reason);
  return FALSE;
}

// Rounds down (1 of 3 gives 33), and an empty total counts as finished. The 64-bit product
// matters: 64 MiB * 100 no longer fits in 32 bits.
UINTN Percent(UINT64 Done, UINT64 Total) {
  return Total == 0 ? 100 : static_cast<UINTN>(Done * 100 / Total);
}

// Reads the block at Address and compares it with Size bytes of Expected:
// 1 equal, 0 different, -1 the read failed. The read buffer is freed.
INT32 ReadAndCompare(UINT32 Address, const UINT8* Expected, UINT32 Size) {
  UINT8* read = nullptr;
  // No lock flag is asked for, so a locked range is compared like any other data. On failure there
  // is no buffer to free.
  if (!FuncOlmic_14h(Address, Size, &read, nullptr)) return -1;
  const BOOLEAN same = BytesEqual(read, Expected, Size);
  FreeSmiPool(read);
  return same ? 1 : 0;
}

}  // namespace

BOOLEAN GetMeLockStatus() {
  return m_bMeLockStatus;
}

BOOLEAN Olmic_14h(UINT32 Size, UINT32 Address, UINT8* Status, UINT8** Buffer) {
  auto* buffer = static_cast<UINT8*>(AllocateSmiPool(Size));
  if (buffer == nullptr) {
    TraceLeave(WSTR("Olmic_14h (Allocate memory failed)"));
    return FALSE;
  }
  const SMI_ATTEMPTS attempts =
      SmiRetryFunction<0x14>([&] { return OlmicSmi_14h(buffer, Size, Address); });
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_14h fail. (0x%x)\n"), attempts.Status);
    if (attempts.Status != kOlmicStatusMeLocked) {
      FreeSmiPool(buffer);
      return FALSE;
    }
  }
  if (Status != nullptr) *Status = attempts.Status;
  if (Buffer != nullptr) {
    *Buffer = buffer;
  } else {
    FreeSmiPool(buffer);
  }
  return TRUE;
}

// Address comes before Size here, the reverse of Olmic_14h. Both are UINT32, so the compiler does
// not catch swapped arguments.
BOOLEAN FuncOlmic_14h(UINT32 Address, UINT32 Size, UINT8** Buffer, BOOLEAN* MeLocked) {
  UINT8 status = OLMIC_SUCCESS;
  UINT8* buffer = nullptr;
  if (!Olmic_14h(Size, Address, &status, &buffer)) {
    // Only our own buffer is released (Olmic_14h did); what the caller's
    // pointer held before is not ours to free.
    if (Buffer != nullptr) *Buffer = nullptr;
    TraceLeave(WSTR("FuncOlmic_14h (Olmic fail)"));
    return FALSE;
  }
  if (Buffer != nullptr) {
    *Buffer = buffer;
  } else {
    FreeSmiPool(buffer);
  }
  // Written on success only; after a failure *MeLocked still holds what the caller put there.
  if (MeLocked != nullptr) *MeLocked = status == kOlmicStatusMeLocked ? TRUE : FALSE;
  return TRUE;
}

BOOLEAN ReadRomData(UINT8* Buffer, BOOLEAN ShowProgress) {
  TraceEnter(WSTR("ReadRomData"));
  const UINT32 romSize = GetRomSize();
  const UINT32 count = GetBlockCount();
  if (Buffer == nullptr) {
    TraceLeave(WSTR("ReadRomData (Buffer is NULL)"));
    return FALSE;
  }
  // Checked before the first copy, because the loop advances through Buffer by the row sizes and
  // Buffer need only hold the ROM size.
  if (!BlockTableCoversRom(g_FlashBlockTable, count, romSize)) {
    TraceLeave(WSTR("ReadRomData (Block table does not match the ROM size)"));
    return FALSE;
  }
  if (ShowProgress) ReportProgress(0);
  // Collected locally, so that a read failing halfway leaves m_bMeLockStatus as the last complete
  // read set it.
  BOOLEAN locked = FALSE;
  UINT32 offset = 0;
  for (UINT32 i = 0; i < count && offset < romSize; ++i) {
    const FLASH_BLOCK row = g_FlashBlockTable[i];
    UINT8* block = nullptr;
    BOOLEAN blockLocked = FALSE;
    if (!FuncOlmic_14h(row.Address, row.Size, &block, &blockLocked)) {
      TraceLeave(WSTR("ReadRomData (FuncOlmic_14h fail)"));
      return FALSE;
    }
    // Blocks are packed in table order, whatever their addresses: rows of 0x1000 and 0x2000 bytes
    // land at offsets 0 and 0x1000, and the next row at 0x3000.
    CopyBytes(Buffer + offset, block, row.Size);
    FreeSmiPool(block);
    // Uses the offset before this block is added, so four equal blocks report 0, 25, 50 and 75;
    // the 100 follows after the loop.
    if (ShowProgress) ReportProgress(Percent(offset, romSize));
    if (blockLocked) locked = TRUE;
    offset += row.Size;
  }
  if (ShowProgress) ReportProgress(100);
  LogMessage(4, WSTR("ME lock status = %d\r\n"), locked);
  m_bMeLockStatus = locked;
  TraceLeave(WSTR("ReadRomData"));
  return TRUE;
}

EFI_STATUS ReadRomToBuffer(UINT8* Buffer, UINT32* Size) {
  TraceEnter(WSTR("ReadRomToBuffer"));
  if (Buffer == nullptr) {
    TraceLeave(WSTR("ReadRomToBuffer (Buffer for output is NULL)"));
    return EFI_INVALID_PARAMETER;
  }
  if (Size == nullptr) {
    TraceLeave(WSTR("ReadRomToBuffer (Size is NULL)"));
    return EFI_INVALID_PARAMETER;
  }
  // *Size is only compared. On success too it keeps the caller's value and does not become the
  // number of bytes read.
  if (*Size < GetRomSize()) {
    TraceLeave(WSTR("ReadRomToBuffer (Buffer too small)"));
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!ReadRomData(Buffer, TRUE)) {
    TraceLeave(WSTR("ReadRomToBuffer (Read ROM failed)"));
    return EFI_UNSUPPORTED;
  }
  TraceLeave(WSTR("ReadRomToBuffer"));
  return EFI_SUCCESS;
}

BOOLEAN Olmic_15h(UINT8* Buffer, UINT32 Size, UINT32 Address, UINT8* Status) {
  const SMI_ATTEMPTS attempts =
      SmiRetryFunction<0x15>([&] { return OlmicSmi_15h(Buffer, Size, Address); });
  // The status goes out on failure too, so that the caller can say why.
  if (Status != nullptr) *Status = attempts.Status;
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_15h fail. (0x%x)\n"), attempts.Status);
    if (attempts.Status != kOlmicStatusWriteNoVerify) return FALSE;
  }
  return TRUE;
}

BOOLEAN FuncOlmic_15h(UINT32 Address, UINT8* Buffer, UINT32 Size) {
  LogMessage(4, WSTR("Updating Block (0x%x)\n"), Address);
  if (Buffer == nullptr) {
    TraceLeave(WSTR("FuncOlmic_15h (Buffer is NULL)"));
    return FALSE;
  }
  // Signed 32-bit: a count of 0xFFFFFFFF (or above 0x7FFFFFFE) allows none.
  const INT32 verifyReads = static_cast<INT32>(g_sFunctionalSwitch.VerifyErrorRetryCount + 1u);

  if (g_sFunctionalSwitch.CompareBeforeWrite == 1) {
    const INT32 same = ReadAndCompare(Address, Buffer, Size);
    if (same < 0)
      return FailBlock(kBlockFailureCompareRead, Address, 0,
                       WSTR("FuncOlmic_15h (Read error while compare)"));
    if (same == 1) {
      TraceLeave(WSTR("FuncOlmic_15h (same data)"));
      return TRUE;
    }
  }

  UINT8 status = OLMIC_SUCCESS;
  if (!Olmic_15h(Buffer, Size, Address, &status))
    return FailBlock(kBlockFailureWrite, Address, status, WSTR("FuncOlmic_15h (Olmic failed)"));
  if (status == kOlmicStatusWriteNoVerify || g_sFunctionalSwitch.VerifyAfterWrite != 1) return TRUE;

  for (INT32 read = 0; read < verifyReads; ++read) {
    const INT32 same = ReadAndCompare(Address, Buffer, Size);
    if (same < 0)
      return FailBlock(kBlockFailureVerifyRead, Address, 0,
                       WSTR("FuncOlmic_15h (Read error while verify)"));
    if (same == 1) {
      TraceLeave(WSTR("FuncOlmic_15h (Verified)"));
      return TRUE;
    }
  }
  return FailBlock(kBlockFailureVerify, Address, 0, WSTR("FuncOlmic_15h (Verify error)"));
}

BOOLEAN UpdateProcEntire(UINT8* Image) {
  const UINT32 romSize = GetRomSize();
  FLASH_BLOCK* table = CopyBlockTable();
  const UINT32 count = GetBlockCount();
  TraceEnter(WSTR("UpdateProcEntire"));
  m_sLastBlockFailure = {kBlockFailureNone, 0, 0};
  if (table == nullptr) {
    m_sLastBlockFailure = {kBlockFailureMemory, 0, 0};
    TraceLeave(WSTR("UpdateProcEntire (Allocate memory failed)"));
    return FALSE;
  }
  if (Image == nullptr || !BlockTableCoversRom(table, count, romSize)) {
    if (Image != nullptr) m_sLastBlockFailure = {kBlockFailureTable, 0, 0};
    FreeSmiPool(table);
    TraceLeave(Image == nullptr
                   ? WSTR("UpdateProcEntire (Image is NULL)")
                   : WSTR("UpdateProcEntire (Block table does not match the ROM size)"));
    return FALSE;
  }
  LogMessage(4, WSTR("===== Rom Table ===== \n"));
  DumpBlockTable(table, count);
  LogMessage(4, WSTR("===== Rom Table ===== \n"));

  UINT32 offset = 0;
  for (UINT32 i = 0; i < count && offset < romSize; ++i) {
    const FLASH_BLOCK row = table[i];
    const UINT32 blockOffset = offset;
    offset += row.Size;
    if (row.Reserved == 1) continue;
    if (!FuncOlmic_15h(row.Address, Image + blockOffset, row.Size)) {
      FreeSmiPool(table);
      TraceLeave(WSTR("UpdateProcEntire (15h fail)"));
      return FALSE;
    }
    ReportProgress(Percent(offset, romSize));
  }
  FreeSmiPool(table);
  TraceLeave(WSTR("UpdateProcEntire"));
  return TRUE;
}

BOOLEAN UpdateProcFsa(UINT8* Data) {
  TraceEnter(WSTR("UpdateProcFsa"));
  m_sLastBlockFailure = {kBlockFailureNone, 0, 0};
  const UINT32 size = g_sFunctionalSwitch.UpdateSize;
  const UINT32 address = g_sFunctionalSwitch.UpdateAddress;
  if (size == 0) {
    TraceLeave(WSTR("UpdateProcFsa"));
    return TRUE;
  }
  if (Data == nullptr || static_cast<UINT64>(address) + size > 0x100000000ull) {
    TraceLeave(Data == nullptr ? WSTR("UpdateProcFsa (Data is NULL)")
                               : WSTR("UpdateProcFsa (Range beyond 4 GiB)"));
    return FALSE;
  }
  UINT32 offset = 0;
  do {
    // The last chunk carries only what is left: Data holds UpdateSize bytes.
    const UINT32 left = size - offset;
    const UINT32 chunk = left < kFsaChunkSize ? left : kFsaChunkSize;
    if (!FuncOlmic_15h(address + offset, Data + offset, chunk)) {
      TraceLeave(WSTR("UpdateProcFsa (15h fail)"));
      return FALSE;
    }
    offset += chunk;
    ReportProgress(Percent(offset, size));
  } while (offset < size);
  TraceLeave(WSTR("UpdateProcFsa"));
  return TRUE;
}

BLOCK_FAILURE_RECORD LastBlockFailure() {
  return m_sLastBlockFailure;
}

void PrintBlockWriteFailure() {
  const BLOCK_FAILURE_RECORD& f = m_sLastBlockFailure;
  switch (f.Kind) {
    case kBlockFailureCompareRead:
      Print(WSTR("\r\nError: the block at 0x%08x could not be read to compare it\r\n"), f.Address);
      break;
    case kBlockFailureWrite:
      Print(WSTR("\r\nError: the firmware refused to write the block at 0x%08x (status %02xh)\r\n"),
            f.Address, f.Status);
      break;
    case kBlockFailureVerifyRead:
      Print(WSTR("\r\nError: the block at 0x%08x could not be read back after writing\r\n"),
            f.Address);
      break;
    case kBlockFailureVerify:
      Print(WSTR("\r\nError: the block at 0x%08x does not read back as written\r\n"), f.Address);
      break;
    case kBlockFailureMemory:
      Print(WSTR("\r\nError: no memory for a copy of the block table\r\n"));
      break;
    case kBlockFailureTable:
      Print(WSTR("\r\nError: the firmware's block table does not cover the ROM\r\n"));
      break;
    case kBlockFailureNone:
      break;
  }
}

void ResetRomIoState() {
  m_sLastBlockFailure = {kBlockFailureNone, 0, 0};
  m_bMeLockStatus = FALSE;
}
