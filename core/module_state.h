// The state of every module of the core in one table: each module keeps
// its mutable globals in its own source file with one reset function that
// returns them (and frees what they hold) to the values of a freshly
// loaded driver. The driver's Unload and the tests walk this table, so a
// module whose reset is listed here is reset by both.
#pragma once

#include "uefi.h"

typedef void (*MODULE_STATE_RESET)();

// The resets, higher layers first and the log last, so that a reset that
// still logs finds the log in place.
extern const MODULE_STATE_RESET kModuleStateResets[];
extern const UINTN kModuleStateResetCount;

// Runs every reset of the table in order.
void ResetModuleStates();
