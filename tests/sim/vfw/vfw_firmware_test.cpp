// The virtual platform's firmware, driven the way the core drives it: real
// OUT instructions with the registers loaded as the interface's register
// contract says, buffers in the test bed's memory. Each function's answers
// and buffers, the ROM changes of 15h, the locked and protected ranges,
// fault windows, and that a buffer outside the test bed's memory is refused
// without a crash.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "base/byte_order.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/platform_tables.h"
#include "sim/uefi/variable_store.h"
#include "sim/vfw/vfw_platform.h"
#include "sim/vfw/vfw_smi_call.h"
#include "tests/support/testbed_fixture.h"

namespace {

using sim::vfw::PlatformConfig;
using sim::vfw::RegionEntry;
using sim::vfw::RomLocation;
using sim::vfw::SmiRegisters;
using sim::vfw::VirtualPlatform;

constexpr uint8_t kOk = sim::vfw::kStatusSuccess;
constexpr uint8_t kEF = sim::vfw::kStatusNotSupported;
constexpr uint8_t kInvalid = sim::vfw::kStatusInvalidParameter;
constexpr uint8_t kBadBuffer = sim::vfw::kStatusBadBuffer;

uint8_t Al(const SmiRegisters& r) {
  return static_cast<uint8_t>(r.rax);
}
uint8_t Ah(const SmiRegisters& r) {
  return static_cast<uint8_t>(r.rax >> 8);
}
uint8_t Cl(const SmiRegisters& r) {
  return static_cast<uint8_t>(r.rcx);
}
uint8_t Ch(const SmiRegisters& r) {
  return static_cast<uint8_t>(r.rcx >> 8);
}
uint64_t A(const void* p) {
  return reinterpret_cast<uint64_t>(p);
}
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

class VfwFirmwareTest : public TestBedTest {
 protected:
  VirtualPlatform& Install(PlatformConfig config = {}) {
    platform.emplace(std::move(config));
    platform->Install(Bed());
    return *platform;
  }

  // Size bytes of the test bed's memory below 4 GiB, filled, ending within
  // 8 bytes of the end of their pages (so that a range running past them
  // reaches a free page); freed at the end. Pool lies above 4 GiB, where
  // the firmware refuses every buffer.
  uint8_t* Pool(size_t size, uint8_t fill = 0) {
    const uint64_t pages = size == 0 ? 1 : (size + 8 + 4095) / 4096;
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    EXPECT_EQ(
        Bed().memory().AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &address),
        EFI_SUCCESS);
    if (address == 0) return nullptr;
    pools_.push_back({address, pages});
    auto* p = reinterpret_cast<uint8_t*>((address + pages * 4096 - size) & ~uint64_t{7});
    std::memset(p, fill, size);
    return p;
  }
  // Frees the pages of the last Pool().
  void FreeLastPool() {
    ASSERT_FALSE(pools_.empty());
    EXPECT_EQ(Bed().memory().FreePages(pools_.back().first, pools_.back().second), EFI_SUCCESS);
    pools_.pop_back();
  }
  uint8_t* PoolWith(const std::vector<uint8_t>& bytes) {
    uint8_t* p = Pool(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }
  // One zeroed page below 16 MiB, as the core takes for 19h, 44h, 48h, 4Ch.
  uint8_t* LowPage() {
    EFI_PHYSICAL_ADDRESS address = sim::Memory::kLowLimit - 1;
    EXPECT_EQ(Bed().memory().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &address),
              EFI_SUCCESS);
    pages_.push_back(address);
    auto* p = reinterpret_cast<uint8_t*>(address);
    std::memset(p, 0, 4096);
    return p;
  }

  void TearDown() override {
    if (bed != nullptr) {
      for (const auto& [address, pages] : pools_) Bed().memory().FreePages(address, pages);
      for (EFI_PHYSICAL_ADDRESS a : pages_) Bed().memory().FreePages(a, 1);
    }
    pools_.clear();
    pages_.clear();
    TestBedTest::TearDown();
    platform.reset();
  }

  SmiRegisters Call(uint8_t function, uint64_t rcx = 0, uint64_t rsi = 0, uint64_t rdi = 0) {
    return sim::vfw::SmiCall(platform->SmiPort(), platform->SmiCommand(), function, rcx, rsi, rdi);
  }

  // The register contract, one helper per function.
  SmiRegisters Status10(uint8_t* buffer128) { return Call(0x10, 0, 0, A(buffer128 + 4)); }
  SmiRegisters Identity11(uint8_t* buffer) { return Call(0x11, 0, 0, A(buffer)); }
  SmiRegisters Maps12(uint8_t* protect, uint8_t* priv) {
    return Call(0x12, 0, A(priv), A(protect));
  }
  SmiRegisters Part13(uint8_t* part, uint8_t* map, uint8_t device) {
    return Call(0x13, device, A(map), A(part));
  }
  SmiRegisters Read14(void* dst, uint32_t count, uint32_t address) {
    return Call(0x14, count, A(dst), address);
  }
  SmiRegisters Write15(const void* src, uint32_t count, uint32_t address) {
    return Call(0x15, count, A(src), address);
  }
  // A record passed by a full pointer (RCX, or RSI for 16h), here in
  // pool, copied back afterwards.
  template <size_t N>
  SmiRegisters RecordCall(uint8_t function, std::array<uint8_t, N>& record) {
    uint8_t* low = PoolWith(std::vector<uint8_t>(record.begin(), record.end()));
    const SmiRegisters out = Call(function, A(low));
    std::memcpy(record.data(), low, N);
    return out;
  }
  SmiRegisters Complete16(uint8_t clearCmos, uint8_t action, const uint8_t* record) {
    return Call(0x16, action | (clearCmos << 8),
                A(PoolWith(std::vector<uint8_t>(record, record + 13))));
  }
  SmiRegisters Regions17(uint8_t* map, const uint8_t* input, uint32_t count = 0x1000) {
    return Call(0x17, count, A(input), A(map));
  }
  SmiRegisters PreFlash1B(const void* data, uint32_t count, uint32_t target) {
    return Call(0x1B, count, A(data), target);
  }
  SmiRegisters Ec20(const void* data, uint32_t size, uint8_t control, uint8_t block) {
    return Call(0x20, control | (block << 8), A(data), size);
  }
  SmiRegisters Packet42(uint8_t flag, uint8_t index, const void* packet, uint32_t size) {
    return Call(0x42, flag | (index << 8), A(packet), size);
  }
  SmiRegisters Common44(uint8_t* page) { return Call(0x44, 0, A(page), A(page + 0x400)); }
  SmiRegisters ImageList(uint8_t function, const uint8_t* list, uint32_t size, uint32_t mode = 0) {
    return Call(function, size, A(list), mode);
  }

  std::optional<VirtualPlatform> platform;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, uint64_t>> pools_;
  std::vector<EFI_PHYSICAL_ADDRESS> pages_;
};

PlatformConfig WithDescriptor() {
  PlatformConfig c;
  c.flash.descriptor = std::vector<RegionEntry>{
      {0, 0x0, 0x1000, 0}, {2, 0x1000, 0x2FF000, 0}, {1, 0x300000, 0x500000, 1}};
  return c;
}

std::array<uint8_t, 52> EdiBlock(uint8_t type, uint32_t dataSize) {
  std::array<uint8_t, 52> b{};
  std::memcpy(b.data(), "$EDI", 4);
  WriteLe32(&b[4], 14);
  b[8] = type;
  b[9] = 0xFF;
  WriteLe32(&b[10], dataSize);
  return b;
}

// --- installation and transport ----------------------------------------------

TEST_F(VfwFirmwareTest, InstallPublishesThePortTheMarkerAndTheSetupModeVariable) {
  struct Case {
    uint16_t port;
    uint8_t command;
    bool marker;
    uint32_t markerOffset;
    std::optional<uint8_t> setupMode;
  };
  const Case cases[] = {
      {0xB2, 0xE3, true, 0x200, std::nullopt},
      {0x1234, 0x5A, true, 0x1FF0, uint8_t{0}},
      {0xB2, 0xEF, false, 0x200, uint8_t{1}},
  };
  const EFI_GUID global = EFI_GLOBAL_VARIABLE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // A fresh test bed per case: the legacy area and the variables start empty.
    platform.reset();
    for (const std::string& e : bed->TakeErrors()) ADD_FAILURE() << e;
    bed.reset();
    bed = std::make_unique<sim::TestBed>();
    PlatformConfig config;
    config.smi = {c.port, c.command, c.marker, c.markerOffset};
    config.secureBoot.setupMode = c.setupMode;
    Install(config);
    EXPECT_EQ(Bed().platform().SmiCommandPort(), c.port);
    const uint8_t* legacy = Bed().platform().LegacyArea();
    ASSERT_NE(legacy, nullptr);
    if (c.marker) {
      EXPECT_EQ(std::memcmp(legacy + c.markerOffset, "$OLMIC", 6), 0);
      EXPECT_EQ(legacy[c.markerOffset + 6], c.command);
    } else {
      for (size_t i = 0; i < sim::PlatformTables::kLegacySize; ++i) ASSERT_EQ(legacy[i], 0) << i;
    }
    const std::optional<sim::StoredVariable> v = Bed().variables().Find(u"SetupMode", global);
    ASSERT_EQ(v.has_value(), c.setupMode.has_value());
    if (v) {
      EXPECT_EQ(v->data, std::vector<uint8_t>{*c.setupMode});
    }
    EXPECT_EQ(Al(Call(0x1C)), kOk) << "the platform answers at its port and command";
  }
}

TEST_F(VfwFirmwareTest, AnOutThatIsNoCallOfTheInterfaceChangesNoRegister) {
  Install();
  struct Case {
    const char* what;
    uint16_t port;
    uint8_t command;
    uint32_t signature;
    bool countsAsIgnored;  // an OUT to the SMI port
  };
  const Case cases[] = {
      {"another port", 0x80, 0xE3, kOlmicSignature, false},
      {"another command value", 0xB2, 0xE2, kOlmicSignature, true},
      {"another signature", 0xB2, 0xE3, kOlmicSignature ^ 0x01000000, true},
  };
  uint64_t ignored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmiRegisters in;
    in.rax = 0xAAAA00001C00ull | c.command;
    in.rbx = 0xBBBB000000000000ull | c.signature;
    in.rcx = 0xCCCCCCCCCCCCCCCCull;
    in.rdx = 0xDDDD000000000000ull | c.port;
    in.rsi = 0x5151515151515151ull;
    in.rdi = 0xD1D1D1D1D1D1D1D1ull;
    const SmiRegisters out = sim::vfw::ExecuteSmiOut(in);
    EXPECT_EQ(out.rax, in.rax);
    EXPECT_EQ(out.rbx, in.rbx);
    EXPECT_EQ(out.rcx, in.rcx);
    EXPECT_EQ(out.rdx, in.rdx);
    EXPECT_EQ(out.rsi, in.rsi);
    EXPECT_EQ(out.rdi, in.rdi);
    if (c.countsAsIgnored) ++ignored;
    EXPECT_EQ(platform->IgnoredOuts(), ignored);
  }
  EXPECT_TRUE(platform->Calls().empty());
  // The upper half of RBX is not part of the signature.
  SmiRegisters in;
  in.rax = 0x1C00 | platform->SmiCommand();
  in.rbx = 0xFFFFFFFF00000000ull | kOlmicSignature;
  in.rdx = platform->SmiPort();
  EXPECT_EQ(Al(sim::vfw::ExecuteSmiOut(in)), kOk);
  EXPECT_EQ(platform->CallCount(0x1C), 1u);
}

TEST_F(VfwFirmwareTest, FunctionsThePlatformLacksAnswerNotSupportedAndChangeNothingElse) {
  PlatformConfig config;  // no EC, PFAT, extra data, capsule, OEM secure flash, ...
  config.unsupported = {0x1E};
  Install(config);
  const uint8_t lacking[] = {0x20, 0x21, 0x41, 0x42, 0x44, 0x45, 0x48,
                             0x49, 0x4C, 0x1E, 0x00, 0x18, 0x30, 0xFF};
  for (uint8_t function : lacking) {
    SCOPED_TRACE(function);
    const SmiRegisters out = Call(function, 0x1234567812345678ull, 0x11, 0x22);
    EXPECT_EQ(Al(out), kEF);
    EXPECT_EQ(Ah(out), function);
    EXPECT_EQ(out.rcx, 0x1234567812345678ull);
    EXPECT_EQ(out.rsi, 0x11u);
    EXPECT_EQ(out.rdi, 0x22u);
  }
  EXPECT_TRUE(Bed().Errors().empty()) << "no buffer was looked at";

  uint8_t* map = Pool(0x1000);
  platform->SetUnsupported(0x1E, false);
  EXPECT_EQ(Al(Call(0x1E, 0, 0, A(map))), kOk);
  platform->SetUnsupported(0x1C);
  EXPECT_EQ(Al(Call(0x1C)), kEF);
  platform->SetUnsupported(0x20, false);  // the platform has no EC part
  EXPECT_EQ(Al(Call(0x20)), kEF);
}

TEST_F(VfwFirmwareTest, EveryCallIsLoggedWithItsRegistersAndCounted) {
  PlatformConfig config;
  config.identity.antiTheft = 0x87;
  Install(config);
  Call(0x1C, 0x1111);
  Call(0x1C, 0x2222, 0x33, 0x44);
  Call(0x19, 7);  // CL must be 1: refused
  ASSERT_EQ(platform->Calls().size(), 3u);
  const sim::vfw::CallRecord& second = platform->Calls()[1];
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.function, 0x1C);
  EXPECT_EQ(second.callNumber, 2u);
  EXPECT_EQ(second.rax, 0x1C00u | platform->SmiCommand());
  EXPECT_EQ(static_cast<uint32_t>(second.rbx), kOlmicSignature);
  EXPECT_EQ(second.rcx, 0x2222u);
  EXPECT_EQ(second.rdx, platform->SmiPort());
  EXPECT_EQ(second.rsi, 0x33u);
  EXPECT_EQ(second.rdi, 0x44u);
  EXPECT_EQ(second.status, kOk);
  EXPECT_FALSE(second.injected);
  EXPECT_EQ(second.rcxOut, 0x2287u);
  EXPECT_EQ(platform->Calls()[2].status, kInvalid);
  EXPECT_EQ(platform->CallCount(0x1C), 2u);
  EXPECT_EQ(platform->CallCount(0x19), 1u);
  EXPECT_EQ(platform->CallCount(0x10), 0u);
  platform->ClearCalls();
  EXPECT_TRUE(platform->Calls().empty());
  EXPECT_EQ(platform->CallCount(0x1C), 0u);
}

TEST_F(VfwFirmwareTest, TheHandlerOutlivesThePlatformObject) {
  Install();
  platform.reset();  // the installed handler keeps the firmware's state
  const SmiRegisters out = sim::vfw::SmiCall(0xB2, 0xE3, 0x1C);
  EXPECT_EQ(Al(out), kOk);
}

// --- interface status, identity, anti-theft -----------------------------------

TEST_F(VfwFirmwareTest, InterfaceStatusFillsTheBufferFromOffsetFour) {
  PlatformConfig config;
  sim::vfw::InterfaceConfig& i = config.interface;
  i = {0x15, 0x04, 1, 0, 64, 30, 0x11223344, 0x55667788, 0x2C41, 0x26, 1, std::nullopt};
  i.commandFilter = sim::vfw::CommandFilterConfig{{0xFF, 0x01, 0x80}, 100, std::nullopt};
  Install(config);
  uint8_t* buffer = Pool(128, 0xA5);
  std::memset(buffer + 4, 0, 124);
  const uint8_t toolInfo[19] = {'$', 'V', 'E', 'R', 4,   0,   '1', '2', 't', '$',
                                'O', 'L', 'M', 'I', 'C', '2', '0', '3', 0xFF};
  std::memcpy(buffer + 4, toolInfo, sizeof toolInfo);
  const SmiRegisters out = Status10(buffer);
  EXPECT_EQ(Al(out), kOk);
  EXPECT_EQ(Ah(out), 1);                 // permission
  EXPECT_EQ(out.rcx & 0xFFFF, 0x1504u);  // CH major, CL minor
  EXPECT_EQ(ReadLe32(buffer), 0xA5A5A5A5u) << "the core's own bytes 0 to 3 are not the firmware's";
  EXPECT_EQ(buffer[4], 0);   // Ac
  EXPECT_EQ(buffer[5], 64);  // Dc
  EXPECT_EQ(buffer[6], 30);  // Bound
  EXPECT_EQ(ReadLe32(buffer + 7), 0x11223344u);
  EXPECT_EQ(ReadLe32(buffer + 11), 0x55667788u);
  EXPECT_EQ(ReadLe16(buffer + 15), 0x2C41);
  EXPECT_EQ(ReadLe32(buffer + 33), 0x26u);
  EXPECT_EQ(buffer[37], 1);
  EXPECT_EQ(std::memcmp(buffer + 100, "$CMDFILT", 8), 0);
  EXPECT_EQ(ReadLe32(buffer + 108), 15u);
  EXPECT_EQ(buffer[112], 0xFF);
  EXPECT_EQ(buffer[114], 0x80);
  EXPECT_EQ(buffer[115], 0);
  EXPECT_EQ(std::memcmp(platform->LastToolInfo().data(), toolInfo, sizeof toolInfo), 0);
}

TEST_F(VfwFirmwareTest, TheFilterBlockIsOptionalAndItsLengthFieldCanBeBroken) {
  struct Case {
    std::optional<sim::vfw::CommandFilterConfig> filter;
    std::optional<uint32_t> lengthAt;  // buffer offset of "$CMDFILT"
    uint32_t length;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0},
      {sim::vfw::CommandFilterConfig{std::vector<uint8_t>(16, 0xFF), 100, std::nullopt}, 100, 28},
      {sim::vfw::CommandFilterConfig{std::vector<uint8_t>(16, 0xFF), 100, 29u}, 100, 29},
      {sim::vfw::CommandFilterConfig{{}, 38, std::nullopt}, 38, 12},
  };
  for (const Case& c : cases) {
    PlatformConfig config;
    config.interface.commandFilter = c.filter;
    Install(config);
    uint8_t* buffer = Pool(128);
    ASSERT_EQ(Al(Status10(buffer)), kOk);
    const uint8_t* found = static_cast<const uint8_t*>(memmem(buffer, 128, "$CMDFILT", 8));
    if (!c.lengthAt) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found - buffer, *c.lengthAt);
    EXPECT_EQ(ReadLe32(found + 8), c.length);
  }
}

TEST_F(VfwFirmwareTest, IdentityGivesTheTextsInUtf16AndThePolicyBits) {
  PlatformConfig config;
  config.identity.modelName = u"Mod\u00e8l-\u03a9";
  config.identity.modelVersion = std::u16string(127, u'9');
  config.identity.policy = 0x85;
  config.identity.extension = 0x80000001;
  Install(config);
  uint8_t* buffer = Pool(319, 0xAA);
  const SmiRegisters out = Identity11(buffer);
  EXPECT_EQ(Al(out), kOk);
  EXPECT_EQ(Ah(out), 0x85);
  EXPECT_EQ(out.rcx, 0x80000001u);
  const std::u16string& name = config.identity.modelName;
  for (size_t k = 0; k < 32; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ReadLe16(buffer + 2 * k), k < name.size() ? name[k] : 0);
  }
  for (size_t k = 0; k < 127; ++k) ASSERT_EQ(ReadLe16(buffer + 64 + 2 * k), u'9') << k;
  EXPECT_EQ(buffer[318], 0) << "the last byte of the version field";
}

TEST_F(VfwFirmwareTest, AntiTheftStateComesInClAndTheRestOfRcxStays) {
  PlatformConfig config;
  config.identity.antiTheft = 0xC7;
  Install(config);
  const SmiRegisters out = Call(0x1C, 0xABCD1200);
  EXPECT_EQ(Al(out), kOk);
  EXPECT_EQ(out.rcx, 0xABCD12C7u);
}

// --- maps ----------------------------------------------------------------------

TEST_F(VfwFirmwareTest, ProtectionAndPrivateMapsEndWithTheirMarkers) {
  PlatformConfig config;
  config.maps.protection = {{2, RomLocation::Offset(0x300000), 0x40000},
                            {7, RomLocation::Address(0xFFB40000), 0x20000}};
  config.maps.privateMap = {{RomLocation::Offset(0x3F0000), 0x10000}};
  Install(config);
  uint8_t* protect = Pool(1024, 0xEE);
  uint8_t* priv = Pool(1024, 0xEE);
  ASSERT_EQ(Al(Maps12(protect, priv)), kOk);
  EXPECT_EQ(protect[0], 2);
  EXPECT_EQ(ReadLe32(protect + 1), 0xFFB00000u);  // base 0xFF800000 + 0x300000
  EXPECT_EQ(ReadLe32(protect + 5), 0x40000u);
  EXPECT_EQ(protect[9], 7);
  EXPECT_EQ(ReadLe32(protect + 10), 0xFFB40000u);
  EXPECT_EQ(protect[18], 0xFF);
  EXPECT_EQ(protect[1023], 0) << "the rest of the buffer is cleared";
  EXPECT_EQ(ReadLe32(priv), 0xFFBF0000u);
  EXPECT_EQ(ReadLe32(priv + 4), 0x10000u);
  EXPECT_EQ(ReadLe32(priv + 8), 0xFFu);

  Install(PlatformConfig{});  // empty maps
  ASSERT_EQ(Al(Maps12(protect, priv)), kOk);
  EXPECT_EQ(protect[0], 0xFF);
  EXPECT_EQ(ReadLe32(priv), 0xFFu);
}

TEST_F(VfwFirmwareTest, PartInformationAndBlockMapDescribeThePart) {
  struct Case {
    const char* what;
    uint32_t size;
    std::vector<sim::vfw::BlockRun> blocks;
    std::vector<sim::vfw::ReportedMapEntry> reported;
    std::optional<uint8_t> sizeIndex;
    std::optional<uint32_t> sizeSpecified;
    uint8_t expectIndex;
    uint32_t expectSpecified;
    std::vector<std::pair<uint16_t, uint16_t>> expectMap;
  };
  const Case cases[] = {
      {"8 MiB of 4 KiB", 0x800000, {}, {}, {}, {}, 7, 0, {{0x10, 2048}}},
      {"24 MiB of 64 KiB",
       0x1800000,
       {{0x10000, 384}},
       {},
       {},
       {},
       0xFF,
       0x1800000,
       {{0x100, 384}}},
      {"mixed blocks",
       0x100000,
       {{0x1000, 16}, {0x1000, 16}, {0x10000, 14}},
       {},
       {},
       {},
       4,
       0,
       {{0x10, 32}, {0x100, 14}}},
      {"reported map and index",
       0x1001000,
       {},
       {{0x10, 4097}},
       {},
       {},
       0xFF,
       0x1001000,
       {{0x10, 4097}}},
      {"odd index",
       0x800000,
       {},
       {{0xFFFF, 1}, {0x10, 8}},
       9,
       0x1234,
       9,
       0x1234,
       {{0xFFFF, 1}, {0x10, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlatformConfig config;
    config.flash.size = c.size;
    config.flash.blocks = c.blocks;
    config.flash.reportedBlockMap = c.reported;
    config.flash.sizeIndex = c.sizeIndex;
    config.flash.sizeSpecified = c.sizeSpecified;
    config.flash.vendor = "VENDOR-31-CHARACTERS-LONG-TEXT!";
    config.flash.deviceId = 0xC0FFEE;
    Install(config);
    uint8_t* buffer = Pool(1024, 0xCC);
    ASSERT_EQ(Al(Part13(buffer, buffer + 0x200, 5)), kOk);
    EXPECT_EQ(buffer[0], c.expectIndex);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), 31), config.flash.vendor);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 32), 8), "VSPI-NOR");
    EXPECT_EQ(buffer[40], 0);
    EXPECT_EQ(ReadLe32(buffer + 64), 0xC0FFEEu);
    EXPECT_EQ(ReadLe32(buffer + 68), c.expectSpecified);
    const uint8_t* map = buffer + 0x200;
    for (size_t k = 0; k < c.expectMap.size(); ++k) {
      EXPECT_EQ(ReadLe16(map + 4 * k), c.expectMap[k].first) << k;
      EXPECT_EQ(ReadLe16(map + 4 * k + 2), c.expectMap[k].second) << k;
    }
    EXPECT_EQ(ReadLe32(map + 4 * c.expectMap.size()), 0u) << "end of the map";
    EXPECT_EQ(map[4 * c.expectMap.size() + 4], 0xCC) << "nothing written after it";
  }
}

TEST_F(VfwFirmwareTest, RegionMapsComeFromTheDescriptorsOrTheDescription) {
  Install(WithDescriptor());
  uint8_t* map = Pool(0x1000, 0xEE);
  const std::vector<uint8_t> newDescriptor =
      sim::vfw::BuildFlashDescriptor({{0, 0, 0x1000, 1},
                                      {1, 0x200000, 0x600000, 1},
                                      {3, 0x1000, 0x2000, 1},
                                      {4, 0x3000, 0x1000, 0}});
  uint8_t* input = PoolWith(newDescriptor);
  ASSERT_EQ(Al(Regions17(map, input)), kOk);
  struct Row {
    size_t at;
    uint8_t type;
    uint32_t offset, size;
    uint8_t access;
  };
  const Row rows[] = {
      {0, 0, 0, 0x1000, 0},
      {10, 1, 0x300000, 0x500000, 1},
      {20, 2, 0x1000, 0x2FF000, 0},
      {0x100, 0, 0, 0x1000, 1},
      {0x10A, 1, 0x200000, 0x600000, 1},
      {0x114, 3, 0x1000, 0x2000, 1},
      {0x11E, 4, 0x3000, 0x1000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at);
    EXPECT_EQ(map[r.at], r.type);
    EXPECT_EQ(ReadLe32(map + r.at + 1), r.offset);
    EXPECT_EQ(ReadLe32(map + r.at + 5), r.size);
    EXPECT_EQ(map[r.at + 9], r.access);
  }
  EXPECT_EQ(map[30], 0xFF);
  EXPECT_EQ(map[0x128], 0xFF);
  EXPECT_EQ(map[0xFFF], 0);

  // Explicit lists win; a ROM and an input without descriptor give empty lists.
  PlatformConfig config;
  config.regionMap.current = std::vector<RegionEntry>{{0x20, 0x5000, 0x1000, 1}};
  Install(config);
  ASSERT_EQ(Al(Regions17(map, Pool(0x1000, 0xFF))), kOk);
  EXPECT_EQ(map[0], 0x20);
  EXPECT_EQ(map[10], 0xFF);
  EXPECT_EQ(map[0x100], 0xFF);
  Install(PlatformConfig{});
  ASSERT_EQ(Al(Regions17(map, input)), kOk);
  EXPECT_EQ(map[0], 0xFF);
  EXPECT_EQ(map[0x100], 0);  // the input's descriptor: DESC first
  EXPECT_EQ(Al(Regions17(map, input, 0x800)), kInvalid);
}

TEST_F(VfwFirmwareTest, BiosMapListsTheEntriesWithTheirAddresses) {
  PlatformConfig config;
  config.maps.bios = {{6, RomLocation::Offset(0x300000), 0x40000, 0x11},
                      {22, RomLocation::Address(0xFFB80000), 0x40000, 0}};
  Install(config);
  uint8_t* map = Pool(0x1000, 0xEE);
  ASSERT_EQ(Al(Call(0x1E, 0, 0, A(map))), kOk);
  EXPECT_EQ(map[0], 6);
  EXPECT_EQ(ReadLe32(map + 1), 0xFFB00000u);
  EXPECT_EQ(ReadLe32(map + 5), 0x40000u);
  EXPECT_EQ(ReadLe32(map + 9), 0x11u);
  EXPECT_EQ(map[13], 22);
  EXPECT_EQ(ReadLe32(map + 14), 0xFFB80000u);
  EXPECT_EQ(map[26], 0xFF);
}

// --- ROM read and write ----------------------------------------------------------

TEST_F(VfwFirmwareTest, ReadCopiesRomBytesAndRefusesRangesOutsideTheRom) {
  Install();
  const std::vector<uint8_t> content = Pattern(0x3000, 3);
  platform->WriteRom(0x10000, content);
  uint8_t* buffer = Pool(0x3000, 0xEE);
  const uint32_t base = platform->RomBase();
  ASSERT_EQ(Al(Read14(buffer, 0x2800, base + 0x10400)), kOk);
  EXPECT_EQ(std::memcmp(buffer, content.data() + 0x400, 0x2800), 0);
  EXPECT_EQ(buffer[0x2800], 0xEE);
  EXPECT_EQ(platform->Timing().work.readBytes, 0x2800u);

  struct Case {
    const char* what;
    uint32_t count, address;
    uint8_t status;
  };
  const Case cases[] = {
      {"nothing to read", 0, 0, kOk},
      {"below the ROM", 0x10, base - 0x10, kInvalid},
      {"past 4 GiB", 0x20, 0xFFFFFFF0u, kInvalid},
      {"the last bytes", 0x10, 0xFFFFFFF0u, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(buffer, 0xEE, 0x40);
    EXPECT_EQ(Al(Read14(buffer, c.count, c.address)), c.status);
    if (c.status != kOk || c.count == 0) {
      EXPECT_EQ(buffer[0], 0xEE);
    }
  }
  EXPECT_TRUE(Bed().Errors().empty());
}

TEST_F(VfwFirmwareTest, WriteReprogramsTheTouchedBlocksOnly) {
  Install();
  const uint32_t base = platform->RomBase();
  platform->WriteRom(0, std::vector<uint8_t>(0x4000, 0x77));
  const std::vector<uint8_t> data = Pattern(0x1800, 9);
  ASSERT_EQ(Al(Write15(PoolWith(data), 0x1800, base + 0x800)), kOk);
  EXPECT_EQ(platform->RomBytes(0, 0x800), std::vector<uint8_t>(0x800, 0x77));
  EXPECT_EQ(platform->RomBytes(0x800, 0x1800), data);
  EXPECT_EQ(platform->RomBytes(0x2000, 0x2000), std::vector<uint8_t>(0x2000, 0x77));
  EXPECT_EQ(platform->EraseCount(0), 1u);
  EXPECT_EQ(platform->EraseCount(0x1000), 1u);
  EXPECT_EQ(platform->EraseCount(0x2000), 0u);
  const sim::vfw::TimingEstimate t = platform->Timing();
  EXPECT_EQ(t.work.erases, 2u);
  EXPECT_EQ(t.work.programmedBytes, 0x2000u);
  EXPECT_EQ(t.work.readBytes, 0x1000u) << "block 0, merged";

  // A write that does not fit the ROM changes nothing.
  EXPECT_EQ(Al(Write15(PoolWith(data), 0x20, 0xFFFFFFF0u)), kInvalid);
  EXPECT_EQ(Al(Write15(PoolWith(data), 0x10, base - 8)), kInvalid);
  EXPECT_EQ(platform->Timing().work.erases, 2u);
}

TEST_F(VfwFirmwareTest, LockedProtectedAndFailingRangesAnswerAsConfigured) {
  PlatformConfig config;
  config.flash.meLockedRanges = {{0x1000, 0x2000}};
  config.flash.writeProtectedRanges = {{0x10000, 0x10000}};
  config.flash.failingBlocks = {0x30000};
  config.flash.fill = 0x44;
  Install(config);
  const uint32_t base = platform->RomBase();
  uint8_t* buffer = Pool(0x2000, 0xEE);
  const std::vector<uint8_t> data(0x1000, 0x12);

  // Reads: a locked part reads FFh and makes the answer 2Ah.
  ASSERT_EQ(Al(Read14(buffer, 0x1000, base + 0x800)), sim::vfw::kStatusMeLocked);
  EXPECT_EQ(buffer[0x7FF], 0x44);
  EXPECT_EQ(buffer[0x800], 0xFF);
  EXPECT_EQ(buffer[0xFFF], 0xFF);
  EXPECT_EQ(Al(Read14(buffer, 0x1000, base + 0x3000)), kOk);
  EXPECT_EQ(buffer[0], 0x44);

  struct Case {
    const char* what;
    uint32_t offset;
    uint8_t status;
    bool changes;
  };
  const Case cases[] = {
      {"into the locked range", 0x2000, sim::vfw::kStatusAccessDenied, false},
      {"across the protected range's start", 0xF800, sim::vfw::kStatusSkipped, false},
      {"inside the protected range", 0x18000, sim::vfw::kStatusSkipped, false},
      {"right after the protected range", 0x20000, kOk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = platform->RomBytes(c.offset, 0x1000);
    EXPECT_EQ(Al(Write15(PoolWith(data), 0x1000, base + c.offset)), c.status);
    EXPECT_EQ(platform->RomBytes(c.offset, 0x1000) == data, c.changes);
    if (!c.changes) {
      EXPECT_EQ(platform->RomBytes(c.offset, 0x1000), before);
    }
  }
  // A failing block takes the write without complaint and reads erased.
  EXPECT_EQ(Al(Write15(PoolWith(data), 0x1000, base + 0x30000)), kOk);
  EXPECT_EQ(platform->RomBytes(0x30000, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
  ASSERT_EQ(Al(Read14(buffer, 0x1000, base + 0x30000)), kOk);
  EXPECT_EQ(buffer[0], 0xFF);
}

// The chipset holds the BIOS master to the access the ROM's descriptor gives
// it at power-on: a write into a region it may not write answers 03h and
// changes nothing, a read of a region it may not read gives FFh and 2Ah.
// Both descriptor layouts (the older keeps write access in bits 24-31 and
// read access in bits 16-23 of FLMSTR1); an unlocked board enforces nothing.
TEST_F(VfwFirmwareTest, TheDescriptorsAccessIsEnforcedWhileItIsLocked) {
  const std::vector<RegionEntry> regions = {
      {0, 0x0, 0x1000, 0, 1}, {2, 0x1000, 0x2FF000, 0, 0}, {1, 0x300000, 0x500000, 1, 1}};
  // The same regions in the older layout: FLCOMP with a 20 MHz read clock.
  // The ROM holds 44h outside the descriptor.
  std::vector<uint8_t> older(0x800000, 0x44);
  {
    const std::vector<uint8_t> d = sim::vfw::BuildFlashDescriptor(regions);
    std::copy(d.begin(), d.end(), older.begin());
    const uint32_t component = (ReadLe32(&older[0x14]) & 0xFF) << 4;
    const uint32_t master = (ReadLe32(&older[0x18]) & 0xFF) << 4;
    WriteLe32(&older[component], 0);
    uint32_t flmstr1 = 0;
    for (const RegionEntry& r : regions) {
      if (r.read != 0) flmstr1 |= 1u << (16 + r.type);
      if (r.access != 0) flmstr1 |= 1u << (24 + r.type);
    }
    WriteLe32(&older[master], flmstr1);
  }
  struct Case {
    const char* board;
    bool locked;
    bool olderLayout;
  };
  const Case cases[] = {
      {"locked, newer layout", true, false},
      {"locked, older layout", true, true},
      {"unlocked", false, false},
  };
  const std::vector<uint8_t> data(0x1000, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    PlatformConfig config;
    if (c.olderLayout) {
      config.flash.image = older;
    } else {
      config.flash.fill = 0x44;
      config.flash.descriptor = regions;
    }
    config.flash.descriptorLocked = c.locked;
    Install(config);
    const uint32_t base = platform->RomBase();
    ASSERT_EQ(platform->Config().flash.descriptorLocked, c.locked);
    const uint8_t denied = c.locked ? sim::vfw::kStatusAccessDenied : kOk;

    // The descriptor region reads; the ME region reads FFh while locked.
    uint8_t* buffer = Pool(0x2000, 0xEE);
    EXPECT_EQ(Al(Read14(buffer, 0x2000, base)), c.locked ? sim::vfw::kStatusMeLocked : kOk);
    EXPECT_EQ(ReadLe32(buffer + 0x10), sim::vfw::kDescriptorSignature);
    EXPECT_EQ(buffer[0x1000], c.locked ? 0xFF : 0x44);
    EXPECT_EQ(buffer[0x1FFF], c.locked ? 0xFF : 0x44);
    EXPECT_EQ(Al(Read14(buffer, 0x1000, base + 0x301000)), kOk);
    EXPECT_EQ(buffer[0], 0x44);

    struct Write {
      const char* what;
      uint32_t offset;
      uint8_t status;
    };
    const Write writes[] = {
        {"the descriptor region", 0x0, denied},
        {"the ME region", 0x100000, denied},
        {"the ME region's last block", 0x2FF000, denied},
        {"the BIOS region", 0x300000, kOk},
    };
    for (const Write& w : writes) {
      SCOPED_TRACE(w.what);
      const std::vector<uint8_t> before = platform->RomBytes(w.offset, 0x1000);
      EXPECT_EQ(Al(Write15(PoolWith(data), 0x1000, base + w.offset)), w.status);
      EXPECT_EQ(platform->RomBytes(w.offset, 0x1000), w.status == kOk ? data : before);
    }
    // A write across the ME and BIOS boundary is refused whole.
    const std::vector<uint8_t> two(0x2000, 0x33);
    EXPECT_EQ(Al(Write15(PoolWith(two), 0x2000, base + 0x2FF000)),
              c.locked ? sim::vfw::kStatusAccessDenied : kOk);
    EXPECT_EQ(platform->RomBytes(0x300000, 0x1000) == std::vector<uint8_t>(0x1000, 0x33),
              !c.locked);
  }
}

// The firmware is handed nothing at or above 4 GiB: a buffer register with
// its upper half set (a 32-bit register would drop it and name other
// memory), a full pointer or an image piece up there is refused, recorded
// and reported, and nothing is touched. Pool of the test bed lies there.
TEST_F(VfwFirmwareTest, AddressesAtOrAbove4GiBAreRefusedRecordedAndReported) {
  PlatformConfig config;
  config.capsule = sim::vfw::CapsuleConfig{};
  config.conditionCheck = sim::vfw::ConditionCheckConfig{};
  Install(config);
  const uint32_t base = platform->RomBase();
  platform->WriteRom(0, {1, 2, 3, 4});
  uint8_t* low = Pool(16, 0xEE);
  ASSERT_EQ(Al(Read14(low, 4, base)), kOk);
  EXPECT_EQ(std::vector<uint8_t>(low, low + 5), (std::vector<uint8_t>{1, 2, 3, 4, 0xEE}));
  EXPECT_LT(platform->HighestAddress(), uint64_t{1} << 32);
  EXPECT_GE(platform->HighestAddress(), A(low) + 3);
  std::memset(low, 0xEE, 16);

  void* poolBlock = nullptr;
  ASSERT_EQ(Bed().memory().AllocatePool(EfiBootServicesData, 0x1000, &poolBlock), EFI_SUCCESS);
  auto* pool = static_cast<uint8_t*>(poolBlock);
  ASSERT_GE(A(pool), uint64_t{1} << 32);
  std::memset(pool, 0xEE, 0x1000);
  uint8_t* list = LowPage();
  WriteLe32(list, 1);
  WriteLe64(list + 8, 0x10);
  WriteLe64(list + 16, A(pool));

  struct Case {
    const char* what;
    uint8_t function;
    uint64_t rcx, rsi, rdi;
    uint64_t address;  // what the firmware records
  };
  const Case cases[] = {
      {"14h destination in pool", 0x14, 4, A(pool), base, A(pool)},
      {"14h destination with the upper half set", 0x14, 4, 0xDEAD000000000000ull | A(low), base,
       0xDEAD000000000000ull | A(low)},
      {"15h source in pool", 0x15, 4, A(pool), base, A(pool)},
      {"48h image piece in pool", 0x48, 0x10, A(list), 0, A(pool)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> rom = platform->Rom();
    const size_t recorded = platform->HighAddresses().size();
    const SmiRegisters out = Call(c.function, c.rcx, c.rsi, c.rdi);
    EXPECT_EQ(Al(out), kBadBuffer);
    EXPECT_EQ(platform->Rom(), rom);
    EXPECT_EQ(pool[0], 0xEE) << "nothing was written";
    EXPECT_EQ(low[0], 0xEE) << "nothing was written";
    ASSERT_EQ(platform->HighAddresses().size(), recorded + 1);
    EXPECT_EQ(platform->HighAddresses().back().function, c.function);
    EXPECT_EQ(platform->HighAddresses().back().address, c.address);
    const std::vector<std::string> errors = TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("does not lie below 4 GiB"), std::string::npos) << errors[0];
  }
  EXPECT_LT(platform->HighestAddress(), uint64_t{1} << 32) << "only addresses below count there";

  // A record passed by a full 64-bit pointer may lie anywhere: in pool
  // above 4 GiB, or on the caller's stack.
  std::array<uint8_t, 128> local{};
  struct Reached {
    const char* what;
    uint8_t function;
    uint64_t rcx, rsi;
  };
  const Reached reached[] = {
      {"16h record in pool", 0x16, 0, A(pool)},
      {"45h record in pool", 0x45, A(pool), 0},
      {"45h record on the stack", 0x45, A(local.data()), 0},
  };
  for (const Reached& c : reached) {
    SCOPED_TRACE(c.what);
    const size_t recorded = platform->HighAddresses().size();
    const SmiRegisters out = Call(c.function, c.rcx, c.rsi, 0);
    EXPECT_NE(Al(out), kBadBuffer);
    EXPECT_EQ(platform->HighAddresses().size(), recorded);
    EXPECT_EQ(TakeErrors(), std::vector<std::string>{});
  }
  // Elsewhere it is refused as memory the caller does not have.
  const SmiRegisters out = Call(0x45, 0x7F0000000000ull, 0, 0);
  EXPECT_EQ(Al(out), kBadBuffer);
  const std::vector<std::string> errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("is not memory of the test bed"), std::string::npos) << errors[0];
  EXPECT_EQ(Bed().memory().FreePool(pool), EFI_SUCCESS);
}

// --- completion, hooks, image hand-over ------------------------------------------

TEST_F(VfwFirmwareTest, CompletionTakesAWellFormedRecordOnly) {
  Install();
  EXPECT_FALSE(platform->LastCompletion().has_value());
  uint8_t record[13];
  std::memcpy(record, "$FINISHI", 8);
  WriteLe32(record + 8, 13);
  record[12] = 2;
  ASSERT_EQ(Al(Complete16(1, 2, record)), kOk);
  ASSERT_TRUE(platform->LastCompletion().has_value());
  EXPECT_EQ(platform->LastCompletion()->clearCmos, 1);
  EXPECT_EQ(platform->LastCompletion()->action, 2);
  EXPECT_EQ(platform->LastCompletion()->completeStatus, 2);

  struct Case {
    const char* what;
    int byte;  // byte of the record to change, -1 none
    uint8_t value;
    uint8_t clearCmos, action;
  };
  const Case cases[] = {
      {"signature", 7, 'J', 0, 0},
      {"size field", 8, 12, 0, 0},
      {"unknown action", -1, 0, 0, 3},
      {"clear-CMOS flag 2", -1, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t bad[13];
    std::memcpy(bad, record, 13);
    bad[12] = 0;
    if (c.byte >= 0) bad[c.byte] = c.value;
    EXPECT_EQ(Al(Complete16(c.clearCmos, c.action, bad)), kInvalid);
    EXPECT_EQ(platform->LastCompletion()->completeStatus, 2) << "the last good one stays";
  }
  EXPECT_EQ(platform->CompletionCount(), 1u);
  record[12] = 0;
  EXPECT_EQ(Al(Complete16(0, 0, record)), kOk);
  EXPECT_EQ(platform->LastCompletion()->completeStatus, 0);
}

TEST_F(VfwFirmwareTest, HooksRecordWhatTheyReceive) {
  Install();
  uint8_t* page = LowPage();
  page[1] = 0xFF;
  page[99] = 0x42;
  EXPECT_EQ(Al(Call(0x19, 1, 0, A(page))), kOk);
  EXPECT_EQ(Al(Call(0x19, 2, 0, A(page))), kInvalid);
  struct Case {
    uint8_t phase, result, status;
  };
  const Case cases[] = {{1, 0, kOk},      {2, 1, kOk},      {2, 2, kOk},
                        {1, 1, kInvalid}, {2, 0, kInvalid}, {3, 0, kInvalid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.phase} << "," << int{c.result});
    EXPECT_EQ(Al(Call(0x1A, c.phase | (c.result << 8))), c.status);
  }
  const std::vector<sim::vfw::HookEvent>& hooks = platform->Hooks();
  ASSERT_EQ(hooks.size(), 4u);
  EXPECT_EQ(hooks[0].function, 0x19);
  ASSERT_EQ(hooks[0].request.size(), 100u);
  EXPECT_EQ(hooks[0].request[1], 0xFF);
  EXPECT_EQ(hooks[0].request[99], 0x42);
  EXPECT_EQ(hooks[3].function, 0x1A);
  EXPECT_EQ(hooks[3].cl, 2);
  EXPECT_EQ(hooks[3].ch, 2);
}

TEST_F(VfwFirmwareTest, PreFlashUnitsGoToTheRomOrTheEcPart) {
  PlatformConfig config;
  config.ec = sim::vfw::EcConfig{1, 0xFF};  // 128 KiB
  config.flash.writeProtectedRanges = {{0x8000, 0x1000}};
  Install(config);
  const uint32_t base = platform->RomBase();
  const std::vector<uint8_t> unit = Pattern(0x1000, 1);
  uint8_t* data = PoolWith(unit);
  struct Case {
    const char* what;
    uint32_t count, target;
    uint8_t status;
  };
  const Case cases[] = {
      {"BIOS unit", 0x1000, base + 0x1000, kOk},
      {"EC unit", 0x1000, 0x1F000, kOk},
      {"protected range", 0x1000, base + 0x8000, sim::vfw::kStatusUnitNotNeeded},
      {"EC unit past the part", 0x1000, 0x20000, kInvalid},
      {"past 4 GiB", 0x1000, 0xFFFFF800u, kInvalid},
      {"empty unit", 0, base, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Al(PreFlash1B(data, c.count, c.target)), c.status);
  }
  const std::vector<sim::vfw::PreFlashUnit>& units = platform->PreFlashUnits();
  ASSERT_EQ(units.size(), 3u);
  EXPECT_FALSE(units[0].ec);
  EXPECT_EQ(units[0].target, base + 0x1000);
  EXPECT_EQ(units[0].data, unit);
  EXPECT_TRUE(units[1].ec);
  EXPECT_EQ(units[2].status, sim::vfw::kStatusUnitNotNeeded);
  EXPECT_EQ(platform->Timing().work.erases, 0u) << "handing units over writes nothing";

  Install(PlatformConfig{});  // no EC part: EC offsets are refused
  EXPECT_EQ(Al(PreFlash1B(data, 0x1000, 0)), kInvalid);
}

TEST_F(VfwFirmwareTest, EcBlocksProgramTheEcPartAndTheLastOneEndsTheUpdate) {
  PlatformConfig config;
  config.ec = sim::vfw::EcConfig{2, 0xFF};  // 256 KiB
  Install(config);
  const SmiRegisters part = Call(0x21, 2 << 8);
  EXPECT_EQ(Al(part), kOk);
  EXPECT_EQ(Cl(part), 2);
  EXPECT_EQ(Ch(part), 2);
  EXPECT_EQ(Al(Call(0x21, 0x0201)), kInvalid);

  const std::vector<uint8_t> image = Pattern(0x40000, 5);
  uint8_t* block = Pool(0x10000);
  for (uint8_t i = 0; i < 4; ++i) {
    std::memcpy(block, image.data() + i * 0x10000, 0x10000);
    EXPECT_EQ(Al(Ec20(block, 0x10000, i == 3 ? 0x00 : 0xEF, i)), kOk) << int{i};
  }
  EXPECT_EQ(platform->EcRom(), image);
  EXPECT_EQ(platform->EcUpdatesCompleted(), 1u);
  // The closing call of the older sequence lies behind the part: accepted,
  // nothing written. The same block without the last flag is refused.
  std::memset(block, 0, 0x10000);
  EXPECT_EQ(Al(Ec20(block, 0x10000, 0xEF, 4)), kInvalid);
  EXPECT_EQ(Al(Ec20(block, 0x10000, 0x00, 4)), kOk);
  EXPECT_EQ(platform->EcRom(), image);
  EXPECT_EQ(platform->EcUpdatesCompleted(), 2u);
  EXPECT_EQ(Al(Ec20(block, 0x10000, 0x01, 0)), kInvalid) << "control byte";
  EXPECT_EQ(Al(Ec20(block, 0, 0x00, 0)), kInvalid) << "empty block";
  // The whole image in one call.
  uint8_t* whole = PoolWith(std::vector<uint8_t>(0x40000, 0x3C));
  EXPECT_EQ(Al(Ec20(whole, 0x40000, 0x00, 0)), kOk);
  EXPECT_EQ(platform->EcRom(), std::vector<uint8_t>(0x40000, 0x3C));
  ASSERT_EQ(platform->EcWrites().size(), 6u) << "refused blocks are not recorded";
  EXPECT_EQ(platform->EcWrites()[3].block, 3);
  EXPECT_EQ(platform->EcWrites()[3].control, 0x00);
}

TEST_F(VfwFirmwareTest, PfatPacketsAreCheckedAndWrittenBlockByBlock) {
  PlatformConfig config;
  config.pfat = sim::vfw::PfatConfig{0x40, 0x1000, 0x10, std::nullopt, 0x2000, 0x10000u, true};
  Install(config);
  auto packet = [](uint8_t seed, bool goodCertificate) {
    std::vector<uint8_t> p = Pattern(0x40 + 0x1000 + 0x10, seed);
    uint32_t sum = 0;
    for (size_t i = 0; i < 0x1040; ++i) sum += p[i];
    WriteLe32(&p[0x1040], goodCertificate ? sum : sum + 1);
    return p;
  };
  std::array<uint8_t, 52> status = EdiBlock(0x58, 0x1050);
  ASSERT_EQ(Al(RecordCall(0x41, status)), kOk);
  EXPECT_EQ(status[8], 0xFF);
  EXPECT_EQ(status[9], 0xFF);
  EXPECT_EQ(ReadLe32(&status[10]), 0x2000u);  // the limit of a packet
  EXPECT_EQ(ReadLe16(&status[14]), 0);

  const std::vector<uint8_t> good = packet(1, true);
  ASSERT_EQ(Al(Packet42(0xEF, 2, PoolWith(good), 0x1050)), kOk);
  EXPECT_EQ(platform->RomBytes(0x12000, 0x1000),
            std::vector<uint8_t>(good.begin() + 0x40, good.begin() + 0x1040));
  status = EdiBlock(0x5A, 0);
  ASSERT_EQ(Al(RecordCall(0x41, status)), kOk);
  EXPECT_EQ(ReadLe32(&status[4]), 24u);
  EXPECT_EQ(ReadLe16(&status[14]), 0x2000);             // the error code is valid ...
  EXPECT_EQ(ReadLe64(&status[16]), sim::vfw::kPfatOk);  // ... and 0

  struct Case {
    const char* what;
    bool arm;
    uint32_t armedSize, size;
    uint8_t index;
    bool goodCertificate;
    uint8_t status;
    uint64_t error;  // of the following 5Ah query
  };
  const Case cases[] = {
      {"no 58h request first", false, 0, 0x1050, 0, true, kInvalid, sim::vfw::kPfatNoPacket},
      {"other size than requested", true, 0x1050, 0x1000, 0, true, kInvalid,
       sim::vfw::kPfatNoPacket},
      {"size other than the PFAT geometry", true, 0x1000, 0x1000, 0, true, kInvalid,
       sim::vfw::kPfatNoPacket},
      {"bad certificate", true, 0x1050, 0x1050, 3, false, kOk, sim::vfw::kPfatBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> rom = platform->Rom();
    if (c.arm) {
      status = EdiBlock(0x58, c.armedSize);
      ASSERT_EQ(Al(RecordCall(0x41, status)), kOk);
    }
    EXPECT_EQ(Al(Packet42(0, c.index, PoolWith(packet(7, c.goodCertificate)), c.size)), c.status);
    EXPECT_EQ(platform->Rom(), rom) << "nothing written";
    status = EdiBlock(0x5A, 0);
    ASSERT_EQ(Al(RecordCall(0x41, status)), kOk);
    if (c.arm || c.status == kOk) {
      EXPECT_EQ(ReadLe64(&status[16]), c.error);
    }
  }
  // The last block of an update (flag other than EFh) at the highest index.
  status = EdiBlock(0x58, 0x1050);
  ASSERT_EQ(Al(RecordCall(0x41, status)), kOk);
  const std::vector<uint8_t> last = packet(9, true);
  ASSERT_EQ(Al(Packet42(0, 0xFF, PoolWith(last), 0x1050)), kOk);
  EXPECT_EQ(platform->RomBytes(0x10000 + 0xFF * 0x1000, 0x1000),
            std::vector<uint8_t>(last.begin() + 0x40, last.begin() + 0x1040));
  ASSERT_EQ(platform->PfatWrites().size(), 3u);
  EXPECT_EQ(platform->PfatWrites()[0].index, 2);
  EXPECT_EQ(platform->PfatWrites()[0].flag, 0xEF);
  EXPECT_EQ(platform->PfatWrites()[1].errorCode, sim::vfw::kPfatBadSignature);
  EXPECT_EQ(platform->PfatCommits(), 1u) << "only a good last block commits";
}

TEST_F(VfwFirmwareTest, PfatLimitsAndThePfatProbe) {
  PlatformConfig config;
  config.pfat = sim::vfw::PfatConfig{};
  config.pfat->dataSizeIndex = 2;
  config.pfat->baseOffset = 0x7F0000;  // the last 64 KiB
  Install(config);
  std::array<uint8_t, 52> status = EdiBlock(0x58, 0);
  ASSERT_EQ(Al(RecordCall(0x41, status)), kOk) << "the probe: any answer but EFh is PFAT";
  EXPECT_EQ(status[9], 2);
  EXPECT_EQ(ReadLe32(&status[10]), 0u);
  // A packet of header + one 64 KiB block + certificate exceeds 256 KiB? No:
  // 0x10140 bytes fit. One block past the ROM's end is refused.
  status = EdiBlock(0x58, 0x10140);
  ASSERT_EQ(Al(RecordCall(0x41, status)), kOk);
  std::vector<uint8_t> p(0x10140, 0);
  EXPECT_EQ(Al(Packet42(0, 1, PoolWith(p), 0x10140)), kOk);
  status = EdiBlock(0x5A, 0);
  ASSERT_EQ(Al(RecordCall(0x41, status)), kOk);
  EXPECT_EQ(ReadLe64(&status[16]), sim::vfw::kPfatOutOfRange);

  Install(PlatformConfig{});  // no PFAT, no extra data: 41h itself is missing
  status = EdiBlock(0x58, 0);
  EXPECT_EQ(Al(RecordCall(0x41, status)), kEF);
}

TEST_F(VfwFirmwareTest, ExtraDataBlocksArriveWithTheirType) {
  PlatformConfig config;
  config.extraData = sim::vfw::ExtraDataConfig{0x100};
  Install(config);
  struct Case {
    const char* what;
    std::array<uint8_t, 52> block;
    uint8_t status;
  };
  std::array<uint8_t, 52> badSignature = EdiBlock(4, 2);
  badSignature[1] = 'X';
  std::array<uint8_t, 52> badLength = EdiBlock(4, 2);
  badLength[4] = 13;
  const Case refused[] = {
      {"PFAT type on a platform without PFAT", EdiBlock(0x58, 0), kEF},
      {"unknown type", EdiBlock(0x30, 2), kEF},
      {"larger than the platform takes", EdiBlock(5, 0x101), kInvalid},
      {"empty", EdiBlock(5, 0), kInvalid},
      {"signature", badSignature, kInvalid},
      {"request length", badLength, kInvalid},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::array<uint8_t, 52> block = c.block;
    EXPECT_EQ(Al(RecordCall(0x41, block)), c.status);
  }
  std::array<uint8_t, 52> block = EdiBlock(9, 4);
  ASSERT_EQ(Al(RecordCall(0x41, block)), kOk);
  EXPECT_EQ(ReadLe32(&block[10]), 0x100u);
  ASSERT_EQ(Al(Packet42(0x12, 0x34, PoolWith({0x80, 0, 0, 0}), 4)), kOk);
  EXPECT_EQ(Al(Packet42(0, 0, PoolWith({0x80, 0, 0, 0}), 4)), kInvalid) << "one block per request";
  ASSERT_EQ(platform->ExtraData().size(), 1u);
  EXPECT_EQ(platform->ExtraData()[0].type, 9);
  EXPECT_EQ(platform->ExtraData()[0].parameter, 0xFF);
  EXPECT_EQ(platform->ExtraData()[0].flag, 0x12);
  EXPECT_EQ(platform->ExtraData()[0].index, 0x34);
  EXPECT_EQ(platform->ExtraData()[0].data, (std::vector<uint8_t>{0x80, 0, 0, 0}));
}

TEST_F(VfwFirmwareTest, CommonFlashReadsItemsAndSwitchWordsAndAnswers) {
  PlatformConfig config;
  config.commonFlash = sim::vfw::CommonFlashConfig{0, 3, 2};
  Install(config);
  uint8_t* page = LowPage();
  std::vector<uint8_t> items = {1, 1, 0xFF, 2, 1, 0xFF, 3, 80, 0xFF};
  auto text = [&](uint8_t tag, const std::string& s) {
    items.push_back(tag);
    items.insert(items.end(), s.begin(), s.end());
    items.push_back(0xFF);
  };
  text(4, "V1.00");
  text(5, "V1.01");
  text(6, "VFW-PLAIN");
  text(7, "VFW-PLAIN");
  std::memcpy(page, items.data(), items.size());
  const char words[] = "CPVER:[1]\0ACEN\0DCEN\0FHRST\0\xFF";
  std::memcpy(page + 0x400, words, sizeof words - 1);
  ASSERT_EQ(Al(Common44(page)), kOk);
  EXPECT_EQ(ReadLe16(page + 0x400), 0);
  EXPECT_EQ(ReadLe16(page + 0x402), 3);
  EXPECT_EQ(ReadLe16(page + 0x404), 2);
  ASSERT_EQ(platform->CommonFlashRequests().size(), 1u);
  const sim::vfw::CommonFlashRequest& r = platform->CommonFlashRequests()[0];
  EXPECT_TRUE(r.wellFormed);
  EXPECT_EQ(r.acPresent, 1);
  EXPECT_EQ(r.batteryPresent, 1);
  EXPECT_EQ(r.batteryLevel, 80);
  EXPECT_EQ(r.currentVersion, "V1.00");
  EXPECT_EQ(r.newVersion, "V1.01");
  EXPECT_EQ(r.newModel, "VFW-PLAIN");
  EXPECT_EQ(r.switchWords, (std::vector<std::string>{"CPVER:[1]", "ACEN", "DCEN", "FHRST"}));

  struct Case {
    const char* what;
    std::vector<uint8_t> items, data;
  };
  const Case malformed[] = {
      {"unknown tag", {9, 1, 0xFF}, {0xFF}},
      {"byte item without FFh", {1, 1, 2, 1, 0xFF}, {0xFF}},
      {"text longer than its field", std::vector<uint8_t>(0x3FF, 'V'), {0xFF}},
      {"word without its zero", {1, 1, 0xFF}, {'A', 'C', 0xFF}},
      {"no end of the switch data", {}, std::vector<uint8_t>(0xC00, 'A')},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.what);
    std::memset(page, 0, 4096);
    std::vector<uint8_t> list = c.items;
    if (c.what == std::string("text longer than its field")) list[0] = 4;
    std::copy(list.begin(), list.end(), page);
    std::copy(c.data.begin(), c.data.end(), page + 0x400);
    EXPECT_EQ(Al(Common44(page)), kOk);
    EXPECT_FALSE(platform->CommonFlashRequests().back().wellFormed);
  }
}

TEST_F(VfwFirmwareTest, ConditionCheckAnswersInTheSameRecord) {
  PlatformConfig config;
  config.conditionCheck = sim::vfw::ConditionCheckConfig{0};
  Install(config);
  auto make = [](uint8_t format, uint16_t length, uint32_t recordLength) {
    std::array<uint8_t, 128> r{};
    std::memcpy(r.data(), "$CHKCNDI", 8);
    WriteLe32(&r[8], recordLength);
    r[12] = 4;
    r[13] = format;
    WriteLe16(&r[14], length);
    std::memcpy(&r[16], "V1.01", 5);
    return r;
  };
  std::array<uint8_t, 128> record = make(1, 5, 21);
  ASSERT_EQ(Al(RecordCall(0x45, record)), kOk);
  EXPECT_EQ(std::memcmp(record.data(), "$CHKCNDO", 8), 0);
  EXPECT_EQ(ReadLe32(&record[8]), 16u);
  EXPECT_EQ(record[12], 0);
  ASSERT_EQ(platform->ConditionRequests().size(), 1u);
  EXPECT_EQ(platform->ConditionRequests()[0].dataType, 4);
  EXPECT_EQ(platform->ConditionRequests()[0].dataFormat, 1);
  EXPECT_EQ(platform->ConditionRequests()[0].data, (std::vector<uint8_t>{'V', '1', '.', '0', '1'}));

  const std::array<uint8_t, 128> refused[] = {make(4, 5, 21), make(1, 113, 129), make(1, 5, 20)};
  for (const std::array<uint8_t, 128>& bad : refused) {
    std::array<uint8_t, 128> copy = bad;
    EXPECT_EQ(Al(RecordCall(0x45, copy)), kInvalid);
    EXPECT_EQ(copy, bad) << "a refused record is left as it was";
  }
}

TEST_F(VfwFirmwareTest, CapsuleImagesArriveThroughTheirDescriptorList) {
  PlatformConfig config;
  config.capsule = sim::vfw::CapsuleConfig{0, 2, false};
  Install(config);
  uint8_t* list = LowPage();
  // The probe: an empty image and an empty list.
  const SmiRegisters probe = ImageList(0x48, list, 0);
  EXPECT_EQ(Al(probe), kOk);
  EXPECT_EQ(Cl(probe), 3);

  const std::vector<uint8_t> image = Pattern(0x100001, 11);
  uint8_t* bytes = PoolWith(image);
  WriteLe32(list, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    WriteLe64(list + 8 + 16 * i, i < 2 ? 0x80000 : 1);
    WriteLe64(list + 16 + 16 * i, A(bytes) + i * 0x80000ull);
  }
  const SmiRegisters out = ImageList(0x48, list, 0x100001);
  EXPECT_EQ(Al(out), kOk);
  EXPECT_EQ(Cl(out), 2);
  ASSERT_EQ(platform->HandOvers().size(), 2u);
  EXPECT_EQ(platform->HandOvers()[1].pieces.size(), 3u);
  EXPECT_EQ(platform->HandOvers()[1].image, image);
  EXPECT_EQ(Al(ImageList(0x48, list, 0x100000)), kInvalid) << "pieces add up to another size";
  WriteLe32(list, 256);
  EXPECT_EQ(Al(ImageList(0x48, list, 0x100001)), kInvalid) << "more than one page of pieces";

  // Writing to the ROM takes an image of the ROM's size only.
  config.capsule->writeToRom = true;
  Install(config);
  const std::vector<uint8_t> rom = Pattern(platform->RomSize(), 13);
  uint8_t* romImage = PoolWith(rom);
  std::memset(list, 0, 4096);
  WriteLe32(list, 1);
  WriteLe64(list + 8, rom.size());
  WriteLe64(list + 16, A(romImage));
  EXPECT_EQ(Al(ImageList(0x48, list, platform->RomSize())), kOk);
  EXPECT_EQ(platform->Rom(), rom);
  WriteLe64(list + 8, 0x1000);
  EXPECT_EQ(Al(ImageList(0x48, list, 0x1000)), kInvalid);
}

TEST_F(VfwFirmwareTest, FactoryRestoreKnowsOneRequest) {
  PlatformConfig config;
  config.factoryRestore = sim::vfw::FactoryRestoreConfig{0};
  Install(config);
  auto make = [](uint8_t a, uint8_t b) {
    std::array<uint8_t, 16> r{};
    std::memcpy(r.data(), "$RDI", 4);
    WriteLe32(&r[4], 16);
    r[8] = a;
    r[9] = b;
    return r;
  };
  std::array<uint8_t, 16> known = make(0x04, 0xFE);
  ASSERT_EQ(Al(RecordCall(0x49, known)), kOk);
  EXPECT_EQ(ReadLe16(&known[14]), 0);
  std::array<uint8_t, 16> unknown = make(0x05, 0xFE);
  ASSERT_EQ(Al(RecordCall(0x49, unknown)), kOk);
  EXPECT_EQ(ReadLe16(&unknown[14]), 0x8000);
  EXPECT_EQ(platform->FactoryRestores(), 1u);
  std::array<uint8_t, 16> broken = make(0x04, 0xFE);
  broken[0] = 'X';
  EXPECT_EQ(Al(RecordCall(0x49, broken)), kInvalid);
}

TEST_F(VfwFirmwareTest, OemSecureFlashValidatesThenFlashes) {
  struct Case {
    const char* what;
    sim::vfw::OemSecureFlashConfig oem;
    uint32_t mode;
    uint8_t status, flags;
    bool romWritten;
  };
  const Case cases[] = {
      {"validate", {0, true, false, true, 1, false}, 1, kOk, 0x01, false},
      {"validate, may continue", {0, false, true, true, 1, false}, 1, kOk, 0x02, false},
      {"flash", {0, true, false, true, 2, true}, 0, kOk, 0x05, true},
      {"flash an invalid image", {0, false, false, true, 2, true}, 0, kOk, 0x00, false},
      {"firmware reports failure", {0x07, true, false, true, 2, true}, 0, 0x07, 0x01, false},
      {"mode 2", {0, true, false, true, 1, false}, 2, kInvalid, 0xFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlatformConfig config;
    config.oemSecureFlash = c.oem;
    Install(config);
    uint8_t* list = LowPage();
    // The capability probe: one empty piece at address 0, validate only.
    WriteLe32(list, 1);
    const SmiRegisters probe = ImageList(0x4C, list, 0, 1);
    EXPECT_EQ(Al(probe), c.oem.status);
    EXPECT_EQ(Ah(probe), 0);

    const std::vector<uint8_t> rom = Pattern(platform->RomSize(), 17);
    uint8_t* image = PoolWith(rom);
    WriteLe64(list + 8, rom.size());
    WriteLe64(list + 16, A(image));
    const SmiRegisters out = ImageList(0x4C, list, platform->RomSize(), c.mode);
    EXPECT_EQ(Al(out), c.status);
    if (c.flags != 0xFF) {
      EXPECT_EQ(Ah(out), c.flags);
      EXPECT_EQ(out.rcx & 0xFFFF, c.oem.action) << "CL the action, CH 0";
    }
    EXPECT_EQ(platform->Rom() == rom, c.romWritten);
  }
}

// --- fault injection ---------------------------------------------------------------

TEST_F(VfwFirmwareTest, FaultsAnswerTheirStatusForTheirCallWindowOnly) {
  struct Case {
    const char* what;
    std::vector<sim::vfw::FaultRule> rules;
    std::vector<uint8_t> statuses;  // of calls 1, 2, ...
  };
  const Case cases[] = {
      {"calls 2 to 3", {{0x1C, 0x07, 2, 3u}}, {0, 7, 7, 0, 0}},
      {"always", {{0x1C, 0xEF, 1, std::nullopt}}, {0xEF, 0xEF, 0xEF}},
      {"from 4 on", {{0x1C, 0x09, 4, std::nullopt}}, {0, 0, 0, 9, 9}},
      {"first rule wins", {{0x1C, 0x01, 1, 2u}, {0x1C, 0x02, 2, 3u}}, {1, 1, 2, 0}},
      {"another function's rule", {{0x10, 0x01, 1, std::nullopt}}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlatformConfig config;
    config.identity.antiTheft = 0x80;
    config.faults = c.rules;
    Install(config);
    for (size_t k = 0; k < c.statuses.size(); ++k) {
      const SmiRegisters out = Call(0x1C, 0x1100);
      EXPECT_EQ(Al(out), c.statuses[k]) << "call " << k + 1;
      const bool injected = platform->Calls().back().injected;
      EXPECT_EQ(Cl(out), injected ? 0x00 : 0x80) << "a faulted call changes nothing else";
    }
  }
}

TEST_F(VfwFirmwareTest, AnInjectedFaultLeavesRomAndBuffersAlone) {
  Install();
  const uint32_t base = platform->RomBase();
  platform->InjectFault(0x15, 0x05, 2, 2);
  platform->InjectFaultAlways(0x14, sim::vfw::kStatusMeLocked);
  uint8_t* data = PoolWith(std::vector<uint8_t>(0x1000, 0x31));
  EXPECT_EQ(Al(Write15(data, 0x1000, base)), kOk);
  EXPECT_EQ(Al(Write15(data, 0x1000, base + 0x1000)), 0x05);
  EXPECT_EQ(platform->RomBytes(0x1000, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
  uint8_t* buffer = Pool(0x1000, 0xEE);
  EXPECT_EQ(Al(Read14(buffer, 0x1000, base)), sim::vfw::kStatusMeLocked);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(platform->Timing().work.erases, 1u);
  // The windows count from the last ClearCalls.
  platform->ClearCalls();
  EXPECT_EQ(Al(Write15(data, 0x1000, base + 0x2000)), kOk);
  EXPECT_EQ(Al(Write15(data, 0x1000, base + 0x3000)), 0x05);
  platform->ClearFaults();
  EXPECT_EQ(Al(Read14(buffer, 0x1000, base)), kOk);
  EXPECT_THROW(platform->InjectFault(0x15, 1, 0), std::invalid_argument);
  EXPECT_THROW(platform->InjectFault(0x15, 1, 3, 2), std::invalid_argument);
}

// --- buffers outside the test bed's memory -----------------------------------------

TEST_F(VfwFirmwareTest, ABufferOutsideTheTestBedsMemoryIsRefusedAndReported) {
  PlatformConfig config;
  config.capsule = sim::vfw::CapsuleConfig{};
  config.conditionCheck = sim::vfw::ConditionCheckConfig{};
  Install(config);
  const uint32_t base = platform->RomBase();
  uint8_t* good = Pool(0x1000, 0xEE);
  uint8_t* small = Pool(100, 0xEE);
  uint8_t* freed = Pool(0x1000);
  FreeLastPool();
  auto hostHeap = std::make_unique<uint8_t[]>(128);  // not the test bed's memory
  uint8_t* list = LowPage();
  WriteLe32(list, 1);
  WriteLe64(list + 8, 0x1000);
  WriteLe64(list + 16, A(freed));

  struct Case {
    const char* what;
    uint8_t function;
    uint64_t rcx, rsi, rdi;
  };
  const Case cases[] = {
      {"10h status buffer at 0", 0x10, 0, 0, 0},
      {"11h identity at the top of 4 GiB", 0x11, 0, 0, 0xFFFFF000u},
      {"12h private map freed", 0x12, 0, A(freed), A(good)},
      {"13h part information past its block", 0x13, 0, A(good), A(small) + 4000},
      {"14h destination freed", 0x14, 0x1000, A(freed), base},
      {"15h source runs past its block", 0x15, 0x1000, A(small), base},
      {"16h record on the host heap", 0x16, 0, A(hostHeap.get()), 0},
      {"17h map buffer too small", 0x17, 0x1000, A(good), A(small)},
      {"1Eh map buffer freed", 0x1E, 0, 0, A(freed)},
      {"41h block at a low address", 0x41, 0x10, 0, 0},
      {"45h record on the host heap", 0x45, A(hostHeap.get()), 0, 0},
      {"48h image piece freed", 0x48, 0x1000, A(list), 0},
  };
  PlatformConfig withPfat;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.function == 0x41 && !platform->Config().pfat) {
      withPfat.pfat = sim::vfw::PfatConfig{};
      withPfat.capsule = sim::vfw::CapsuleConfig{};
      withPfat.conditionCheck = sim::vfw::ConditionCheckConfig{};
      Install(withPfat);
    }
    const std::vector<uint8_t> rom = platform->Rom();
    std::memset(good, 0xEE, 0x1000);
    const SmiRegisters out = Call(c.function, c.rcx, c.rsi, c.rdi);
    EXPECT_EQ(Al(out), kBadBuffer);
    EXPECT_EQ(out.rcx, c.rcx);
    EXPECT_EQ(platform->Rom(), rom);
    EXPECT_EQ(good[0], 0xEE) << "no part of the answer was written";
    const std::vector<std::string> errors = TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("function " + std::string(c.what).substr(0, 3)), std::string::npos)
        << errors[0];
  }
}

// --- timing --------------------------------------------------------------------------

TEST_F(VfwFirmwareTest, TheTimingEstimateFollowsTheWorkAndCanDriveTheClock) {
  PlatformConfig config;
  config.timing.spi = {50000, 256000, 1000000, 10};
  config.timing.advanceClock = true;
  Install(config);
  const uint32_t base = platform->RomBase();
  const uint64_t start = Bed().clock().NowMicroseconds();
  uint8_t* data = PoolWith(std::vector<uint8_t>(0x2000, 0x01));
  ASSERT_EQ(Al(Write15(data, 0x2000, base)), kOk);  // 2 erases, 8 KiB programmed
  const uint64_t afterWrite = Bed().clock().NowMicroseconds() - start;
  EXPECT_EQ(afterWrite, 10u + 2 * 50000u + 32000u);
  ASSERT_EQ(Al(Read14(data, 0x1000, base)), kOk);  // 4 KiB read: 4096 us
  const sim::vfw::TimingEstimate t = platform->Timing();
  EXPECT_EQ(t.calls, 2u);
  EXPECT_EQ(t.work.erases, 2u);
  EXPECT_EQ(t.work.programmedBytes, 0x2000u);
  EXPECT_EQ(t.work.readBytes, 0x1000u);
  EXPECT_EQ(t.readMicroseconds, 4096u);
  EXPECT_EQ(t.TotalMicroseconds(), 20u + 100000u + 32000u + 4096u);
  EXPECT_EQ(Bed().clock().NowMicroseconds() - start, t.TotalMicroseconds());
  platform->ResetTiming();
  EXPECT_EQ(platform->Timing().TotalMicroseconds(), 0u);
  EXPECT_EQ(platform->EraseCount(0), 1u) << "wear survives the reset";
}

}  // namespace
