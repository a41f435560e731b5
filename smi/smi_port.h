// Discovery of the SMI command port (the FADT's SMI_CMD, reached through
// the RSDP of the UEFI configuration table and the RSDT) and of the SMI
// command value (the byte after the "$OLMIC" marker in the legacy BIOS
// area at physical address 0xE0000).
#pragma once

#include "uefi.h"

// Physical window of the legacy BIOS area that is searched, and the step.
constexpr UINTN kLegacyAreaBase = 0xE0000;
constexpr UINTN kLegacyAreaSize = 0x2000;
constexpr UINTN kLegacyMarkerStep = 16;

// Sets g_bySmiCommand (marker byte; the earlier value without a marker; 0
// becomes 0xEF) and g_wSmiPort (FADT SMI_CMD, low 16 bits). TRUE when both
// are set; the failures write their error text to the console.
BOOLEAN FindSMICommadPort();
