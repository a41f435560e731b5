#include "sim/uefi/variable_store.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "sim/uefi/testbed.h"

namespace sim {

namespace {

constexpr uint32_t kAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kAuthenticated =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kKnown = EFI_VARIABLE_NON_VOLATILE | kAccess |
                            EFI_VARIABLE_HARDWARE_ERROR_RECORD | kAuthenticated |
                            EFI_VARIABLE_APPEND_WRITE;

// Reads a terminated name of at most limit characters; false when no
// terminator comes within the limit.
bool ReadName(const CHAR16* name, size_t limit, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < limit; ++i) {
    if (name[i] == 0) return true;
    out.push_back(static_cast<char16_t>(name[i]));
  }
  return false;
}

EFI_GUID GuidOrZero(const EFI_GUID* guid) {
  return guid != nullptr ? *guid : EFI_GUID{};
}

}  // namespace

VariableStore::VariableStore(TestBed&) {}

VariableStore::Key VariableStore::MakeKey(const std::u16string& name, const EFI_GUID& guid) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
  return Key(name, std::vector<uint8_t>(bytes, bytes + sizeof(EFI_GUID)));
}

EFI_STATUS VariableStore::Fault(VariableOp op, const std::u16string& name,
                                const EFI_GUID* guid) const {
  if (!faultHook_) return EFI_SUCCESS;
  return faultHook_(op, name, GuidOrZero(guid));
}

EFI_STATUS VariableStore::Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                              UINTN* dataSize, void* data) {
  VariableCall call{VariableOp::kGet, u"", GuidOrZero(guid), 0, dataSize ? *dataSize : 0, 0};
  if (name != nullptr) ReadName(name, kMaxNameChars + 1, call.name);
  call.status = Fault(VariableOp::kGet, call.name, guid);
  if (call.status == EFI_SUCCESS) call.status = DoGet(name, guid, attributes, dataSize, data);
  calls_.push_back(call);
  return call.status;
}

EFI_STATUS VariableStore::Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                              UINTN dataSize, const void* data) {
  VariableCall call{VariableOp::kSet, u"", GuidOrZero(guid), attributes, dataSize, 0};
  if (name != nullptr) ReadName(name, kMaxNameChars + 1, call.name);
  call.status = Fault(VariableOp::kSet, call.name, guid);
  if (call.status == EFI_SUCCESS) call.status = DoSet(name, guid, attributes, dataSize, data);
  calls_.push_back(call);
  return call.status;
}

EFI_STATUS VariableStore::GetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  VariableCall call{VariableOp::kGetNextName, u"", GuidOrZero(guid), 0,
                    nameSize ? *nameSize : 0, 0};
  if (name != nullptr && nameSize != nullptr)
    ReadName(name, std::min<UINTN>(*nameSize / sizeof(CHAR16), kMaxNameChars + 1), call.name);
  call.status = Fault(VariableOp::kGetNextName, call.name, guid);
  if (call.status == EFI_SUCCESS) call.status = DoGetNextName(nameSize, name, guid);
  calls_.push_back(call);
  return call.status;
}

EFI_STATUS VariableStore::DoGet(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                UINTN* dataSize, void* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string key;
  if (!ReadName(name, kMaxNameChars + 1, key)) return EFI_NOT_FOUND;  // longer than any stored
  auto it = variables_.find(MakeKey(key, *guid));
  if (it == variables_.end()) return EFI_NOT_FOUND;
  const StoredVariable& v = it->second;
  if (*dataSize < v.data.size()) {
    *dataSize = v.data.size();
    if (attributes != nullptr) *attributes = v.attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && *dataSize != 0) return EFI_INVALID_PARAMETER;
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  *dataSize = v.data.size();
  if (attributes != nullptr) *attributes = v.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::DoSet(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                UINTN dataSize, const void* data) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & ~kKnown) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;
  // Authenticated writes need signed data that the test bed cannot check.
  if ((attributes & kAuthenticated) != 0) return EFI_UNSUPPORTED;
  std::u16string key;
  if (!ReadName(name, kMaxNameChars + 1, key)) return EFI_OUT_OF_RESOURCES;

  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const uint32_t stored = attributes & ~static_cast<uint32_t>(EFI_VARIABLE_APPEND_WRITE);
  auto it = variables_.find(MakeKey(key, *guid));

  // Size 0 (unless appending) or no access bits at all delete the variable.
  if ((dataSize == 0 && !append) || (attributes & kAccess) == 0) {
    if (it == variables_.end()) return EFI_NOT_FOUND;
    // Attributes 0 delete whatever is there; others must be the variable's.
    if (attributes != 0 && stored != it->second.attributes) return EFI_INVALID_PARAMETER;
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  // A variable keeps the attributes it was made with.
  if (it != variables_.end() && stored != it->second.attributes) return EFI_INVALID_PARAMETER;
  if (append && dataSize == 0) return EFI_SUCCESS;

  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t existing = append && it != variables_.end() ? it->second.data.size() : 0;
  if (dataSize > kMaxDataSize || existing > kMaxDataSize - dataSize) return EFI_OUT_OF_RESOURCES;
  if (it == variables_.end()) {
    variables_[MakeKey(key, *guid)] = StoredVariable{stored, {bytes, bytes + dataSize}};
  } else if (append) {
    it->second.data.insert(it->second.data.end(), bytes, bytes + dataSize);
  } else {
    it->second.data.assign(bytes, bytes + dataSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::DoGetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The name passed in must be terminated inside the buffer it lies in.
  std::u16string current;
  if (!ReadName(name, std::min<UINTN>(*nameSize / sizeof(CHAR16), kMaxNameChars + 1), current))
    return EFI_INVALID_PARAMETER;

  auto next = variables_.begin();
  if (!current.empty()) {
    auto it = variables_.find(MakeKey(current, *guid));
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;  // not an existing variable
    next = std::next(it);
  }
  if (next == variables_.end()) return EFI_NOT_FOUND;

  const std::u16string& nextName = next->first.first;
  const UINTN needed = (nextName.size() + 1) * sizeof(CHAR16);
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, nextName.c_str(), needed);
  std::memcpy(guid, next->first.second.data(), sizeof(EFI_GUID));
  *nameSize = needed;
  return EFI_SUCCESS;
}

void VariableStore::Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  variables_[MakeKey(name, guid)] = StoredVariable{attributes, std::move(data)};
}

std::optional<StoredVariable> VariableStore::Find(const std::u16string& name,
                                                  const EFI_GUID& guid) const {
  auto it = variables_.find(MakeKey(name, guid));
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

bool VariableStore::Exists(const std::u16string& name, const EFI_GUID& guid) const {
  return variables_.count(MakeKey(name, guid)) != 0;
}

std::vector<uint8_t> VariableStore::Data(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = variables_.find(MakeKey(name, guid));
  if (it == variables_.end()) throw std::out_of_range("VariableStore: no such variable");
  return it->second.data;
}

bool VariableStore::Remove(const std::u16string& name, const EFI_GUID& guid) {
  return variables_.erase(MakeKey(name, guid)) != 0;
}

}  // namespace sim
