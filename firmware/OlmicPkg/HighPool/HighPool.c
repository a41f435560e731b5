/** @file
  Serves pool allocations of 1 MiB and more from an arena above 4 GiB.

  OVMF hands out pool below 4 GiB even with much memory; firmware on large
  machines does not. Loaded from the Shell (`load HighPool.efi`) before an
  update, this driver puts every large pool of what runs afterwards (the
  Shell's file buffers, the launcher's and the core's copies of the images)
  above 4 GiB, so that a run shows the updater hands the firmware only
  buffers below 4 GiB. Pages are left alone. Each large pool is logged on
  QEMU's debug console (port 0x402).

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Library/OlmicSupportLib.h>
#include <Library/UefiBootServicesTableLib.h>

#define HIGH_POOL_THRESHOLD   SIZE_1MB
#define HIGH_POOL_ARENA_SIZE  SIZE_256MB

STATIC EFI_ALLOCATE_POOL     mOriginalAllocatePool;
STATIC EFI_FREE_POOL         mOriginalFreePool;
STATIC EFI_PHYSICAL_ADDRESS  mArenaBase;
STATIC EFI_PHYSICAL_ADDRESS  mArenaEnd;
STATIC EFI_PHYSICAL_ADDRESS  mArenaNext;

/**
  A large request from the arena (never reused: an update's pools fit it
  many times over), anything else from the firmware's pool.
**/
STATIC
EFI_STATUS
EFIAPI
HighAllocatePool (
  IN  EFI_MEMORY_TYPE  PoolType,
  IN  UINTN            Size,
  OUT VOID             **Buffer
  )
{
  if ((Buffer != NULL) && (Size >= HIGH_POOL_THRESHOLD) && (Size <= mArenaEnd - mArenaNext)) {
    *Buffer    = (VOID *)(UINTN)mArenaNext;
    mArenaNext = ALIGN_VALUE (mArenaNext + Size, SIZE_4KB);
    if (mArenaNext > mArenaEnd) {
      mArenaNext = mArenaEnd;
    }

    OlmicLog ("OLMIC high pool: 0x%lx (0x%lx bytes)", (UINT64)(UINTN)*Buffer, (UINT64)Size);
    return EFI_SUCCESS;
  }

  return mOriginalAllocatePool (PoolType, Size, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
HighFreePool (
  IN VOID  *Buffer
  )
{
  if (((UINTN)Buffer >= mArenaBase) && ((UINTN)Buffer < mArenaEnd)) {
    return EFI_SUCCESS;
  }

  return mOriginalFreePool (Buffer);
}

EFI_STATUS
EFIAPI
HighPoolEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  EFI_TPL     OldTpl;

  Status = OlmicAllocatePagesAbove4GiB (EFI_SIZE_TO_PAGES (HIGH_POOL_ARENA_SIZE), &mArenaBase);
  if (EFI_ERROR (Status)) {
    OlmicLog ("OLMIC high pool: no memory above 4 GiB to serve from (%r)", Status);
    return Status;
  }

  mArenaEnd  = mArenaBase + HIGH_POOL_ARENA_SIZE;
  mArenaNext = mArenaBase;

  OldTpl                = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  mOriginalAllocatePool = gBS->AllocatePool;
  mOriginalFreePool     = gBS->FreePool;
  gBS->AllocatePool     = HighAllocatePool;
  gBS->FreePool         = HighFreePool;
  gBS->Hdr.CRC32        = 0;
  gBS->CalculateCrc32 (gBS, gBS->Hdr.HeaderSize, &gBS->Hdr.CRC32);
  gBS->RestoreTPL (OldTpl);
  OlmicLog (
    "OLMIC high pool: pools of 0x%x bytes and more from 0x%lx-0x%lx",
    HIGH_POOL_THRESHOLD,
    mArenaBase,
    mArenaEnd - 1
    );
  return EFI_SUCCESS;
}
