/** @file
  Erase and program of QEMU's pflash (Intel command set, one byte wide)
  from SMM. With the pflash's secure property on, only SMM reaches the part
  in its command modes.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Library/BaseMemoryLib.h>
#include <Library/PcdLib.h>

#include "OlmicSmm.h"

#define CFI_CLEAR_STATUS    0x50
#define CFI_READ_STATUS     0x70
#define CFI_BLOCK_ERASE     0x20
#define CFI_ERASE_CONFIRM   0xD0
#define CFI_PROGRAM_BYTE    0x10
#define CFI_READ_ARRAY      0xFF

#define CFI_STATUS_READY    BIT7
#define CFI_STATUS_ERRORS   (BIT5 | BIT4 | BIT3 | BIT1)

//
// Status reads before a command counts as timed out.
//
#define CFI_POLL_LIMIT  1000000

UINT32
OlmicFlashBase (
  VOID
  )
{
  return PcdGet32 (PcdOvmfFdBaseAddress);
}

UINT32
OlmicFlashSize (
  VOID
  )
{
  return PcdGet32 (PcdOvmfFirmwareFdSize);
}

BOOLEAN
OlmicInFlash (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  UINT64  Base;

  Base = OlmicFlashBase ();
  return Address >= Base && Length <= OlmicFlashSize () &&
         Address - Base <= OlmicFlashSize () - Length;
}

STATIC
volatile UINT8 *
FlashByte (
  IN UINT32  Offset
  )
{
  return (volatile UINT8 *)(UINTN)(OlmicFlashBase () + Offset);
}

/**
  Polls the status register at Offset until the part is ready.

  @retval TRUE  Ready without an error bit.
**/
STATIC
BOOLEAN
WaitReady (
  IN UINT32  Offset
  )
{
  UINTN  Poll;
  UINT8  Status;

  for (Poll = 0; Poll < CFI_POLL_LIMIT; Poll++) {
    *FlashByte (Offset) = CFI_READ_STATUS;
    Status              = *FlashByte (Offset);
    if ((Status & CFI_STATUS_READY) != 0) {
      return (BOOLEAN)((Status & CFI_STATUS_ERRORS) == 0);
    }
  }

  return FALSE;
}

VOID
OlmicFlashRead (
  IN  UINT32  Offset,
  OUT UINT8   *Buffer,
  IN  UINT32  Length
  )
{
  UINT32  Index;

  *FlashByte (Offset) = CFI_READ_ARRAY;
  for (Index = 0; Index < Length; Index++) {
    Buffer[Index] = *FlashByte (Offset + Index);
  }
}

BOOLEAN
OlmicFlashWriteBlock (
  IN UINT32       BlockOffset,
  IN CONST UINT8  *Data
  )
{
  UINT32   Index;
  BOOLEAN  Ok;

  *FlashByte (BlockOffset) = CFI_CLEAR_STATUS;
  *FlashByte (BlockOffset) = CFI_BLOCK_ERASE;
  *FlashByte (BlockOffset) = CFI_ERASE_CONFIRM;
  Ok                       = WaitReady (BlockOffset);

  //
  // An erased byte reads FFh: only the others are programmed.
  //
  for (Index = 0; Ok && Index < OLMIC_BLOCK_SIZE; Index++) {
    if (Data[Index] == 0xFF) {
      continue;
    }

    *FlashByte (BlockOffset + Index) = CFI_PROGRAM_BYTE;
    *FlashByte (BlockOffset + Index) = Data[Index];
    Ok                               = WaitReady (BlockOffset + Index);
  }

  *FlashByte (BlockOffset) = CFI_CLEAR_STATUS;
  *FlashByte (BlockOffset) = CFI_READ_ARRAY;
  if (!Ok) {
    return FALSE;
  }

  for (Index = 0; Index < OLMIC_BLOCK_SIZE; Index++) {
    if (*FlashByte (BlockOffset + Index) != Data[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}
