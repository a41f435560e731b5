/** @file
  What the two halves of the OLMIC interface on this board agree on: the SMI
  command port, the command value published behind the legacy-area marker,
  and the signature a caller puts into EBX.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#ifndef OLMIC_INTERFACE_H_
#define OLMIC_INTERFACE_H_

#define OLMIC_SMI_PORT     0xB2
#define OLMIC_SMI_COMMAND  0xE3

//
// "$K4N", '$' in bits 24-31.
//
#define OLMIC_SIGNATURE  0x244B344E

//
// Where the DXE part writes "$OLMIC" and the command value: a 16-byte
// boundary of the legacy area a caller scans (0xE0000, 8 KiB).
//
#define OLMIC_MARKER_ADDRESS  0xE0200

#endif
