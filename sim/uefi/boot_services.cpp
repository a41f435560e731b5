#include "sim/uefi/boot_services.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim/uefi/clock.h"
#include "sim/uefi/handle_db.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/platform_tables.h"
#include "sim/uefi/run_guard.h"
#include "sim/uefi/testbed.h"

namespace sim {
namespace {

TestBed* Bed(const char* service) {
  return LiveTestBed(service);
}

EFI_STATUS NotProvided(const char* service) {
  return ServiceNotProvided(service, service);
}

// --- Memory ---

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NoPages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  TestBed* bed = Bed("AllocatePages");
  return bed ? bed->memory().AllocatePages(Type, MemoryType, NoPages, Memory) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NoPages) {
  TestBed* bed = Bed("FreePages");
  return bed ? bed->memory().FreePages(Memory, NoPages) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  TestBed* bed = Bed("AllocatePool");
  return bed ? bed->memory().AllocatePool(PoolType, Size, Buffer) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI FreePool(VOID* Buffer) {
  TestBed* bed = Bed("FreePool");
  return bed ? bed->memory().FreePool(Buffer) : EFI_NOT_READY;
}

VOID EFIAPI CopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  if (Length != 0) std::memmove(Destination, Source, Length);  // overlap allowed
}

VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) std::memset(Buffer, Value, Size);
}

// --- Protocols and handles ---

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  TestBed* bed = Bed("InstallProtocolInterface");
  return bed ? bed->handles().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface)
             : EFI_NOT_READY;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                             VOID* OldInterface, VOID* NewInterface) {
  TestBed* bed = Bed("ReinstallProtocolInterface");
  return bed ? bed->handles().ReinstallProtocolInterface(Handle, Protocol, OldInterface,
                                                         NewInterface)
             : EFI_NOT_READY;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                             VOID* Interface) {
  TestBed* bed = Bed("UninstallProtocolInterface");
  return bed ? bed->handles().UninstallProtocolInterface(Handle, Protocol, Interface)
             : EFI_NOT_READY;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  TestBed* bed = Bed("HandleProtocol");
  return bed ? bed->handles().HandleProtocol(Handle, Protocol, Interface) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                               VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer) {
  TestBed* bed = Bed("LocateHandle");
  return bed ? bed->handles().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer)
             : EFI_NOT_READY;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer) {
  TestBed* bed = Bed("LocateHandleBuffer");
  return bed ? bed->handles().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer)
             : EFI_NOT_READY;
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  TestBed* bed = Bed("LocateProtocol");
  return bed ? bed->handles().LocateProtocol(Protocol, Registration, Interface) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface,
                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                               UINT32 Attributes) {
  TestBed* bed = Bed("OpenProtocol");
  return bed ? bed->handles().OpenProtocol(Handle, Protocol, Interface, AgentHandle,
                                           ControllerHandle, Attributes)
             : EFI_NOT_READY;
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  TestBed* bed = Bed("CloseProtocol");
  return bed ? bed->handles().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle)
             : EFI_NOT_READY;
}

// The variadic lists end with a NULL GUID pointer. A list that runs longer
// than any real call is taken as a missing terminator.
constexpr int kMaxProtocolPairs = 64;

using ProtocolPairs = std::vector<std::pair<const EFI_GUID*, VOID*>>;

// Reads (GUID, interface) pairs up to the NULL GUID; false when none comes
// within kMaxProtocolPairs.
bool ReadProtocolPairs(__builtin_ms_va_list& args, ProtocolPairs& pairs) {
  for (int i = 0; i < kMaxProtocolPairs; ++i) {
    const EFI_GUID* guid = __builtin_va_arg(args, const EFI_GUID*);
    if (guid == nullptr) return true;
    pairs.emplace_back(guid, __builtin_va_arg(args, VOID*));
  }
  return false;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  ProtocolPairs pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadProtocolPairs(args, pairs);
  __builtin_ms_va_end(args);
  TestBed* bed = Bed("InstallMultipleProtocolInterfaces");
  if (bed == nullptr) return EFI_NOT_READY;
  if (!terminated) {
    bed->ReportError("InstallMultipleProtocolInterfaces: no NULL at the end of the list");
    return EFI_INVALID_PARAMETER;
  }
  return bed->handles().InstallMultiple(Handle, pairs);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  ProtocolPairs pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const bool terminated = ReadProtocolPairs(args, pairs);
  __builtin_ms_va_end(args);
  TestBed* bed = Bed("UninstallMultipleProtocolInterfaces");
  if (bed == nullptr) return EFI_NOT_READY;
  if (!terminated) {
    bed->ReportError("UninstallMultipleProtocolInterfaces: no NULL at the end of the list");
    return EFI_INVALID_PARAMETER;
  }
  return bed->handles().UninstallMultiple(Handle, pairs);
}

EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  TestBed* bed = Bed("InstallConfigurationTable");
  return bed ? bed->platform().InstallConfigurationTable(Guid, Table) : EFI_NOT_READY;
}

// --- Images ---

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                            EFI_DEVICE_PATH* FilePath, VOID* SourceBuffer, UINTN SourceSize,
                            EFI_HANDLE* ImageHandle) {
  TestBed* bed = Bed("LoadImage");
  return bed ? bed->images().LoadImage(BootPolicy, ParentImageHandle, FilePath, SourceBuffer,
                                       SourceSize, ImageHandle)
             : EFI_NOT_READY;
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData) {
  TestBed* bed = Bed("StartImage");
  return bed ? bed->images().StartImage(ImageHandle, ExitDataSize, ExitData) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                       CHAR16* ExitData) {
  TestBed* bed = Bed("Exit");
  return bed ? bed->images().Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  TestBed* bed = Bed("UnloadImage");
  return bed ? bed->images().UnloadImage(ImageHandle) : EFI_NOT_READY;
}

// --- Miscellaneous ---

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  GuardCheckpoint();  // a run that waits past its limit ends here
  TestBed* bed = Bed("Stall");
  if (bed == nullptr) return EFI_NOT_READY;
  bed->clock().AdvanceMicroseconds(Microseconds);  // nothing sleeps
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

// --- Not provided ---

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  NotProvided("RaiseTPL");
  return NewTpl;
}
VOID EFIAPI RestoreTPL(EFI_TPL) {
  NotProvided("RestoreTPL");
}
EFI_STATUS EFIAPI GetMemoryMap(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  return NotProvided("GetMemoryMap");
}
EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) {
  return NotProvided("CreateEvent");
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  return NotProvided("SetTimer");
}
EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT*, UINTN*) {
  return NotProvided("WaitForEvent");
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT) {
  return NotProvided("SignalEvent");
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT) {
  return NotProvided("CloseEvent");
}
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT) {
  return NotProvided("CheckEvent");
}
EFI_STATUS EFIAPI ReservedHandleProtocol(EFI_HANDLE, EFI_GUID*, VOID**) {
  return NotProvided("the reserved boot service");
}
EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID*, EFI_EVENT, VOID**) {
  return NotProvided("RegisterProtocolNotify");
}
EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID*, EFI_DEVICE_PATH**, EFI_HANDLE*) {
  return NotProvided("LocateDevicePath");
}
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) {
  return NotProvided("ExitBootServices");
}
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64*) {
  return NotProvided("GetNextMonotonicCount");
}
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
  return NotProvided("SetWatchdogTimer");
}
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH*, BOOLEAN) {
  return NotProvided("ConnectController");
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  return NotProvided("DisconnectController");
}
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, EFI_GUID*,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) {
  return NotProvided("OpenProtocolInformation");
}
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE, EFI_GUID***, UINTN*) {
  return NotProvided("ProtocolsPerHandle");
}
EFI_STATUS EFIAPI CreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*,
                                EFI_EVENT*) {
  return NotProvided("CreateEventEx");
}

}  // namespace

uint32_t Crc32(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void FillBootServices(EFI_BOOT_SERVICES& bs) {
  bs = EFI_BOOT_SERVICES{};
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = kUefiTableRevision;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs.RaiseTPL = RaiseTPL;
  bs.RestoreTPL = RestoreTPL;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  bs.GetMemoryMap = GetMemoryMap;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.CreateEvent = CreateEvent;
  bs.SetTimer = SetTimer;
  bs.WaitForEvent = WaitForEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.CheckEvent = CheckEvent;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.PCHandleProtocol = ReservedHandleProtocol;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  bs.LocateHandle = LocateHandle;
  bs.LocateDevicePath = LocateDevicePath;
  bs.InstallConfigurationTable = InstallConfigurationTable;
  bs.LoadImage = LoadImage;
  bs.StartImage = StartImage;
  bs.Exit = Exit;
  bs.UnloadImage = UnloadImage;
  bs.ExitBootServices = ExitBootServices;
  bs.GetNextMonotonicCount = GetNextMonotonicCount;
  bs.Stall = Stall;
  bs.SetWatchdogTimer = SetWatchdogTimer;
  bs.ConnectController = ConnectController;
  bs.DisconnectController = DisconnectController;
  bs.OpenProtocol = OpenProtocol;
  bs.CloseProtocol = CloseProtocol;
  bs.OpenProtocolInformation = OpenProtocolInformation;
  bs.ProtocolsPerHandle = ProtocolsPerHandle;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = CalculateCrc32;
  bs.CopyMem = CopyMem;
  bs.SetMem = SetMem;
  bs.CreateEventEx = CreateEventEx;
}

}  // namespace sim
