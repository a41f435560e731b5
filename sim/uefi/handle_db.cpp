#include "sim/uefi/handle_db.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/guid_text.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"

namespace sim {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace {

std::string HandleText(EFI_HANDLE h) {
  char text[24];
  std::snprintf(text, sizeof text, "%p", h);
  return text;
}

}  // namespace

HandleDb::HandleDb(TestBed& bed) : bed_(bed) {}
HandleDb::~HandleDb() = default;

HandleDb::Record* HandleDb::Live(EFI_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  auto it = index_.find(handle);
  if (it == index_.end() || !it->second->alive) return nullptr;
  return it->second;
}

HandleDb::Interface* HandleDb::FindOn(Record* record, const EFI_GUID& protocol) const {
  for (Interface& i : record->interfaces) {
    if (SameGuid(i.guid, protocol)) return &i;
  }
  return nullptr;
}

EFI_HANDLE HandleDb::Create() {
  records_.push_back(std::make_unique<Record>());
  Record* r = records_.back().get();
  EFI_HANDLE h = static_cast<EFI_HANDLE>(r);
  index_[h] = r;
  return h;
}

void HandleDb::RemoveAt(Record* record, size_t index) {
  record->interfaces.erase(record->interfaces.begin() + static_cast<ptrdiff_t>(index));
  if (record->interfaces.empty()) record->alive = false;  // a handle without protocols goes
}

EFI_STATUS HandleDb::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                              EFI_INTERFACE_TYPE type, VOID* interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE)
    return EFI_INVALID_PARAMETER;
  Record* r = nullptr;
  if (*handle != nullptr) {
    r = Live(*handle);
    if (r == nullptr) return EFI_INVALID_PARAMETER;
    if (FindOn(r, *protocol) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    *handle = Create();
    r = index_[*handle];
  }
  r->interfaces.push_back(Interface{*protocol, interface, nextSequence_++, {}});
  return EFI_SUCCESS;
}

EFI_STATUS HandleDb::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                VOID* oldInterface, VOID* newInterface) {
  Record* r = Live(handle);
  if (r == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  Interface* i = FindOn(r, *protocol);
  if (i == nullptr || i->pointer != oldInterface) return EFI_NOT_FOUND;
  i->pointer = newInterface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDb::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                VOID* interface) {
  Record* r = Live(handle);
  if (r == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t k = 0; k < r->interfaces.size(); ++k) {
    if (SameGuid(r->interfaces[k].guid, *protocol) && r->interfaces[k].pointer == interface) {
      RemoveAt(r, k);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS HandleDb::InstallMultiple(EFI_HANDLE* handle,
                                     const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  Record* r = nullptr;
  if (*handle != nullptr) {
    r = Live(*handle);
    if (r == nullptr) return EFI_INVALID_PARAMETER;
  }
  // Check everything first so that a failure leaves the database as it was.
  for (size_t k = 0; k < pairs.size(); ++k) {
    if (pairs[k].first == nullptr) return EFI_INVALID_PARAMETER;
    if (r != nullptr && FindOn(r, *pairs[k].first) != nullptr) return EFI_INVALID_PARAMETER;
    for (size_t j = 0; j < k; ++j) {
      if (SameGuid(*pairs[j].first, *pairs[k].first)) return EFI_INVALID_PARAMETER;
    }
  }
  if (pairs.empty()) return EFI_SUCCESS;
  if (r == nullptr) {
    *handle = Create();
    r = index_[*handle];
  }
  for (const auto& [guid, pointer] : pairs) {
    r->interfaces.push_back(Interface{*guid, pointer, nextSequence_++, {}});
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDb::UninstallMultiple(
    EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs) {
  Record* r = Live(handle);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& [guid, pointer] : pairs) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    Interface* i = FindOn(r, *guid);
    if (i == nullptr || i->pointer != pointer) return EFI_INVALID_PARAMETER;
  }
  for (const auto& [guid, pointer] : pairs) {
    (void)pointer;
    for (size_t k = 0; k < r->interfaces.size(); ++k) {
      if (SameGuid(r->interfaces[k].guid, *guid)) {
        RemoveAt(r, k);
        break;
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDb::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  if (interface != nullptr) *interface = nullptr;
  Record* r = Live(handle);
  if (r == nullptr || protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  Interface* i = FindOn(r, *protocol);
  if (i == nullptr) return EFI_UNSUPPORTED;
  *interface = i->pointer;
  CountHandedOut(i->pointer);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDb::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                  EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  const bool test = attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!test && interface != nullptr) *interface = nullptr;
  Record* r = Live(handle);
  if (r == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL &&
      attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL && !test) {
    bed_.ReportError("OpenProtocol with attributes " + std::to_string(attributes) +
                     " (driver-model opens) is not provided by the test bed");
    return EFI_UNSUPPORTED;
  }
  if (!test && interface == nullptr) return EFI_INVALID_PARAMETER;
  Interface* i = FindOn(r, *protocol);
  if (i == nullptr) return EFI_UNSUPPORTED;
  if (test) return EFI_SUCCESS;
  *interface = i->pointer;
  CountHandedOut(i->pointer);
  for (Open& o : i->opens) {
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.count;
      return EFI_SUCCESS;
    }
  }
  i->opens.push_back(Open{agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS HandleDb::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                   EFI_HANDLE controller) {
  Record* r = Live(handle);
  if (r == nullptr || protocol == nullptr || Live(agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && Live(controller) == nullptr) return EFI_INVALID_PARAMETER;
  Interface* i = FindOn(r, *protocol);
  if (i == nullptr) return EFI_NOT_FOUND;
  const size_t before = i->opens.size();
  i->opens.erase(
      std::remove_if(i->opens.begin(), i->opens.end(),
                     [&](const Open& o) { return o.agent == agent && o.controller == controller; }),
      i->opens.end());
  return i->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HandleDb::LocateProtocol(const EFI_GUID* protocol, VOID* registration,
                                    VOID** interface) {
  if (interface != nullptr) *interface = nullptr;
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  if (registration != nullptr) {
    bed_.ReportError("LocateProtocol with a notify registration is not provided by the test bed");
    return EFI_UNSUPPORTED;
  }
  const Interface* best = nullptr;
  for (const auto& r : records_) {
    if (!r->alive) continue;
    for (const Interface& i : r->interfaces) {
      if (SameGuid(i.guid, *protocol) && (best == nullptr || i.sequence < best->sequence))
        best = &i;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *interface = best->pointer;
  CountHandedOut(best->pointer);
  return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> HandleDb::Search(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol,
                                         VOID* searchKey, const char* service, EFI_STATUS* status) {
  (void)searchKey;
  std::vector<EFI_HANDLE> found;
  *status = EFI_SUCCESS;
  if (search == AllHandles) {
    found = Handles();
  } else if (search == ByProtocol) {
    if (protocol == nullptr) {
      *status = EFI_INVALID_PARAMETER;
      return found;
    }
    std::vector<std::pair<uint64_t, EFI_HANDLE>> bySequence;
    for (const auto& r : records_) {
      if (!r->alive) continue;
      if (const Interface* i = FindOn(r.get(), *protocol))
        bySequence.emplace_back(i->sequence, static_cast<EFI_HANDLE>(r.get()));
    }
    std::sort(bySequence.begin(), bySequence.end());
    for (const auto& [sequence, h] : bySequence) found.push_back(h);
  } else if (search == ByRegisterNotify) {
    bed_.ReportError(std::string(service) + " ByRegisterNotify is not provided by the test bed");
    *status = EFI_UNSUPPORTED;
    return found;
  } else {
    *status = EFI_INVALID_PARAMETER;
    return found;
  }
  if (found.empty()) *status = EFI_NOT_FOUND;
  return found;
}

EFI_STATUS HandleDb::LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol,
                                  VOID* searchKey, UINTN* bufferSize, EFI_HANDLE* buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  const std::vector<EFI_HANDLE> found =
      Search(search, protocol, searchKey, "LocateHandle", &status);
  if (EFI_ERROR(status)) return status;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDb::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol,
                                        VOID* searchKey, UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  EFI_STATUS status;
  const std::vector<EFI_HANDLE> found =
      Search(search, protocol, searchKey, "LocateHandleBuffer", &status);
  if (EFI_ERROR(status)) return status;
  VOID* pool = nullptr;
  status =
      bed_.memory().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &pool);
  if (EFI_ERROR(status)) return status;
  std::memcpy(pool, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE*>(pool);
  *count = found.size();
  return EFI_SUCCESS;
}

bool HandleDb::IsHandle(EFI_HANDLE handle) const {
  return Live(handle) != nullptr;
}

std::vector<EFI_HANDLE> HandleDb::Handles() const {
  std::vector<EFI_HANDLE> live;
  for (const auto& r : records_) {
    if (r->alive) live.push_back(static_cast<EFI_HANDLE>(r.get()));
  }
  return live;
}

VOID* HandleDb::Find(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  Record* r = Live(handle);
  if (r == nullptr) return nullptr;
  Interface* i = FindOn(r, protocol);
  return i ? i->pointer : nullptr;
}

std::vector<EFI_GUID> HandleDb::Protocols(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> guids;
  if (Record* r = Live(handle)) {
    for (const Interface& i : r->interfaces) guids.push_back(i.guid);
  }
  return guids;
}

uint32_t HandleDb::OpenCount(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  Record* r = Live(handle);
  if (r == nullptr) return 0;
  Interface* i = FindOn(r, protocol);
  uint32_t n = 0;
  if (i != nullptr) {
    for (const Open& o : i->opens) n += o.count;
  }
  return n;
}

std::vector<std::string> HandleDb::RemoveInterfacesIn(uint64_t begin, uint64_t end) {
  std::vector<std::string> removed;
  for (const auto& r : records_) {
    if (!r->alive) continue;
    const EFI_HANDLE h = static_cast<EFI_HANDLE>(r.get());
    for (size_t k = r->interfaces.size(); k-- > 0;) {
      const uint64_t p = reinterpret_cast<uint64_t>(r->interfaces[k].pointer);
      if (p >= begin && p < end) {
        removed.push_back(host::GuidToString(r->interfaces[k].guid) + " on handle " +
                          HandleText(h));
        RemoveAt(r.get(), k);
        if (!r->alive) break;
      }
    }
  }
  return removed;
}

void HandleDb::Watch(const VOID* pointer) {
  handedOut_.emplace(pointer, 0);
}

uint64_t HandleDb::HandedOut(const VOID* pointer) const {
  const auto it = handedOut_.find(pointer);
  return it == handedOut_.end() ? 0 : it->second;
}

void HandleDb::CountHandedOut(const VOID* pointer) {
  const auto it = handedOut_.find(pointer);
  if (it != handedOut_.end()) ++it->second;
}

}  // namespace sim
