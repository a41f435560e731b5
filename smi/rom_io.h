// ROM reads (function 14h) and block writes (function 15h), and the two
// engines built on them: the block-by-block read of the whole ROM along the
// flash block table, and the writes of a whole image (UpdateProcEntire) or
// of a contiguous range (UpdateProcFsa) with compare-before-write and
// read-back verification.
#pragma once

#include "uefi.h"

// Bytes UpdateProcFsa hands to each 15h call: the smallest erase block of
// the parts the system is built for, so that a chunk never spans more than
// one block of a 4 KiB part and any part can take it.
constexpr UINT32 kFsaChunkSize = 0x1000;

// TRUE when the last ReadRomData met a block the firmware reported as
// ME-locked (status 2Ah). Protocol slot 25.
extern BOOLEAN m_bMeLockStatus;
BOOLEAN GetMeLockStatus();

// Reads Size bytes of the ROM at Address into a new zeroed pool buffer
// (*Buffer, the caller frees it; released here when Buffer is NULL).
// *Status is 00h, or 2Ah for a locked range (which still counts as read).
BOOLEAN Olmic_14h(UINT32 Size, UINT32 Address, UINT8* Status, UINT8** Buffer);
// The same with the lock state as a flag. On failure *Buffer is NULL.
BOOLEAN FuncOlmic_14h(UINT32 Address, UINT32 Size, UINT8** Buffer, BOOLEAN* MeLocked);
// Reads the whole ROM (every row of the table) into Buffer (at least the
// ROM size), reporting progress when asked; sets m_bMeLockStatus.
BOOLEAN ReadRomData(UINT8* Buffer, BOOLEAN ShowProgress);
// Protocol service: EFI_INVALID_PARAMETER (no buffer or size),
// EFI_BUFFER_TOO_SMALL (*Size below the ROM size, unchanged),
// EFI_UNSUPPORTED (the read failed) or EFI_SUCCESS.
EFI_STATUS ReadRomToBuffer(UINT8* Buffer, UINT32* Size);

// Writes Size bytes from Buffer to the ROM at Address. *Status is 00h, or
// 29h (written, not to be verified).
BOOLEAN Olmic_15h(UINT8* Buffer, UINT32 Size, UINT32 Address, UINT8* Status);
// One block with compare-before-write and verification as the switch says.
BOOLEAN FuncOlmic_15h(UINT32 Address, UINT8* Buffer, UINT32 Size);

// Why the last failed block write of FuncOlmic_15h or of the write engines
// failed, for the one line a flow shows; PrintBlockWriteFailure prints it.
enum BLOCK_FAILURE : UINT8 {
  kBlockFailureNone,
  kBlockFailureCompareRead,  // the block could not be read to compare
  kBlockFailureWrite,        // the firmware refused the write (status kept)
  kBlockFailureVerifyRead,   // it could not be read back
  kBlockFailureVerify,       // it did not read back as written
  kBlockFailureTable,        // the block table does not cover the ROM
  kBlockFailureMemory,       // no memory for the copy of the block table
};
struct BLOCK_FAILURE_RECORD {
  BLOCK_FAILURE Kind;
  UINT8 Status;  // the firmware's status of a refused write
  UINT32 Address;
};
BLOCK_FAILURE_RECORD LastBlockFailure();
void PrintBlockWriteFailure();
// Writes Image (laid out as the ROM, ROM size bytes) block by block,
// skipping reserved rows; stops at the first block that fails.
BOOLEAN UpdateProcEntire(UINT8* Image);
// Writes the switch's UpdateSize bytes of Data to UpdateAddress upward in
// chunks of kFsaChunkSize (the last one only as long as what is left).
BOOLEAN UpdateProcFsa(UINT8* Data);

// Back to the state of a freshly loaded driver.
void ResetRomIoState();
