// Waiting for a key stroke; see the header.
#include "console/wait_key.h"

#include "console/efi_globals.h"

namespace {

constexpr UINTN kPollMicroseconds = 1000;

}  // namespace

BOOLEAN ReadOneKey(EFI_INPUT_KEY* Key) {
  EFI_INPUT_KEY key = {0, 0};
  BOOLEAN received = FALSE;
  if (gST != nullptr && gST->ConIn != nullptr) {
    for (;;) {
      const EFI_STATUS status = gST->ConIn->ReadKeyStroke(gST->ConIn, &key);
      // Any other status ends the wait, so a failing device cannot hold the caller here; while no
      // key comes there is no timeout.
      if (status != EFI_NOT_READY) {
        received = status == EFI_SUCCESS ? TRUE : FALSE;
        break;
      }
      if (gBS != nullptr) gBS->Stall(kPollMicroseconds);
    }
  }
  if (Key != nullptr) *Key = received ? key : EFI_INPUT_KEY{0, 0};
  return received;
}

void WaitForAnyKey() {
  // Returns at once, without a key, when console input is missing or fails.
  ReadOneKey(nullptr);
}
