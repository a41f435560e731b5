/** @file
  One line per event on QEMU's debug console (isa-debugcon at port 0x402),
  so that a test reads the calls the handler answered.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Library/IoLib.h>
#include <Library/PrintLib.h>

#include "OlmicSmm.h"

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
