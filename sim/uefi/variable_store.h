// The test bed's UEFI variables: an in-memory store keyed by name and vendor
// GUID, with the GetVariable / SetVariable / GetNextVariableName rules of a
// firmware, plus direct access and fault injection for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uefi.h"

namespace sim {

class TestBed;

struct StoredVariable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

enum class VariableOp { kGet, kSet, kGetNextName };

// One service call, as the store saw it.
struct VariableCall {
  VariableOp op;
  std::u16string name;  // empty when the name pointer was NULL
  EFI_GUID guid;        // zero when the GUID pointer was NULL
  uint32_t attributes;  // Set: as given
  uint64_t dataSize;    // Get and GetNextName: *size on entry; Set: as given
  EFI_STATUS status;
};

class VariableStore {
 public:
  // Limits a firmware store would also have; above them SetVariable answers
  // EFI_OUT_OF_RESOURCES. Put is not limited.
  static constexpr size_t kMaxNameChars = 1024;
  static constexpr size_t kMaxDataSize = 256 * 1024;

  // Built by its test bed like every device; the store needs nothing of it.
  explicit VariableStore(TestBed& bed);

  EFI_STATUS Get(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                 void* data);
  EFI_STATUS Set(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                 const void* data);
  EFI_STATUS GetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);

  // Direct access for tests, without the service rules.
  void Put(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
           std::vector<uint8_t> data);
  std::optional<StoredVariable> Find(const std::u16string& name, const EFI_GUID& guid) const;
  bool Exists(const std::u16string& name, const EFI_GUID& guid) const;
  // The data; throws std::out_of_range when there is no such variable.
  std::vector<uint8_t> Data(const std::u16string& name, const EFI_GUID& guid) const;
  bool Remove(const std::u16string& name, const EFI_GUID& guid);
  size_t Count() const { return variables_.size(); }

  // Every Get, Set and GetNextName call so far.
  const std::vector<VariableCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // Called before each service call with its operation, name and GUID; a
  // status other than EFI_SUCCESS is returned instead and nothing changes.
  // For GetNextName the name and GUID are those passed in.
  using FaultHook =
      std::function<EFI_STATUS(VariableOp op, const std::u16string& name, const EFI_GUID& guid)>;
  void SetFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }

 private:
  using Key = std::pair<std::u16string, std::vector<uint8_t>>;  // name, GUID bytes
  static Key MakeKey(const std::u16string& name, const EFI_GUID& guid);
  EFI_STATUS DoGet(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                   void* data);
  EFI_STATUS DoSet(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                   const void* data);
  EFI_STATUS DoGetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS Fault(VariableOp op, const std::u16string& name, const EFI_GUID* guid) const;

  std::map<Key, StoredVariable> variables_;
  std::vector<VariableCall> calls_;
  FaultHook faultHook_;
};

}  // namespace sim
