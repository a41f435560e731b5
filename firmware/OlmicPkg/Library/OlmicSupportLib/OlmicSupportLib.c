/** @file
  The debug-console line, the SMRAM ranges and the pages above 4 GiB the
  package's modules share.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/OlmicSupportLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmAccess2.h>

#define OLMIC_DEBUG_PORT  0x402

VOID
EFIAPI
OlmicLog (
  IN CONST CHAR8  *Format,
  ...
  )
{
  CHAR8    Line[200];
  VA_LIST  Marker;
  UINTN    Length;
  UINTN    Index;

  VA_START (Marker, Format);
  Length = AsciiVSPrint (Line, sizeof (Line), Format, Marker);
  VA_END (Marker);
  for (Index = 0; Index < Length; Index++) {
    IoWrite8 (OLMIC_DEBUG_PORT, (UINT8)Line[Index]);
  }

  IoWrite8 (OLMIC_DEBUG_PORT, '\n');
}

EFI_STATUS
EFIAPI
OlmicSmramRanges (
  OUT EFI_SMRAM_DESCRIPTOR  **Ranges,
  OUT UINTN                 *Count
  )
{
  EFI_SMM_ACCESS2_PROTOCOL  *Access;
  EFI_SMRAM_DESCRIPTOR      *Map;
  EFI_STATUS                Status;
  UINTN                     Size;

  *Ranges = NULL;
  *Count  = 0;
  Status  = gBS->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&Access);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Size   = 0;
  Status = Access->GetCapabilities (Access, &Size, NULL);
  if ((Status != EFI_BUFFER_TOO_SMALL) || (Size < sizeof (EFI_SMRAM_DESCRIPTOR))) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  Map = AllocatePool (Size);
  if (Map == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = Access->GetCapabilities (Access, &Size, Map);
  if (EFI_ERROR (Status)) {
    FreePool (Map);
    return Status;
  }

  *Ranges = Map;
  *Count  = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OlmicAllocatePagesAbove4GiB (
  IN  UINTN                 Pages,
  OUT EFI_PHYSICAL_ADDRESS  *Address
  )
{
  EFI_MEMORY_DESCRIPTOR  *Map;
  EFI_MEMORY_DESCRIPTOR  *Entry;
  UINTN                  MapSize;
  UINTN                  Key;
  UINTN                  DescriptorSize;
  UINT32                 Version;
  EFI_STATUS             Status;
  UINTN                  At;

  *Address = 0;
  MapSize  = 0;
  Status   = gBS->GetMemoryMap (&MapSize, NULL, &Key, &DescriptorSize, &Version);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  //
  // Room for the descriptors the allocation of the map itself may add.
  //
  MapSize += 8 * DescriptorSize;
  Map      = AllocatePool (MapSize);
  if (Map == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = gBS->GetMemoryMap (&MapSize, Map, &Key, &DescriptorSize, &Version);
  if (EFI_ERROR (Status)) {
    FreePool (Map);
    return Status;
  }

  Status = EFI_NOT_FOUND;
  for (At = 0; At + DescriptorSize <= MapSize; At += DescriptorSize) {
    Entry = (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map + At);
    if ((Entry->Type != EfiConventionalMemory) || (Entry->PhysicalStart < SIZE_4GB) ||
        (Entry->NumberOfPages < Pages))
    {
      continue;
    }

    *Address = Entry->PhysicalStart;
    Status   = gBS->AllocatePages (AllocateAddress, EfiBootServicesData, Pages, Address);
    if (!EFI_ERROR (Status)) {
      break;
    }

    *Address = 0;
  }

  FreePool (Map);
  return Status;
}
