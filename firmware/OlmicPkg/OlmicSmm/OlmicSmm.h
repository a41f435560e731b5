/** @file
  The OLMIC software-SMI interface of this QEMU board: what the handler's
  parts share.

  A caller writes the command value to the SMI command port (0xB2) with the
  function number in AH and the interface signature in EBX; the handler reads
  the caller's registers from the save state of the CPU that raised the SMI,
  answers, and writes the status back into AL.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef OLMIC_SMM_H_
#define OLMIC_SMM_H_

#include <PiSmm.h>
#include <OlmicInterface.h>
#include <Library/OlmicSupportLib.h>


//
// Status values in AL.
//
#define OLMIC_STATUS_SUCCESS            0x00
#define OLMIC_STATUS_INVALID_PARAMETER  0x01
#define OLMIC_STATUS_BAD_BUFFER         0x02
#define OLMIC_STATUS_DEVICE_ERROR       0x04
#define OLMIC_STATUS_NOT_SUPPORTED      0xEF

//
// QEMU's pflash: 4 KiB erase blocks.
//
#define OLMIC_BLOCK_SIZE  SIZE_4KB

typedef struct {
  UINT64    Rax;
  UINT64    Rbx;
  UINT64    Rcx;
  UINT64    Rdx;
  UINT64    Rsi;
  UINT64    Rdi;
} OLMIC_REGISTERS;

/**
  Base and size of the flash window.
**/
UINT32
OlmicFlashBase (
  VOID
  );

UINT32
OlmicFlashSize (
  VOID
  );

/**
  Whether [Address, Address + Length) lies wholly inside the flash window.
**/
BOOLEAN
OlmicInFlash (
  IN UINT64  Address,
  IN UINT64  Length
  );

/**
  Reads Length bytes of the flash at Offset into Buffer (read-array mode).
**/
VOID
OlmicFlashRead (
  IN  UINT32  Offset,
  OUT UINT8   *Buffer,
  IN  UINT32  Length
  );

/**
  Erases the block at BlockOffset and programs Data (one block) into it, then
  reads it back.

  @retval TRUE   The block holds Data.
  @retval FALSE  The part reported an error, timed out, or reads back other
                 bytes.
**/
BOOLEAN
OlmicFlashWriteBlock (
  IN UINT32       BlockOffset,
  IN CONST UINT8  *Data
  );

#endif
