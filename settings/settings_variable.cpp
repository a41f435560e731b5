// Settings from the one-shot firmware variable; see the header.
#include "settings/settings_variable.h"

#include "base/pool.h"
#include "console/log.h"
#include "console/efi_globals.h"
#include "settings/settings_loader.h"

const EFI_GUID kFlashIniSettingsGuid = {
    0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};

namespace {

constexpr UINTN kInitialBufferSize = 4096;
// A settings text is handed on with a 32-bit size; the loader needs a few
// bytes more than the text for its work buffers.
constexpr UINTN kMaxVariableSize = 0xFFFFFF00u;
// A variable that grows between two reads is read again; a firmware that
// keeps answering EFI_BUFFER_TOO_SMALL ends the attempt.
constexpr UINT32 kMaxReads = 4;

}  // namespace

BOOLEAN LoadOptionFromVariable() {
  TraceEnter(WSTR("LoadOptionFromVariable"));
  if (gBS == nullptr || gRT == nullptr) {
    TraceLeave(WSTR("LoadOptionFromVariable (Error occur)"));
    return FALSE;
  }
  EFI_STATUS status = EFI_SUCCESS;
  UINTN bufferSize = kInitialBufferSize;
  VOID* buffer = AllocateZeroedPool(gBS, EfiBootServicesData, bufferSize, &status);
  if (buffer == nullptr) {
    LogMessage(4, WSTR("Allocate variable data memory failed! %r\n"), status);
    TraceLeave(WSTR("LoadOptionFromVariable (Allocate memory failed)"));
    return FALSE;
  }

  EFI_GUID guid = kFlashIniSettingsGuid;
  UINT32 attributes = 0;
  UINTN dataSize = 0;
  for (UINT32 read = 0;; ++read) {
    dataSize = bufferSize;
    attributes = 0;
    status = gRT->GetVariable(WSTR("FlashINISettings"), &guid, &attributes, &dataSize, buffer);
    if (status != EFI_BUFFER_TOO_SMALL) break;
    // Only a larger size that the loader can take is worth another read.
    if (dataSize <= bufferSize || dataSize > kMaxVariableSize || read + 1 >= kMaxReads) break;
    gBS->FreePool(buffer);
    bufferSize = dataSize;
    buffer = AllocateZeroedPool(gBS, EfiBootServicesData, bufferSize, &status);
    if (buffer == nullptr) {
      LogMessage(4, WSTR("Enlarge variable data buffer failed! %r\n"), status);
      TraceLeave(WSTR("LoadOptionFromVariable (Enlarge memory failed)"));
      return FALSE;
    }
  }
  // A firmware that reports more than it could have written is not trusted
  // with the buffer.
  if (!EFI_ERROR(status) && dataSize > bufferSize) status = EFI_BAD_BUFFER_SIZE;
  if (EFI_ERROR(status)) {
    gBS->FreePool(buffer);
    LogMessage(4, WSTR("Error: %r\n"), status);
    TraceLeave(WSTR("LoadOptionFromVariable (Error occur)"));
    return FALSE;
  }
  if (dataSize == 0) {
    gBS->FreePool(buffer);
    TraceLeave(WSTR("LoadOptionFromVariable (Empty variable)"));
    return FALSE;
  }

  UINT32 size = static_cast<UINT32>(dataSize);
  LoadOption(static_cast<CHAR8*>(buffer), &size);

  if (EFI_ERROR(gRT->SetVariable(WSTR("FlashINISettings"), &guid, attributes, 0, buffer))) {
    TraceLeave(WSTR("LoadOptionFromVariable (Clear variable failed)"));
  }
  gBS->FreePool(buffer);
  TraceLeave(WSTR("LoadOptionFromVariable"));
  return TRUE;
}
