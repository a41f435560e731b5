// The firmware's command filter block; see the header.
#include "settings/filter_block.h"

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/find_signature.h"
#include "base/signature.h"
#include "console/log.h"
#include "console/efi_globals.h"

UINT8* g_pbyFilterBlock = nullptr;

namespace {

UINT32 ReadLength(const UINT8* Header) {
  return ReadLe32(Header + 8);
}

// The signature, built at run time from a template ('#' stands for '$')
// so that it occurs in the image only where the firmware puts it.
const CHAR8 kSignatureTemplate[9] = "#CMDFILT";

UINT8* AllocateCopy(const UINT8* Source, UINT32 Length) {
  if (gBS == nullptr) return nullptr;
  VOID* buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Length, &buffer)) || buffer == nullptr) {
    return nullptr;
  }
  CopyBytes(buffer, Source, Length);
  return static_cast<UINT8*>(buffer);
}

}  // namespace

BOOLEAN KeepFilterBlock(const UINT8* Buffer, UINT32 Size) {
  if (Buffer == nullptr) return FALSE;
  UINT8 signature[8];
  BuildSignature(signature, kSignatureTemplate, sizeof(signature));
  UINT32 offset = 0;
  if (!FindSignature(Buffer, Size, signature, sizeof(signature), &offset)) return FALSE;
  // The header has to fit before its length field may be read.
  if (Size - offset < kFilterBlockHeaderSize) return FALSE;
  const UINT32 length = ReadLength(Buffer + offset);
  // The length is compared with the bytes that remain, not added to offset, since that sum could
  // wrap. With Size 100 and offset 60, lengths from 12 to 40 pass.
  if (length < kFilterBlockHeaderSize || length > Size - offset) return FALSE;

  // The new copy exists before the old block is freed, so a failed allocation leaves the earlier
  // block in place.
  UINT8* copy = AllocateCopy(Buffer + offset, length);
  if (copy == nullptr) return FALSE;
  if (g_pbyFilterBlock != nullptr) gBS->FreePool(g_pbyFilterBlock);
  g_pbyFilterBlock = copy;

  LogMessage(4, WSTR("===== 10h Filter table ===== \n"));
  LogDump(g_pbyFilterBlock + kFilterBlockHeaderSize, length - kFilterBlockHeaderSize);
  LogMessage(4, WSTR("===== 10h Filter table ===== \n"));
  return TRUE;
}

void GetFilterTable(UINT8** Copy) {
  if (Copy == nullptr || g_pbyFilterBlock == nullptr) return;
  const UINT32 length = ReadLength(g_pbyFilterBlock);
  UINT8* copy = AllocateCopy(g_pbyFilterBlock, length);
  if (copy == nullptr) return;
  // A kept block of 20 bytes gives a copy that says 8. The minimum of 12 enforced by
  // KeepFilterBlock stops this subtraction from wrapping. The copy itself is still 20 bytes long,
  // header included.
  WriteLe32(copy + 8, length - kFilterBlockHeaderSize);
  *Copy = copy;
}

// Meant for copies from GetFilterTable; for g_pbyFilterBlock itself the result would be 12 too
// high.
UINT32 FilterTableLength(const UINT8* Copy) {
  return Copy == nullptr ? 0 : ReadLength(Copy);
}

void ResetFilterBlockState() {
  if (g_pbyFilterBlock != nullptr && gBS != nullptr) gBS->FreePool(g_pbyFilterBlock);
  g_pbyFilterBlock = nullptr;
}
