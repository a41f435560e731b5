// Signatures built at run time. A search pattern or record signature is
// never stored whole in an image: it is kept as a template in which '#'
// stands for each '$', and built into a working buffer when needed, so each
// signature occurs once in a built image (where it belongs).
#pragma once

#include "uefi.h"

// The Length bytes of Template into Out, each '#' replaced by '$'. The
// stores are volatile, so the compiler cannot fold the result back into a
// constant of the image.
void BuildSignature(VOID* Out, const VOID* Template, UINTN Length);
