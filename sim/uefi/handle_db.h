// The test bed's handle and protocol database: handles carrying protocol
// interfaces by GUID, with the boot-services semantics and statuses the
// images rely on.
//
// A handle is an opaque token. Tokens are never reused within a test bed,
// so a handle that has gone (its last protocol was uninstalled) stays
// invalid instead of aliasing a newer one. Interfaces are found in the order
// they were installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "uefi.h"

namespace sim {

class TestBed;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

class HandleDb {
 public:
  explicit HandleDb(TestBed& bed);
  ~HandleDb();
  HandleDb(const HandleDb&) = delete;
  HandleDb& operator=(const HandleDb&) = delete;

  // The boot services, with their UEFI statuses.
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                      EFI_INTERFACE_TYPE type, VOID* interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                        VOID* oldInterface, VOID* newInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                        VOID* interface);
  // All pairs or none: on any failure nothing is changed.
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle,
                             const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle,
                               const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
  // GET_PROTOCOL, BY_HANDLE_PROTOCOL and TEST_PROTOCOL; the driver-model
  // forms are reported as not provided.
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                          EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                           EFI_HANDLE controller);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  // AllHandles and ByProtocol.
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* searchKey,
                          UINTN* bufferSize, EFI_HANDLE* buffer);
  // The same into a pool buffer (EfiBootServicesData) the caller frees.
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol,
                                VOID* searchKey, UINTN* count, EFI_HANDLE** buffer);

  // Host-side views for tests and the other components.
  bool IsHandle(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> Handles() const;                        // live handles in creation order
  VOID* Find(EFI_HANDLE handle, const EFI_GUID& protocol) const;  // nullptr when absent
  std::vector<EFI_GUID> Protocols(EFI_HANDLE handle) const;       // install order
  // Sum of the open counts of the protocol on the handle (OpenProtocol
  // minus CloseProtocol).
  uint32_t OpenCount(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  // How often HandleProtocol, OpenProtocol (not a test) and LocateProtocol
  // handed out the interface at `pointer`, counted once Watch(pointer) was
  // called; the count outlives the interface.
  void Watch(const VOID* pointer);
  uint64_t HandedOut(const VOID* pointer) const;
  // Uninstalls every interface whose address lies in [begin, end) and
  // describes each one removed ("{guid} on handle 0x...").
  std::vector<std::string> RemoveInterfacesIn(uint64_t begin, uint64_t end);

 private:
  struct Open {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    uint32_t count;
  };
  struct Interface {
    EFI_GUID guid;
    VOID* pointer;
    uint64_t sequence;  // install order across the database
    std::vector<Open> opens;
  };
  struct Record {
    bool alive = true;
    std::vector<Interface> interfaces;
  };

  Record* Live(EFI_HANDLE handle) const;
  Interface* FindOn(Record* record, const EFI_GUID& protocol) const;
  EFI_HANDLE Create();
  void RemoveAt(Record* record, size_t index);
  std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol,
                                 VOID* searchKey, const char* service, EFI_STATUS* status);

  TestBed& bed_;
  std::vector<std::unique_ptr<Record>> records_;  // creation order, never shrinks
  std::unordered_map<EFI_HANDLE, Record*> index_;
  uint64_t nextSequence_ = 1;
  std::unordered_map<const VOID*, uint64_t> handedOut_;  // watched interfaces only

  void CountHandedOut(const VOID* pointer);
};

}  // namespace sim
