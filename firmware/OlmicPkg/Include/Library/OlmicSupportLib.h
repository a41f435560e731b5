/** @file
  What the modules of this package share: one line on QEMU's debug
  console, the SMRAM ranges, and pages above 4 GiB.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef OLMIC_SUPPORT_LIB_H_
#define OLMIC_SUPPORT_LIB_H_

#include <PiDxe.h>

/**
  Writes one line to QEMU's debug console (isa-debugcon at port 0x402),
  with a line break.
**/
VOID
EFIAPI
OlmicLog (
  IN CONST CHAR8  *Format,
  ...
  );

/**
  The SMRAM ranges (EFI_SMM_ACCESS2_PROTOCOL), in pool of the caller's kind
  (SMRAM for an SMM driver); the caller frees them.
**/
EFI_STATUS
EFIAPI
OlmicSmramRanges (
  OUT EFI_SMRAM_DESCRIPTOR  **Ranges,
  OUT UINTN                 *Count
  );

/**
  Pages of conventional memory that lie wholly above 4 GiB, as boot-services
  data at the start of the first free range of the memory map that holds
  them.

  @retval EFI_NOT_FOUND  No free range above 4 GiB holds them.
**/
EFI_STATUS
EFIAPI
OlmicAllocatePagesAbove4GiB (
  IN  UINTN                 Pages,
  OUT EFI_PHYSICAL_ADDRESS  *Address
  );

#endif
