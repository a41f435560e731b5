// The by-name lookup of protocol slot 34: further entry points of the core
// identified by wide-character names. Every entry is an EFIAPI function; a
// caller casts the VOID* it gets to the entry's type.
#pragma once

#include "flash_core_protocol.h"
#include "uefi.h"

constexpr UINTN kNamedEntryCount = 20;

// Fills Table (Rows rows) with the named entries in table order followed by
// the terminating row (Function NULL), as far as Rows allows; returns the
// number of rows written. kNamedEntryCount + 1 rows hold the whole table.
UINTN BuildNamedEntryTable(NAMED_ENTRY* Table, UINTN Rows);

// Slot 34: the function of the first row whose name equals Name when the
// letters A-Z are compared without case. No match (or NULL): logs the
// "not found ptr" warning at level 4 and returns NULL.
VOID* EFIAPI GetNamedEntry(CHAR16* Name);
