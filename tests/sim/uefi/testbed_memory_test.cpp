// The test bed's memory and the platform tables in it: pool and unlimited
// pages above 4 GiB, pages below 4 GiB and below 16 MiB only when asked for,
// the statuses of every refusal, the
// guard zones and poisoning that turn overflows and use after free into
// crashes, fresh arenas for every test bed, and the ACPI tables and legacy
// BIOS area in low memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "base/byte_order.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/platform_tables.h"
#include "tests/support/testbed_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

namespace {

constexpr uint64_t k4G = 0x100000000ull;
constexpr uint64_t k16M = 0x01000000ull;

using sim::Memory;

class MemoryTest : public TestBedTest {
 public:  // the death-test cases call the helpers
  Memory& Mem() { return Bed().memory(); }

  void* Pool(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData) {
    VOID* p = nullptr;
    EXPECT_EQ(gBS->AllocatePool(type, size, &p), EFI_SUCCESS);
    return p;
  }
  uint64_t Pages(size_t n, EFI_ALLOCATE_TYPE how = AllocateAnyPages, uint64_t address = 0) {
    EFI_PHYSICAL_ADDRESS a = address;
    EXPECT_EQ(gBS->AllocatePages(how, EfiBootServicesData, n, &a), EFI_SUCCESS);
    return a;
  }
  static bool AllBytes(const void* p, size_t n, uint8_t value) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
      if (b[i] != value) return false;
    }
    return true;
  }
};

TEST_F(MemoryTest, ArenasLieBelow16MiBBelowTheSanitizerShadowAndAbove4GiB) {
  const std::vector<Memory::Arena>& arenas = Mem().Arenas();
  ASSERT_EQ(arenas.size(), 3u);
  EXPECT_GE(arenas[0].base, 0x100000u) << "the low arena must leave the legacy area alone";
  EXPECT_EQ(arenas[0].base + arenas[0].size, k16M);
  EXPECT_GE(arenas[1].base, k16M);
  EXPECT_LE(arenas[1].base + arenas[1].size, 0x7fff8000u);
  EXPECT_GE(arenas[1].size, 64u << 20);
  EXPECT_GE(arenas[2].base, k4G);
  EXPECT_GE(arenas[2].size, 64u << 20);
  // The platform's own tables are not counted as someone's allocation.
  EXPECT_EQ(Mem().LivePages(), 0u);
  EXPECT_EQ(Mem().LivePoolBlocks(), 0u);
}

TEST_F(MemoryTest, PoolBlocksAreSeparateAbove4GiBAndFilledAndCounted) {
  const size_t sizes[] = {0, 1, 13, 4096, 5000, 1u << 20, 16u << 20};
  std::vector<std::pair<uint8_t*, size_t>> blocks;
  size_t bytes = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    auto* p = static_cast<uint8_t*>(Pool(size, EfiRuntimeServicesData));
    ASSERT_NE(p, nullptr);
    const auto a = reinterpret_cast<uint64_t>(p);
    EXPECT_EQ(a % 8, 0u);
    EXPECT_GE(a, k4G) << "pool lies above 4 GiB, as on a machine with that much memory";
    EXPECT_EQ(Mem().PoolSize(p), size);
    EXPECT_EQ(Mem().PoolType(p), EfiRuntimeServicesData);
    EXPECT_TRUE(AllBytes(p, size, Memory::kFillByte)) << "fresh pool is not zeroed memory";
    std::memset(p, 0x11, size);
    for (const auto& [q, n] : blocks) {
      EXPECT_TRUE(p + size <= q || q + n <= p) << "blocks overlap";
    }
    blocks.emplace_back(p, size);
    bytes += size;
  }
  EXPECT_EQ(Mem().Stats().livePoolBlocks, blocks.size());
  EXPECT_EQ(Mem().Stats().livePoolBytes, bytes);
  for (const auto& [p, n] : blocks) EXPECT_EQ(gBS->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(Mem().Stats().livePoolBlocks, 0u);
  EXPECT_EQ(Mem().Stats().livePoolBytes, 0u);
  EXPECT_EQ(Mem().Stats().poolAllocations, blocks.size());
}

TEST_F(MemoryTest, PoolRefusesBadRequests) {
  VOID* p = nullptr;
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  for (uint32_t type : {uint32_t{EfiConventionalMemory}, uint32_t{EfiMaxMemoryType}, 0x6FFFFFFFu}) {
    EXPECT_EQ(gBS->AllocatePool(static_cast<EFI_MEMORY_TYPE>(type), 8, &p), EFI_INVALID_PARAMETER)
        << type;
  }
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 2ull << 30, &p), EFI_OUT_OF_RESOURCES);
  // OS-loader types are valid.
  ASSERT_EQ(gBS->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x80000001u), 8, &p), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(Mem().LivePoolBlocks(), 0u);
}

TEST_F(MemoryTest, FreePoolOfWhatThePoolNeverGaveIsReported) {
  auto* live = static_cast<uint8_t*>(Pool(64));
  auto* freed = Pool(64);
  ASSERT_EQ(gBS->FreePool(freed), EFI_SUCCESS);
  const uint64_t page = Pages(1);
  int onStack = 0;
  struct Case {
    const char* name;
    void* pointer;
    const char* reason;
  };
  const Case cases[] = {
      {"NULL", nullptr, "NULL"},
      {"a stack variable", &onStack, "never handed out"},
      {"inside a live block", live + 8, "8 bytes into"},
      {"freed twice", freed, "already freed"},
      {"a page allocation", reinterpret_cast<void*>(page), "never handed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gBS->FreePool(c.pointer), EFI_INVALID_PARAMETER);
    const std::vector<std::string> errors = TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
  }
  EXPECT_EQ(Mem().LivePoolBlocks(), 1u) << "a refused FreePool must free nothing";
  EXPECT_EQ(Mem().LivePages(), 1u);
  EXPECT_EQ(gBS->FreePool(live), EFI_SUCCESS);
}

TEST_F(MemoryTest, AnyPagesAreAlignedTypedAndKeepBelow4GiBFree) {
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &a), EFI_SUCCESS);
  EXPECT_EQ(a % 4096, 0u);
  EXPECT_GE(a, k4G) << "any-address requests should not eat the memory below 4 GiB";
  EXPECT_EQ(Mem().PageType(a + 2 * 4096), EfiLoaderData);
  EXPECT_TRUE(AllBytes(reinterpret_cast<void*>(a), 3 * 4096, Memory::kFillByte));
  EXPECT_EQ(Mem().LivePages(), 3u);
  EXPECT_EQ(gBS->FreePages(a, 3), EFI_SUCCESS);
  EXPECT_EQ(Mem().LivePages(), 0u);
  EXPECT_FALSE(Mem().PageType(a).has_value());
}

TEST_F(MemoryTest, MaxAddressIsHonoured) {
  struct Case {
    uint64_t max;
    size_t pages;
  };
  // The tightest limit first (the first megabyte of the low arena): what the
  // cases take stays taken.
  const uint64_t lowMegabyte = Mem().Arenas()[0].base + 0xFFFFF;
  const Case cases[] = {{lowMegabyte, 4}, {0x00FFFFFF, 1}, {0x00FFFFFF, 256}, {0x00FFFFFF, 2048},
                        {0x7FFFFFFF, 1},  {0xFFFFFFFF, 1}, {0xFFFFFFFF, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.max << " " << c.pages);
    const uint64_t a = Pages(c.pages, AllocateMaxAddress, c.max);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_LE(a + c.pages * 4096 - 1, c.max);
    EXPECT_TRUE(Mem().IsAllocated(a, c.pages * 4096));
  }
}

TEST_F(MemoryTest, RequestsThatCannotBeMetAreOutOfResources) {
  EFI_PHYSICAL_ADDRESS a = 0x0FFF;
  EXPECT_EQ(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &a),
            EFI_OUT_OF_RESOURCES);
  a = 0x00FFFFFF;
  EXPECT_EQ(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4096, &a),
            EFI_OUT_OF_RESOURCES)
      << "16 MiB cannot fit below 16 MiB";
  a = 0;
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1u << 20, &a),
            EFI_OUT_OF_RESOURCES);

  // Use up what lies below 16 MiB; the rest of memory still serves.
  size_t megabytes = 0;
  for (;;) {
    a = 0x00FFFFFF;
    if (gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 256, &a) != EFI_SUCCESS) break;
    ASSERT_LE(++megabytes, 16u);
  }
  EXPECT_GE(megabytes, 8u);
  void* p = Pool(1 << 20);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(gBS->FreePool(p), EFI_SUCCESS);
}

TEST_F(MemoryTest, AllocateAddressTakesExactlyThosePages) {
  const uint64_t a = Pages(2);
  ASSERT_EQ(gBS->FreePages(a, 2), EFI_SUCCESS);
  EXPECT_EQ(Pages(2, AllocateAddress, a), a);
  EFI_PHYSICAL_ADDRESS again = a;
  EXPECT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &again), EFI_NOT_FOUND);
  for (uint64_t bad : {a + 1, uint64_t{0x1000}, uint64_t{0xE0000}, uint64_t{0xFFFFF000}}) {
    EFI_PHYSICAL_ADDRESS x = bad;
    EXPECT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &x), EFI_NOT_FOUND)
        << std::hex << bad;
  }
  EXPECT_EQ(Mem().LivePages(), 2u);
}

TEST_F(MemoryTest, AllocatePagesRefusesBadArguments) {
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &a),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &a),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mem().Stats().pageAllocations, 0u);
}

TEST_F(MemoryTest, FreePagesOfPagesNotAllocatedIsReported) {
  const uint64_t three = Pages(3);
  const uint64_t pool = reinterpret_cast<uint64_t>(Pool(10)) & ~uint64_t{4095};
  struct Case {
    const char* name;
    uint64_t address;
    size_t pages;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"never allocated", three + 16 * 4096, 1, EFI_NOT_FOUND},
      {"outside memory", 0x1000, 1, EFI_NOT_FOUND},
      {"one page more than allocated", three, 4, EFI_NOT_FOUND},
      {"pages of a pool block", pool, 1, EFI_NOT_FOUND},
      {"not page aligned", three + 8, 1, EFI_INVALID_PARAMETER},
      {"no pages", three, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gBS->FreePages(c.address, c.pages), c.status);
    EXPECT_EQ(TakeErrors().size(), 1u);
  }
  EXPECT_EQ(Mem().LivePages(), 3u) << "a refused FreePages must free nothing";
  EXPECT_EQ(Mem().LivePoolBlocks(), 1u);
}

TEST_F(MemoryTest, PagesCanBeFreedInParts) {
  const uint64_t a = Pages(4);
  EXPECT_EQ(gBS->FreePages(a + 4096, 2), EFI_SUCCESS);
  EXPECT_EQ(Mem().LivePages(), 2u);
  EXPECT_EQ(gBS->FreePages(a, 4), EFI_NOT_FOUND) << "the middle is free already";
  EXPECT_EQ(TakeErrors().size(), 1u);
  EXPECT_EQ(gBS->FreePages(a, 1), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePages(a + 3 * 4096, 1), EFI_SUCCESS);
  EXPECT_EQ(Mem().LivePages(), 0u);
  // The freed pages join again: all four can be had at that address.
  EXPECT_EQ(Pages(4, AllocateAddress, a), a);
}

using MemoryDeathTest = MemoryTest;

// Overflows within a pool block's pages need the sanitizer's
// instrumentation; touching free memory faults in every build, since free
// memory is not accessible at all.
TEST_F(MemoryDeathTest, OverflowsAndUseAfterFreeCrash) {
  struct Case {
    const char* name;
    bool needsAsan;
    void (*touch)(MemoryTest* t);
  };
  const Case cases[] = {
      {"write one byte past a pool block", true,
       [](MemoryTest* t) { static_cast<volatile uint8_t*>(t->Pool(13))[13] = 1; }},
      {"write one byte before a pool block", true,
       [](MemoryTest* t) { static_cast<volatile uint8_t*>(t->Pool(13))[-1] = 1; }},
      {"read a freed pool block", false,
       [](MemoryTest* t) {
         auto* p = static_cast<volatile uint8_t*>(t->Pool(32));
         gBS->FreePool(const_cast<uint8_t*>(p));
         (void)p[4];
       }},
      // A free page lies on either side of every allocation.
      {"write one byte past a page allocation", false,
       [](MemoryTest* t) { *reinterpret_cast<volatile uint8_t*>(t->Pages(1) + 4096) = 1; }},
      {"write one byte before a page allocation", false,
       [](MemoryTest* t) { *reinterpret_cast<volatile uint8_t*>(t->Pages(1) - 1) = 1; }},
      {"write freed pages", false,
       [](MemoryTest* t) {
         const uint64_t a = t->Pages(2);
         gBS->FreePages(a, 2);
         *reinterpret_cast<volatile uint8_t*>(a + 4100) = 1;
       }},
  };
  const char* crash = kAsan ? "AddressSanitizer" : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsAsan && !kAsan) continue;
    EXPECT_DEATH(c.touch(this), crash);
  }
}

TEST(MemoryInSequence, EveryTestBedStartsFreshInTheSameArenas) {
  std::vector<Memory::Arena> first;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      sim::TestBed bed;
      EXPECT_EQ(sim::TestBed::Current(), &bed);
      EXPECT_EQ(gST, bed.SystemTable());
      EXPECT_TRUE(bed.Errors().empty());
      const std::vector<Memory::Arena>& arenas = bed.memory().Arenas();
      ASSERT_EQ(arenas.size(), 3u);
      if (round == 0) {
        first = arenas;
      } else {
        EXPECT_EQ(arenas[0].base, first[0].base) << "the previous arenas were not unmapped";
        EXPECT_EQ(arenas[1].base, first[1].base);
        EXPECT_EQ(arenas[2].base, first[2].base);
      }
      EXPECT_EQ(bed.memory().Stats().poolAllocations, 0u);
      uint8_t* legacy = bed.platform().LegacyArea();
      ASSERT_NE(legacy, nullptr);
      for (size_t i = 0; i < sim::PlatformTables::kLegacySize; ++i) {
        ASSERT_EQ(legacy[i], 0) << "legacy area not zero at offset " << i;
      }
      // Leave things behind for the next round to not see.
      std::memset(legacy, 0x24, 64);
      VOID* p = nullptr;
      ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 100, &p), EFI_SUCCESS);
    }
    EXPECT_EQ(sim::TestBed::Current(), nullptr);
    EXPECT_EQ(gST, nullptr);
    EXPECT_EQ(gBS, nullptr);
  }
}

// --- Platform tables ---

class PlatformTest : public TestBedTest {
 protected:
  static uint8_t* At(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }
  static void ExpectTable(const uint8_t* t, const char* signature) {
    EXPECT_EQ(std::memcmp(t, signature, 4), 0) << signature;
    EXPECT_EQ(sim::PlatformTables::Sum(t, ReadLe32(t + 4)), 0) << signature << " checksum";
    EXPECT_LT(reinterpret_cast<uint64_t>(t), k4G);
  }
  uint8_t* Configured(EFI_GUID guid) {
    for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
      if (std::memcmp(&gST->ConfigurationTable[i].VendorGuid, &guid, sizeof guid) == 0)
        return static_cast<uint8_t*>(gST->ConfigurationTable[i].VendorTable);
    }
    return nullptr;
  }
};

TEST_F(PlatformTest, AcpiTablesAreValidAndReachableFromTheSystemTable) {
  ASSERT_EQ(gST->NumberOfTableEntries, 2u);
  EFI_GUID acpi10 = ACPI_TABLE_GUID, acpi20 = ACPI_20_TABLE_GUID;
  EXPECT_EQ(std::memcmp(&gST->ConfigurationTable[0].VendorGuid, &acpi10, 16), 0)
      << "the ACPI 1.0 entry comes first";
  uint8_t* rsdp = Configured(acpi20);
  uint8_t* rsdp10 = Configured(acpi10);
  ASSERT_NE(rsdp, nullptr);
  ASSERT_NE(rsdp10, nullptr);
  EXPECT_NE(rsdp, rsdp10);

  EXPECT_EQ(std::memcmp(rsdp, "RSD PTR ", 8), 0);
  EXPECT_EQ(rsdp[15], 2);
  EXPECT_EQ(ReadLe32(rsdp + 20), 36u);
  EXPECT_EQ(sim::PlatformTables::Sum(rsdp, 20), 0);
  EXPECT_EQ(sim::PlatformTables::Sum(rsdp, 36), 0);
  EXPECT_EQ(std::memcmp(rsdp10, "RSD PTR ", 8), 0);
  EXPECT_EQ(rsdp10[15], 0);
  EXPECT_EQ(sim::PlatformTables::Sum(rsdp10, 20), 0);
  EXPECT_EQ(ReadLe32(rsdp10 + 16), ReadLe32(rsdp + 16));

  uint8_t* rsdt = At(ReadLe32(rsdp + 16));
  ExpectTable(rsdt, "RSDT");
  ASSERT_EQ(ReadLe32(rsdt + 4), 36u + 4);
  uint8_t* fadt = At(ReadLe32(rsdt + 36));
  ExpectTable(fadt, "FACP");
  EXPECT_EQ(ReadLe32(fadt + 48), sim::PlatformTables::kDefaultSmiCommandPort);
  uint8_t* xsdt = At(ReadLe64(rsdp + 24));
  ExpectTable(xsdt, "XSDT");
  EXPECT_EQ(ReadLe64(xsdt + 36), reinterpret_cast<uint64_t>(fadt));
  EXPECT_EQ(fadt, Bed().platform().Fadt());
}

TEST_F(PlatformTest, TestsCanReshapeTheTablesAndKeepChecksumsRight) {
  sim::PlatformTables& p = Bed().platform();
  p.SetSmiCommandPort(0x000100B2);
  EXPECT_EQ(ReadLe32(p.Fadt() + 48), 0x000100B2u);
  EXPECT_EQ(p.SmiCommandPort(), 0x000100B2u);
  ExpectTable(p.Fadt(), "FACP");

  const uint32_t fadt = static_cast<uint32_t>(reinterpret_cast<uint64_t>(p.Fadt()));
  ASSERT_TRUE(p.SetRsdtEntries({0, fadt}));
  EXPECT_EQ(ReadLe32(p.Rsdt() + 4), 44u);
  EXPECT_EQ(ReadLe32(p.Rsdt() + 36), 0u);
  EXPECT_EQ(ReadLe32(p.Rsdt() + 40), fadt);
  ExpectTable(p.Rsdt(), "RSDT");
  EXPECT_FALSE(p.SetRsdtEntries(std::vector<uint32_t>(sim::PlatformTables::kMaxRsdtEntries + 1)));
  EXPECT_EQ(ReadLe32(p.Rsdt() + 4), 44u) << "a refused change must leave the table alone";

  uint8_t* ssdt = p.AddTable("SSDT", 100);
  ASSERT_NE(ssdt, nullptr);
  ExpectTable(ssdt, "SSDT");
  EXPECT_EQ(ReadLe32(ssdt + 4), 100u);
  EXPECT_EQ(p.AddTable("TINY", 20), nullptr);
}

TEST_F(PlatformTest, InstallConfigurationTableAddsReplacesAndRemoves) {
  EFI_GUID guid = {0xAAAA0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int a = 0, b = 0;
  EXPECT_EQ(gBS->InstallConfigurationTable(&guid, &a), EFI_SUCCESS);
  EXPECT_EQ(gST->NumberOfTableEntries, 3u);
  EXPECT_EQ(Configured(guid), reinterpret_cast<uint8_t*>(&a));
  EXPECT_EQ(gBS->InstallConfigurationTable(&guid, &b), EFI_SUCCESS);
  EXPECT_EQ(gST->NumberOfTableEntries, 3u);
  EXPECT_EQ(Configured(guid), reinterpret_cast<uint8_t*>(&b));
  EXPECT_EQ(gBS->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gST->NumberOfTableEntries, 2u);
  EXPECT_EQ(Configured(guid), nullptr);
  EXPECT_EQ(gBS->InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->InstallConfigurationTable(nullptr, &a), EFI_INVALID_PARAMETER);
  // Removing the ACPI 2.0 entry leaves the 1.0 one.
  EFI_GUID acpi20 = ACPI_20_TABLE_GUID;
  EXPECT_EQ(gBS->InstallConfigurationTable(&acpi20, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gST->NumberOfTableEntries, 1u);
}

TEST_F(PlatformTest, TheLegacyAreaIsAtItsPhysicalAddressAndBounded) {
  sim::PlatformTables& p = Bed().platform();
  ASSERT_EQ(p.LegacyArea(), reinterpret_cast<uint8_t*>(0xE0000));
  const char marker[] = "$MARK#";
  EXPECT_TRUE(p.PlaceInLegacyArea(0x1FF0, marker, 7));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(0xE1FF0), marker, 7), 0);
  EXPECT_TRUE(p.PlaceInLegacyArea(0x2000 - 7, marker, 7));
  struct Bad {
    size_t offset, length;
  };
  for (const Bad& b :
       {Bad{0x2000 - 6, 7}, Bad{0x2000, 1}, Bad{~size_t{0}, 2}, Bad{1, ~size_t{0}}}) {
    EXPECT_FALSE(p.PlaceInLegacyArea(b.offset, marker, b.length)) << b.offset << " " << b.length;
  }
  EXPECT_EQ(p.LegacyArea()[0x2000 - 8], 0) << "a refused write must write nothing";
}

}  // namespace
