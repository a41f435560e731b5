// The test bed's variable store and its GetVariable / SetVariable /
// GetNextVariableName rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/uefi/testbed.h"
#include "sim/uefi/variable_store.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Wide;

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kRt = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor = {
    0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};
constexpr EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

class VariableTest : public TestBedTest {
 protected:
  sim::VariableStore& Store() { return Bed().variables(); }
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const std::string& data) {
    std::vector<CHAR16> wide = Wide(name);
    return Store().Set(wide.data(), &guid, attributes, data.size(), data.data());
  }
  EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes, UINTN* size,
                 void* data) {
    std::vector<CHAR16> wide = Wide(name);
    return Store().Get(wide.data(), &guid, attributes, size, data);
  }
  std::string Stored(const std::u16string& name, const EFI_GUID& guid) {
    const std::vector<uint8_t> data = Store().Data(name, guid);
    return std::string(data.begin(), data.end());
  }
};

TEST_F(VariableTest, SetThenGetWithTheBufferTooSmallFirst) {
  const std::string text(6000, 's');
  ASSERT_EQ(Set(u"FlashINISettings", kVendor, kNv | kBs, text), EFI_SUCCESS);

  // Read as a caller that starts with 4096 bytes does.
  std::vector<char> buffer(4096, '-');
  UINTN size = buffer.size();
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"FlashINISettings", kVendor, &attributes, &size, buffer.data()),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6000u);
  EXPECT_EQ(attributes, kNv | kBs);
  EXPECT_EQ(buffer[0], '-') << "nothing is copied into a small buffer";

  buffer.assign(size, '-');
  attributes = 0;
  ASSERT_EQ(Get(u"FlashINISettings", kVendor, &attributes, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 6000u);
  EXPECT_EQ(attributes, kNv | kBs);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), text);

  // Attributes are optional.
  ASSERT_EQ(Get(u"FlashINISettings", kVendor, nullptr, &size, buffer.data()), EFI_SUCCESS);
}

TEST_F(VariableTest, TheKeyIsNameAndGuid) {
  ASSERT_EQ(Set(u"Name", kVendor, kBs, "vendor"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Name", kOther, kBs | kRt, "other"), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Name", kVendor), "vendor");
  EXPECT_EQ(Stored(u"Name", kOther), "other");
  char buffer[16];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(Get(u"name", kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);  // names are exact
  EXPECT_EQ(Get(u"Missing", kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(size, sizeof(buffer));
}

TEST_F(VariableTest, GetRefusesMissingArguments) {
  Store().Put(u"V", kVendor, kBs, {1, 2, 3});
  std::vector<CHAR16> name = Wide(u"V");
  EFI_GUID guid = kVendor;
  char buffer[8];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(Store().Get(nullptr, &guid, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store().Get(name.data(), nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store().Get(name.data(), &guid, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store().Get(name.data(), &guid, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  // With a size of 0 a NULL buffer is fine: the answer is the needed size.
  size = 0;
  EXPECT_EQ(Store().Get(name.data(), &guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
}

TEST_F(VariableTest, SetRefusesBadArgumentsAndChangesNothing) {
  ASSERT_EQ(Set(u"Existing", kVendor, kNv | kBs, "old"), EFI_SUCCESS);
  std::vector<CHAR16> name = Wide(u"Existing");
  std::vector<CHAR16> fresh = Wide(u"Fresh");
  std::vector<CHAR16> empty = Wide(u"");
  EFI_GUID guid = kVendor;
  const char data[] = "new";
  struct Case {
    const char* what;
    const CHAR16* name;
    const EFI_GUID* guid;
    UINT32 attributes;
    UINTN size;
    const void* data;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"runtime without boot-service access", fresh.data(), &guid, kNv | kRt, 3, data,
       EFI_INVALID_PARAMETER},
      {"no name", nullptr, &guid, kBs, 3, data, EFI_INVALID_PARAMETER},
      {"empty name", empty.data(), &guid, kBs, 3, data, EFI_INVALID_PARAMETER},
      {"no GUID", name.data(), nullptr, kBs, 3, data, EFI_INVALID_PARAMETER},
      {"no data", name.data(), &guid, kNv | kBs, 3, nullptr, EFI_INVALID_PARAMETER},
      {"unknown attribute", name.data(), &guid, kNv | kBs | 0x100, 3, data, EFI_INVALID_PARAMETER},
      {"other attributes than stored", name.data(), &guid, kBs, 3, data, EFI_INVALID_PARAMETER},
      {"authenticated write", name.data(), &guid,
       kNv | kBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 3, data, EFI_UNSUPPORTED},
      {"too large", name.data(), &guid, kNv | kBs, sim::VariableStore::kMaxDataSize + 1, data,
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Store().Set(c.name, c.guid, c.attributes, c.size, c.data), c.expected) << c.what;
    EXPECT_EQ(Stored(u"Existing", kVendor), "old") << c.what;
    EXPECT_EQ(Store().Find(u"Existing", kVendor)->attributes, kNv | kBs) << c.what;
  }
  EXPECT_EQ(Store().Count(), 1u) << "nothing new was made";
}

TEST_F(VariableTest, DeletingWithSizeZeroOrNoAccess) {
  struct Case {
    const char* what;
    UINT32 attributes;
    UINTN size;
    EFI_STATUS expected;
    bool remains;
  };
  const Case cases[] = {
      {"size 0 with the attributes read", kNv | kBs, 0, EFI_SUCCESS, false},
      {"attributes 0", 0, 0, EFI_SUCCESS, false},
      {"attributes 0 with data", 0, 4, EFI_SUCCESS, false},
      {"no access bits", kNv, 4, EFI_INVALID_PARAMETER, true},  // differs from the stored ones
      {"size 0 with other attributes", kBs, 0, EFI_INVALID_PARAMETER, true},
  };
  for (const Case& c : cases) {
    Store().Put(u"Doomed", kVendor, kNv | kBs, {'d', 'a', 't', 'a'});
    std::vector<CHAR16> name = Wide(u"Doomed");
    EXPECT_EQ(Store().Set(name.data(), &kVendor, c.attributes, c.size, "data"), c.expected)
        << c.what;
    EXPECT_EQ(Store().Exists(u"Doomed", kVendor), c.remains) << c.what;
  }
  std::vector<CHAR16> missing = Wide(u"Missing");
  EXPECT_EQ(Store().Set(missing.data(), &kVendor, kNv | kBs, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Store().Set(missing.data(), &kVendor, 0, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(VariableTest, OverwriteAndAppend) {
  ASSERT_EQ(Set(u"Log", kVendor, kBs, "first"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Log", kVendor, kBs, "2nd"), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Log", kVendor), "2nd");
  ASSERT_EQ(Set(u"Log", kVendor, kBs | EFI_VARIABLE_APPEND_WRITE, "+more"), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Log", kVendor), "2nd+more");
  EXPECT_EQ(Store().Find(u"Log", kVendor)->attributes, kBs);  // the append bit is not kept
  // Appending nothing leaves the variable as it is.
  ASSERT_EQ(Set(u"Log", kVendor, kBs | EFI_VARIABLE_APPEND_WRITE, ""), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Log", kVendor), "2nd+more");
}

TEST_F(VariableTest, AnEmptyVariableReadsAsSizeZero) {
  Store().Put(u"Empty", kVendor, kNv | kBs, {});
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Empty", kVendor, &attributes, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(attributes, kNv | kBs);
}

TEST_F(VariableTest, GetNextNameVisitsEveryVariableOnce) {
  Store().Put(u"Beta", kVendor, kBs, {1});
  Store().Put(u"Alpha", kOther, kBs, {1});
  Store().Put(u"Alpha", kVendor, kBs, {1});
  Store().Put(u"A long variable name", kVendor, kBs, {1});

  std::vector<std::pair<std::u16string, EFI_GUID>> seen;
  std::vector<CHAR16> name(1, 0);  // "" starts the walk
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = Store().GetNextName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      ASSERT_GT(size, name.size() * sizeof(CHAR16));
      name.resize(size / sizeof(CHAR16));  // keeps the current name and its terminator
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(size % 2, 0u);
    ASSERT_EQ(name[size / 2 - 1], 0) << "the name is terminated inside the reported size";
    seen.emplace_back(std::u16string(name.begin(), name.begin() + size / 2 - 1), guid);
    ASSERT_LE(seen.size(), 4u) << "the walk does not end";
  }
  ASSERT_EQ(seen.size(), 4u);
  const std::pair<std::u16string, EFI_GUID> expected[] = {{u"Beta", kVendor},
                                                          {u"Alpha", kOther},
                                                          {u"Alpha", kVendor},
                                                          {u"A long variable name", kVendor}};
  for (size_t i = 0; i < 4; ++i) {
    int count = 0;
    for (const auto& s : seen)
      count += s.first == expected[i].first && SameGuid(s.second, expected[i].second) ? 1 : 0;
    EXPECT_EQ(count, 1) << "variable " << i;
  }
}

TEST_F(VariableTest, GetNextNameRefusesBadInput) {
  Store().Put(u"Only", kVendor, kBs, {1});
  EFI_GUID guid = kVendor;
  std::vector<CHAR16> buffer = Wide(u"Unknown");
  UINTN size = buffer.size() * sizeof(CHAR16);
  EXPECT_EQ(Store().GetNextName(&size, buffer.data(), &guid), EFI_INVALID_PARAMETER)
      << "not the name of an existing variable";
  // "Only" without a terminator inside the given size.
  buffer = Wide(u"Only");
  size = 4 * sizeof(CHAR16);
  EXPECT_EQ(Store().GetNextName(&size, buffer.data(), &guid), EFI_INVALID_PARAMETER);
  size = buffer.size() * sizeof(CHAR16);
  EXPECT_EQ(Store().GetNextName(nullptr, buffer.data(), &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store().GetNextName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store().GetNextName(&size, buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store().GetNextName(&size, buffer.data(), &guid), EFI_NOT_FOUND);  // the last one
}

TEST_F(VariableTest, AFaultHookFailsChosenCallsAndEveryCallIsLogged) {
  ASSERT_EQ(Set(u"Keep", kVendor, kBs, "x"), EFI_SUCCESS);
  Store().SetFaultHook([](sim::VariableOp op, const std::u16string& name, const EFI_GUID&) {
    return op == sim::VariableOp::kSet && name == u"Keep" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  });
  std::vector<CHAR16> name = Wide(u"Keep");
  EXPECT_EQ(Store().Set(name.data(), &kVendor, kBs, 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Store().Exists(u"Keep", kVendor));
  char byte = 0;
  UINTN size = 1;
  EXPECT_EQ(Get(u"Keep", kVendor, nullptr, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 'x');

  const auto& calls = Store().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].op, sim::VariableOp::kSet);
  EXPECT_EQ(calls[1].name, u"Keep");
  EXPECT_TRUE(SameGuid(calls[1].guid, kVendor));
  EXPECT_EQ(calls[1].dataSize, 0u);
  EXPECT_EQ(calls[1].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(calls[2].op, sim::VariableOp::kGet);
  EXPECT_EQ(calls[2].status, EFI_SUCCESS);
}

}  // namespace
