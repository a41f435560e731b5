/** @file
  Publishes the OLMIC interface marker: "$OLMIC" and the SMI command value
  on a 16-byte boundary of the legacy area at 0xE0000, where a caller looks
  for it. On q35 that range reads FFh and ignores writes until the host
  bridge's PAM5 register maps it to DRAM; the marker is written with the
  lower half of PAM5 set to read and write, which is then left read-only.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PciLib.h>
#include <OlmicInterface.h>

//
// PAM5 (bus 0, device 0, function 0, offset 95h): bits 1:0 cover
// 0xE0000-0xE3FFF, bits 5:4 0xE4000-0xE7FFF; 11b reads and writes DRAM,
// 01b reads DRAM only.
//
#define Q35_PAM5          PCI_LIB_ADDRESS (0, 0, 0, 0x95)
#define PAM_LOW_MASK      0x03
#define PAM_LOW_RW        0x03
#define PAM_LOW_RO        0x01

EFI_STATUS
EFIAPI
OlmicDxeEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UINT8  Pam;
  UINT8  Marker[7];

  //
  // Built here, so that this module does not hold the marker itself.
  //
  CopyMem (Marker, "#OLMIC", 6);
  Marker[0] = '$';
  Marker[6] = OLMIC_SMI_COMMAND;

  Pam = PciRead8 (Q35_PAM5);
  PciWrite8 (Q35_PAM5, (UINT8)((Pam & ~PAM_LOW_MASK) | PAM_LOW_RW));
  CopyMem ((VOID *)(UINTN)OLMIC_MARKER_ADDRESS, Marker, sizeof (Marker));
  PciWrite8 (Q35_PAM5, (UINT8)((Pam & ~PAM_LOW_MASK) | PAM_LOW_RO));
  return EFI_SUCCESS;
}
