/** @file
  Calls the OLMIC handler with registers it must refuse and checks each
  answer: buffers in SMRAM, above or across 4 GiB, over the flash or in the
  first page, flash ranges outside the flash, an unknown function. A write
  whose source lies in SMRAM must leave the flash as it was; a completion
  record above 4 GiB (16h takes a 64-bit pointer) is taken. Prints one line
  per case ("PROBE <case>: status XXh, expected YYh") and a last line
  "PROBE RESULT: N of M as expected"; exits with EFI_SUCCESS only when every
  case answered as expected.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <PiDxe.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/OlmicSupportLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <OlmicInterface.h>

#define STATUS_SUCCESS        0x00
#define STATUS_INVALID        0x01
#define STATUS_BAD_BUFFER     0x02
#define STATUS_NOT_SUPPORTED  0xEF

typedef struct {
  CONST CHAR16    *Name;
  UINT8           Function;
  UINT64          Rcx;
  UINT64          Rsi;
  UINT64          Rdi;
  UINT8           Expected;
} PROBE_CASE;

/**
  One call of the interface: the command value in AL, the function in AH,
  the signature in EBX, the port in DX; AL of the answer.
**/
STATIC
UINT8
OlmicCall (
  IN UINT8   Function,
  IN UINT64  Rcx,
  IN UINT64  Rsi,
  IN UINT64  Rdi
  )
{
  UINT64  Rax;
  UINT64  Rbx;
  UINT64  Rdx;

  Rax = LShiftU64 (Function, 8) | OLMIC_SMI_COMMAND;
  Rbx = OLMIC_SIGNATURE;
  Rdx = OLMIC_SMI_PORT;
  __asm__ __volatile__ (
    "outb %%al, %%dx"
    : "+a" (Rax), "+b" (Rbx), "+c" (Rcx), "+d" (Rdx), "+S" (Rsi), "+D" (Rdi)
    :
    : "memory"
    );
  return (UINT8)Rax;
}

/**
  The start of the first SMRAM range.
**/
STATIC
EFI_STATUS
SmramStart (
  OUT UINT64  *Start
  )
{
  EFI_SMRAM_DESCRIPTOR  *Ranges;
  UINTN                 Count;
  EFI_STATUS            Status;

  Status = OlmicSmramRanges (&Ranges, &Count);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Start = Ranges[0].CpuStart;
  FreePool (Ranges);
  return EFI_SUCCESS;
}

/**
  One page of conventional memory above 4 GiB, holding a completion record
  ("$FINISHI", its size 13, status 1); 0 when there is none.
**/
STATIC
UINT64
HighCompletionRecord (
  VOID
  )
{
  EFI_PHYSICAL_ADDRESS  Page;
  UINT8                 *Record;

  if (EFI_ERROR (OlmicAllocatePagesAbove4GiB (1, &Page))) {
    return 0;
  }

  Record = (UINT8 *)(UINTN)Page;
  CopyMem (Record, "#FINISHI", 8);
  Record[0]  = '$';
  Record[8]  = 13;
  Record[9]  = 0;
  Record[10] = 0;
  Record[11] = 0;
  Record[12] = 1;
  return Page;
}

EFI_STATUS
EFIAPI
OlmicProbeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UINT64      Smram;
  UINT64      Flash;
  UINT64      Block;
  UINT64      High;
  UINT8       *Before;
  UINT8       *Good;
  EFI_STATUS  Status;
  UINTN       Index;
  UINTN       Passed;
  UINT8       Answer;

  Status = SmramStart (&Smram);
  if (EFI_ERROR (Status)) {
    Print (L"PROBE RESULT: the SMRAM ranges are unknown (%r)\n", Status);
    return Status;
  }

  High   = HighCompletionRecord ();
  Flash  = PcdGet32 (PcdOvmfFdBaseAddress);
  Block  = Flash + PcdGet32 (PcdOvmfFirmwareFdSize) / 2;
  Before = AllocateCopyPool (SIZE_4KB, (VOID *)(UINTN)Block);
  Good   = AllocatePages (1);
  if ((Before == NULL) || (Good == NULL)) {
    Print (L"PROBE RESULT: out of memory\n");
    return EFI_OUT_OF_RESOURCES;
  }

  {
    CONST PROBE_CASE  Cases[] = {
      { L"identity into SMRAM",           0x11, 0,          0,                    Smram,                STATUS_BAD_BUFFER    },
      { L"identity at a 64-bit address",  0x11, 0,          0,                    SIZE_4GB + SIZE_4KB,  STATUS_BAD_BUFFER    },
      { L"identity across 4 GiB",         0x11, 0,          0,                    SIZE_4GB - 0x100,     STATUS_BAD_BUFFER    },
      { L"identity over the flash",       0x11, 0,          0,                    Flash,                STATUS_BAD_BUFFER    },
      { L"identity in the first page",    0x11, 0,          0,                    0x10,                 STATUS_BAD_BUFFER    },
      { L"read into SMRAM",               0x14, SIZE_4KB,   Smram,                Flash,                STATUS_BAD_BUFFER    },
      { L"write from SMRAM",              0x15, SIZE_4KB,   Smram,                Block,                STATUS_BAD_BUFFER    },
      { L"read past the flash's end",     0x14, SIZE_4KB,   (UINTN)Good,          SIZE_4GB - 0x800,     STATUS_INVALID       },
      { L"read of 4 GiB less one byte",   0x14, 0xFFFFFFFF, (UINTN)Good,          Flash,                STATUS_INVALID       },
      { L"read below the flash",          0x14, SIZE_4KB,   (UINTN)Good,          Flash - SIZE_4KB,     STATUS_INVALID       },
      { L"completion record in SMRAM",    0x16, 0,          Smram,                0,                    STATUS_BAD_BUFFER    },
      //
      // RSI of 16h is a full 64-bit pointer: a record above 4 GiB is taken
      // (action 0: nothing happens). Without memory there the call meets
      // the first page and is refused, which fails the case.
      //
      { L"completion record above 4 GiB", 0x16, 0,          High,                 0,                    STATUS_SUCCESS       },
      { L"an unknown function",           0x55, 0,          0,                    0,                    STATUS_NOT_SUPPORTED },
      { L"identity into a good buffer",   0x11, 0,          0,                    (UINTN)Good,          STATUS_SUCCESS       },
    };

    Passed = 0;
    for (Index = 0; Index < ARRAY_SIZE (Cases); Index++) {
      Answer = OlmicCall (Cases[Index].Function, Cases[Index].Rcx, Cases[Index].Rsi, Cases[Index].Rdi);
      Print (
        L"PROBE %s: status %02xh, expected %02xh\n",
        Cases[Index].Name,
        Answer,
        Cases[Index].Expected
        );
      if (Answer == Cases[Index].Expected) {
        Passed++;
      }
    }

    //
    // The refused write changed nothing, and the good identity call
    // answered the model.
    //
    if (CompareMem (Before, (VOID *)(UINTN)Block, SIZE_4KB) != 0) {
      Print (L"PROBE the refused write changed the flash at 0x%lx\n", Block);
      Passed = 0;
    }

    if (CompareMem (Good, L"K4N", 6) != 0) {
      Print (L"PROBE the identity call did not answer the model\n");
      Passed = 0;
    }

    Print (L"PROBE RESULT: %d of %d as expected\n", (UINT32)Passed, (UINT32)ARRAY_SIZE (Cases));
    return Passed == ARRAY_SIZE (Cases) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
}
