// TestImage.efi: a small UEFI application that uses the services the
// system's images use, so that a test can load it into the test bed and
// check the effects.
//
// It prints a line, checks its own loaded-image protocol, allocates pool
// and pages below 16 MiB and frees them, stalls, and stores what it saw in
// the variable "TestImageReport" (TEST_IMAGE_REPORT below). Variables of
// the same vendor GUID steer it:
//   "TestImageMode"   UINT32: 0 return, 1 leave through Exit from a nested
//                     call, 2 one OUT to a port (see "TestImageIo"), 3 set an
//                     Unload function in the loaded-image protocol, 4 Exit
//                     with exit data (a pool string "TestImage exit data")
//   "TestImageStatus" UINT64: the status to return (default EFI_SUCCESS)
//   "TestImageIo"     TEST_IMAGE_IO: the port and registers for mode 2
//   "TestImageUnloadStatus" UINT64: what the Unload function returns; it
//                     also sets "TestImageUnloaded" (UINT8 1)
// A step that fails prints "TestImage: <step> failed: <status>" and the
// image returns that status.
#include "console/print.h"
#include "console/efi_globals.h"
#include "uefi.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

const EFI_GUID kTestImageVendor = {
    0x5E1A7C3B, 0x9D24, 0x4F6E, {0x8B, 0x71, 0x2C, 0x0D, 0x9E, 0x4A, 0x6F, 0x13}};
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

constexpr UINT32 kVariableAttributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kPoolSize = 100;
constexpr UINTN kPageCount = 2;
constexpr EFI_PHYSICAL_ADDRESS kBelow16M = 0x00FFFFFF;
constexpr UINTN kStallMicroseconds = 1500;

#pragma pack(push, 1)
struct TEST_IMAGE_REPORT {
  UINT64 ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  UINT64 ParentHandle;
  UINT64 EntryAddress;  // where efi_main lies
  UINT64 PoolAddress;   // freed again before the report is written
  UINT64 PageAddress;   // freed again
  UINT64 IoRax;         // mode 2: RAX and RBX after the OUT
  UINT64 IoRbx;
};
struct TEST_IMAGE_IO {
  UINT16 Port;
  UINT32 Rax;
  UINT32 Rbx;
};
#pragma pack(pop)
static_assert(sizeof(TEST_IMAGE_REPORT) == 72, "report layout");
static_assert(sizeof(TEST_IMAGE_IO) == 10, "io request layout");

EFI_STATUS Failed(const CHAR16* step, EFI_STATUS status) {
  Print(WSTR("TestImage: %s failed: %r\r\n"), step, status);
  return status;
}

// Reads a variable of exactly Size bytes; FALSE when it is absent or has
// another size.
BOOLEAN ReadVariable(const CHAR16* name, VOID* data, UINTN size) {
  UINTN got = size;
  UINT32 attributes = 0;
  EFI_STATUS status = gRT->GetVariable(
      const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&kTestImageVendor), &attributes, &got, data);
  return !EFI_ERROR(status) && got == size;
}

EFI_STATUS WriteVariable(const CHAR16* name, VOID* data, UINTN size) {
  return gRT->SetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&kTestImageVendor),
                          kVariableAttributes, size, data);
}

EFI_STATUS EFIAPI TestImageUnload(EFI_HANDLE ImageHandle) {
  (void)ImageHandle;
  UINT8 unloaded = 1;
  WriteVariable(WSTR("TestImageUnloaded"), &unloaded, sizeof unloaded);
  UINT64 status = EFI_SUCCESS;
  ReadVariable(WSTR("TestImageUnloadStatus"), &status, sizeof status);
  return static_cast<EFI_STATUS>(status);
}

// Leaves the image from below efi_main, with exit data when asked; returns
// only when Exit fails.
__attribute__((noinline)) EFI_STATUS LeaveThroughExit(EFI_STATUS status, BOOLEAN withData) {
  CHAR16* data = nullptr;
  UINTN size = 0;
  if (withData) {
    static const char16_t kText[] = u"TestImage exit data";
    size = sizeof kText;
    EFI_STATUS allocated =
        gBS->AllocatePool(EfiBootServicesData, size, reinterpret_cast<VOID**>(&data));
    if (EFI_ERROR(allocated)) return Failed(WSTR("AllocatePool for exit data"), allocated);
    gBS->CopyMem(data, const_cast<char16_t*>(kText), size);
  }
  EFI_STATUS failed = gBS->Exit(gImageHandle, status, size, data);
  return Failed(WSTR("Exit"), failed);
}

// One OUT of AL to port DX, the way a firmware call is raised; RAX and RBX
// come back as the port's handler left them.
void PortOut(const TEST_IMAGE_IO& io, TEST_IMAGE_REPORT* report) {
  UINT64 rax = io.Rax;
  UINT64 rbx = io.Rbx;
  UINT64 rdx = io.Port;
  __asm__ volatile("outb %%al, %%dx" : "+a"(rax), "+b"(rbx) : "d"(rdx) : "memory");
  report->IoRax = rax;
  report->IoRbx = rbx;
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  InitEfiGlobals(ImageHandle, SystemTable);
  Print(WSTR("TestImage: started\r\n"));

  TEST_IMAGE_REPORT report = {};
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(ImageHandle, const_cast<EFI_GUID*>(&kLoadedImageGuid),
                                          reinterpret_cast<VOID**>(&loaded));
  if (EFI_ERROR(status)) return Failed(WSTR("HandleProtocol"), status);
  report.ImageBase = reinterpret_cast<UINT64>(loaded->ImageBase);
  report.ImageSize = loaded->ImageSize;
  report.ImageCodeType = loaded->ImageCodeType;
  report.ImageDataType = loaded->ImageDataType;
  report.ParentHandle = reinterpret_cast<UINT64>(loaded->ParentHandle);
  report.EntryAddress = reinterpret_cast<UINT64>(&efi_main);
  if (report.EntryAddress < report.ImageBase ||
      report.EntryAddress >= report.ImageBase + report.ImageSize)
    return Failed(WSTR("Entry point inside ImageBase"), EFI_LOAD_ERROR);
  if (loaded->SystemTable != SystemTable)
    return Failed(WSTR("Loaded image SystemTable"), EFI_INVALID_PARAMETER);

  VOID* pool = nullptr;
  status = gBS->AllocatePool(EfiBootServicesData, kPoolSize, &pool);
  if (EFI_ERROR(status)) return Failed(WSTR("AllocatePool"), status);
  gBS->SetMem(pool, kPoolSize, 0x5A);
  report.PoolAddress = reinterpret_cast<UINT64>(pool);
  status = gBS->FreePool(pool);
  if (EFI_ERROR(status)) return Failed(WSTR("FreePool"), status);

  EFI_PHYSICAL_ADDRESS pages = kBelow16M;
  status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, kPageCount, &pages);
  if (EFI_ERROR(status)) return Failed(WSTR("AllocatePages"), status);
  if (pages + kPageCount * 4096 - 1 > kBelow16M)
    return Failed(WSTR("AllocatePages below 16 MiB"), EFI_OUT_OF_RESOURCES);
  gBS->SetMem(reinterpret_cast<VOID*>(pages), kPageCount * 4096, 0xA5);
  report.PageAddress = pages;
  status = gBS->FreePages(pages, kPageCount);
  if (EFI_ERROR(status)) return Failed(WSTR("FreePages"), status);

  status = gBS->Stall(kStallMicroseconds);
  if (EFI_ERROR(status)) return Failed(WSTR("Stall"), status);

  UINT32 mode = 0;
  ReadVariable(WSTR("TestImageMode"), &mode, sizeof mode);
  UINT64 result = EFI_SUCCESS;
  ReadVariable(WSTR("TestImageStatus"), &result, sizeof result);

  if (mode == 2) {
    TEST_IMAGE_IO io = {};
    if (!ReadVariable(WSTR("TestImageIo"), &io, sizeof io))
      return Failed(WSTR("TestImageIo variable"), EFI_NOT_FOUND);
    PortOut(io, &report);
  }
  if (mode == 3) loaded->Unload = TestImageUnload;

  status = WriteVariable(WSTR("TestImageReport"), &report, sizeof report);
  if (EFI_ERROR(status)) return Failed(WSTR("SetVariable"), status);
  Print(WSTR("TestImage: done\r\n"));

  if (mode == 1 || mode == 4) {
    status = LeaveThroughExit(static_cast<EFI_STATUS>(result), mode == 4);
    Print(WSTR("TestImage: still running after Exit\r\n"));
    return status;
  }
  return static_cast<EFI_STATUS>(result);
}
