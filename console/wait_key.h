// Waiting for a key stroke at a prompt.
#pragma once

#include "uefi.h"

// Polls the console input (ReadKeyStroke) while it answers EFI_NOT_READY,
// stalling a millisecond between polls. TRUE with the key in *Key when one
// came; FALSE (and *Key zeroed) when there is no console input or it fails
// for another reason.
BOOLEAN ReadOneKey(EFI_INPUT_KEY* Key);

// The same, the key discarded.
void WaitForAnyKey();
