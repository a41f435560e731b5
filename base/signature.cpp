/*
 * Copies a template byte for byte without adding a terminator: "#AB#" with Length 4 becomes
 * "$AB$".
 */
#include "base/signature.h"

void BuildSignature(VOID* Out, const VOID* Template, UINTN Length) {
  if (Out == nullptr || Template == nullptr) return;
  volatile UINT8* out = static_cast<UINT8*>(Out);
  const auto* in = static_cast<const UINT8*>(Template);
  for (UINTN i = 0; i < Length; ++i) out[i] = in[i] == '#' ? static_cast<UINT8>('$') : in[i];
}
