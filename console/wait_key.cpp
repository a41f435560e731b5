// Waiting for a key stroke; see the header.
#include "console/wait_key.h"

#include "efi_globals.h"

namespace {

constexpr UINTN kPollMicroseconds = 1000;

}  // namespace

void WaitForAnyKey() {
  if (gST == nullptr || gST->ConIn == nullptr) return;
  for (;;) {
    EFI_INPUT_KEY key;
    if (gST->ConIn->ReadKeyStroke(gST->ConIn, &key) != EFI_NOT_READY) return;
    if (gBS != nullptr) gBS->Stall(kPollMicroseconds);
  }
}
