/*
 * Compares GUIDs bytewise; NULL is settled first, even against NULL.
 */
#include "base/guid.h"

#include "base/bytes.h"

BOOLEAN GuidEqual(const EFI_GUID* A, const EFI_GUID* B) {
  if (A == nullptr || B == nullptr) return FALSE;
  return BytesEqual(A, B, sizeof(EFI_GUID));
}
