// FaultImage.efi: a UEFI application that misbehaves on request, for the
// tests of the dry run's guard. It prints "FaultImage: key?", reads one key
// (polling with Stall) and then:
//   'i' executes an invalid instruction      'w' writes through a wild pointer
//   'j' calls an address with no code         's' recurses without end
//   'o' executes an OUT to port 80h           'l' loops without end
//   't' stalls without end                    'k' waits for a second key
//   'r' resets warm with EFI_SUCCESS          'R' shuts down with EFI_DEVICE_ERROR
//   'e' returns EFI_DEVICE_ERROR              any other key: returns EFI_SUCCESS
// after printing "FaultImage: <key>".
#include "console/print.h"
#include "console/efi_globals.h"
#include "uefi.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

constexpr UINTN kPollMicroseconds = 10000;
volatile UINTN gNeverDepth = ~UINTN{0};  // keeps the recursion from looking endless
volatile UINT64 gWildAddress = 0x10;     // below every mapping

CHAR16 ReadKey() {
  EFI_INPUT_KEY key = {};
  while (gST->ConIn->ReadKeyStroke(gST->ConIn, &key) != EFI_SUCCESS) gBS->Stall(kPollMicroseconds);
  return key.UnicodeChar;
}

__attribute__((noinline)) UINTN Recurse(UINTN depth) {
  volatile UINT8 pad[512];
  pad[0] = static_cast<UINT8>(depth);
  if (depth == gNeverDepth) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  InitEfiGlobals(ImageHandle, SystemTable);
  Print(WSTR("FaultImage: key?\r\n"));
  const CHAR16 key = ReadKey();
  Print(WSTR("FaultImage: %c\r\n"), key);
  switch (key) {
    case L'i':
      __asm__ volatile("ud2");
      break;
    case L'w':
      *reinterpret_cast<volatile UINT32*>(gWildAddress) = 1;
      break;
    case L'j':
      reinterpret_cast<void (*)()>(gWildAddress + 0x10)();
      break;
    case L's':
      return static_cast<EFI_STATUS>(Recurse(0));
    case L'o':
      __asm__ volatile("outb %%al, $0x80" : : "a"(0));
      break;
    case L'l':
      for (;;) __asm__ volatile("" ::: "memory");
    case L't':
      for (;;) gBS->Stall(1000000);
    case L'k':
      ReadKey();
      break;
    case L'r':
      gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
      break;
    case L'R':
      gRT->ResetSystem(EfiResetShutdown, EFI_DEVICE_ERROR, 0, nullptr);
      break;
    case L'e':
      return EFI_DEVICE_ERROR;
    default:
      break;
  }
  return EFI_SUCCESS;
}
