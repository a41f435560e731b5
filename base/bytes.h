// Byte-buffer fill, copy and compare for freestanding code. Compare and
// copy work a 64-bit word at a time and handle the tail bytewise, so they
// never touch a byte outside the buffers they are given.
#pragma once

#include "uefi.h"

// Bytes bytes at Buffer set to 0 or to Value. A NULL Buffer is ignored.
void ZeroBytes(VOID* Buffer, UINTN Bytes);
void FillBytes(VOID* Buffer, UINTN Bytes, UINT8 Value);

// Bytes bytes from Source to Destination; the two must not overlap. NULL
// on either side copies nothing.
void CopyBytes(VOID* Destination, const VOID* Source, UINTN Bytes);

// TRUE when the Bytes bytes at A and at B are the same (always for 0
// bytes); a NULL buffer with a non-zero count is never equal.
BOOLEAN BytesEqual(const VOID* A, const VOID* B, UINTN Bytes);
