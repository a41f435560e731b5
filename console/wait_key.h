// Waiting for a key stroke at a prompt.
#pragma once

#include "uefi.h"

// Polls the console input (ReadKeyStroke) until a call answers anything
// other than EFI_NOT_READY and discards the key. Between polls it stalls
// for a millisecond. Returns at once when there is no console input.
void WaitForAnyKey();
