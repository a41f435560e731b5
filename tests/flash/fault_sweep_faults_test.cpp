// The faults the sweep injects, one at a time, and the proof that the
// sweep's checker sees a fault that pretends to be success: a call fault
// addressed by the call's place in the run, the Nth allocation failing,
// and a planted lost write whose verify reads back what was meant.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "sim/uefi/memory.h"
#include "sim/vfw/vfw_platform.h"
#include "sim/vfw/vfw_smi_call.h"
#include "tests/support/fault_sweep_scenarios.h"
#include "tests/support/testbed_fixture.h"

namespace {

using sim::vfw::CallFault;
using sim::vfw::CallFaultKind;
using sim::vfw::SmiRegisters;

uint8_t Al(const SmiRegisters& r) {
  return static_cast<uint8_t>(r.rax);
}

class CallFaultTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    platform_.emplace(sim::vfw::PlatformConfig{});
    platform_->Install(Bed());
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    ASSERT_EQ(Bed().memory().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &address),
              EFI_SUCCESS);
    page_ = address;
    buffer_ = reinterpret_cast<uint8_t*>(address);
    std::vector<uint8_t> rom(0x1000);
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 7);
    platform_->WriteRom(0x4000, rom);
    rom_ = rom;
  }
  void TearDown() override {
    if (bed != nullptr && page_ != 0) Bed().memory().FreePages(page_, 2);
    TestBedTest::TearDown();
    platform_.reset();
  }
  SmiRegisters Call(uint8_t function, uint64_t rcx = 0, uint64_t rsi = 0, uint64_t rdi = 0) {
    return sim::vfw::SmiCall(platform_->SmiPort(), platform_->SmiCommand(), function, rcx, rsi,
                             rdi);
  }
  // Reads the 4 KiB at ROM offset 0x4000 into the first page.
  SmiRegisters Read() {
    std::memset(buffer_, 0xEE, 0x1000);
    return Call(0x14, 0x1000, reinterpret_cast<uint64_t>(buffer_), platform_->RomBase() + 0x4000);
  }
  // Writes the second page (filled with `fill`) over ROM offset 0x4000.
  SmiRegisters Write(uint8_t fill) {
    std::memset(buffer_ + 0x1000, fill, 0x1000);
    return Call(0x15, 0x1000, reinterpret_cast<uint64_t>(buffer_ + 0x1000),
                platform_->RomBase() + 0x4000);
  }
  bool BufferHoldsRom() const { return std::memcmp(buffer_, rom_.data(), rom_.size()) == 0; }

  std::optional<sim::vfw::VirtualPlatform> platform_;
  EFI_PHYSICAL_ADDRESS page_ = 0;
  uint8_t* buffer_ = nullptr;
  std::vector<uint8_t> rom_;
};

TEST_F(CallFaultTest, OnlyTheCallAtTheSequenceNumberFailsAndChangesNothing) {
  struct Case {
    const char* what;
    CallFaultKind kind;
    uint8_t status;
  };
  const Case cases[] = {
      {"error status", CallFaultKind::kErrorStatus, 0x01},
      {"not supported", CallFaultKind::kNotSupported, 0xEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform_->ClearCalls();
    platform_->ClearFaults();
    platform_->InjectCallFault({2, c.kind});
    EXPECT_EQ(Al(Read()), 0x00);  // call 1
    EXPECT_TRUE(BufferHoldsRom());
    EXPECT_EQ(Al(Write(0x5A)), c.status);  // call 2: nothing written
    EXPECT_EQ(platform_->RomBytes(0x4000, 0x1000), rom_);
    EXPECT_EQ(platform_->EraseCount(0x4000), 0u);
    EXPECT_EQ(Al(Read()), 0x00);  // call 3
    EXPECT_TRUE(BufferHoldsRom());
    ASSERT_EQ(platform_->Calls().size(), 3u);
    EXPECT_FALSE(platform_->Calls()[0].injected);
    EXPECT_TRUE(platform_->Calls()[1].injected);
    EXPECT_EQ(platform_->Calls()[1].status, c.status);
    EXPECT_FALSE(platform_->Calls()[2].injected);
  }
}

TEST_F(CallFaultTest, AWrongReadDiffersFromTheFlashInItsLastByteOnly) {
  platform_->InjectCallFault({1, CallFaultKind::kWrongRead});
  platform_->InjectCallFault({2, CallFaultKind::kWrongRead});  // no 14h: runs as usual
  EXPECT_EQ(Al(Read()), 0x00);
  EXPECT_EQ(std::memcmp(buffer_, rom_.data(), 0xFFF), 0);
  EXPECT_EQ(buffer_[0xFFF], static_cast<uint8_t>(rom_[0xFFF] ^ 0xFF));
  EXPECT_EQ(Al(Write(0x5A)), 0x00);
  EXPECT_EQ(platform_->RomBytes(0x4000, 0x1000), std::vector<uint8_t>(0x1000, 0x5A));
  ASSERT_EQ(platform_->Calls().size(), 2u);
  EXPECT_TRUE(platform_->Calls()[0].wrongData);
  EXPECT_FALSE(platform_->Calls()[1].wrongData);
  EXPECT_EQ(platform_->Calls()[0].status, 0x00);
}

TEST_F(CallFaultTest, AHiddenLostWriteLeavesTheFlashButReadsBackAsWritten) {
  platform_->InjectCallFault({1, CallFaultKind::kHiddenLostWrite});
  EXPECT_EQ(Al(Write(0x5A)), 0x00);
  EXPECT_EQ(platform_->RomBytes(0x4000, 0x1000), rom_) << "nothing was programmed";
  EXPECT_EQ(Al(Read()), 0x00);
  EXPECT_EQ(std::vector<uint8_t>(buffer_, buffer_ + 0x1000), std::vector<uint8_t>(0x1000, 0x5A))
      << "the read-back cannot tell";
}

TEST_F(CallFaultTest, CallFaultsComeBeforeTheRulesPerFunctionAndClearWithThem) {
  platform_->InjectFaultAlways(0x14, 0x07);
  platform_->InjectCallFault({1, CallFaultKind::kNotSupported});
  EXPECT_EQ(Al(Read()), 0xEF);
  EXPECT_EQ(Al(Read()), 0x07);
  platform_->ClearFaults();
  platform_->ClearCalls();
  platform_->InjectCallFault({2, CallFaultKind::kErrorStatus});
  platform_->ClearFaults();
  EXPECT_EQ(Al(Read()), 0x00);
  EXPECT_EQ(Al(Read()), 0x00);
}

class AllocationFaultTest : public TestBedTest {};

TEST_F(AllocationFaultTest, TheNthCallOfAKindFailsWithNoOtherEffect) {
  struct Case {
    const char* what;
    sim::AllocationKind kind;
    uint64_t nth;
    // Which of the calls pool, pages, pool, pages fails.
    std::vector<bool> fails;
  };
  const Case cases[] = {
      {"second pool", sim::AllocationKind::kPool, 2, {false, false, true, false}},
      {"first pages", sim::AllocationKind::kPages, 1, {false, true, false, false}},
      {"third of either", sim::AllocationKind::kEither, 3, {false, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Memory& memory = Bed().memory();
    memory.ClearAllocationFaults();
    memory.ResetAllocationCalls();
    memory.FailAllocation(c.kind, c.nth);
    const sim::MemoryStats before = memory.Stats();
    std::vector<VOID*> pools;
    std::vector<EFI_PHYSICAL_ADDRESS> pages;
    for (size_t i = 0; i < c.fails.size(); ++i) {
      EFI_STATUS status;
      if (i % 2 == 0) {
        VOID* buffer = reinterpret_cast<VOID*>(0x1234);
        status = memory.AllocatePool(EfiBootServicesData, 100, &buffer);
        if (c.fails[i]) {
          EXPECT_EQ(buffer, reinterpret_cast<VOID*>(0x1234));
        }
        if (status == EFI_SUCCESS) pools.push_back(buffer);
      } else {
        EFI_PHYSICAL_ADDRESS address = 0x5678;
        status = memory.AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address);
        if (c.fails[i]) {
          EXPECT_EQ(address, 0x5678u);
        }
        if (status == EFI_SUCCESS) pages.push_back(address);
      }
      EXPECT_EQ(status, c.fails[i] ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS) << "call " << i;
    }
    EXPECT_EQ(memory.Calls().pool, 2u);
    EXPECT_EQ(memory.Calls().pages, 2u);
    EXPECT_EQ(memory.Stats().livePoolBlocks - before.livePoolBlocks, pools.size());
    for (VOID* p : pools) memory.FreePool(p);
    for (EFI_PHYSICAL_ADDRESS a : pages) memory.FreePages(a, 1);
  }
}

// The sweep's checker on the secure update, with a fault planted in the
// virtual firmware that the core cannot see: one block write is lost but
// its verify reads back what was meant, so the update reports success.
class PlantedFaultTest : public ::testing::Test {
 protected:
  static faultsweep::Sweep& Sweep() {
    static faultsweep::Sweep sweep(faultsweep::SecureScenario());
    return sweep;
  }
  // The first write (15h) of the clean run to a block outside the reserved
  // ones.
  static faultsweep::Fault FirstWrite(faultsweep::FaultKind kind) {
    const faultsweep::RunRecord& clean = Sweep().Baseline();
    for (const sim::vfw::CallRecord& c : clean.calls)
      if (c.function == 0x15 && c.status == 0) return {kind, c.sequence, c.function};
    ADD_FAILURE() << "the clean run writes nothing";
    return {};
  }
};

TEST_F(PlantedFaultTest, TheCleanUpdateSucceedsWithTheImageInTheRom) {
  const faultsweep::RunRecord& clean = Sweep().Baseline();
  EXPECT_EQ(clean.outcome, faultsweep::Outcome::kIgnored) << clean.why;
  EXPECT_EQ(clean.status, EFI_SUCCESS);
  EXPECT_FALSE(Sweep().Reserved().empty()) << "the board keeps its private range";
}

TEST_F(PlantedFaultTest, ALostWriteThatVerifiesIsFlaggedFreshAndForked) {
  const faultsweep::Fault planted = FirstWrite(faultsweep::FaultKind::kPlantedLostWrite);
  const faultsweep::RunRecord fresh = Sweep().RunFault(planted, 7);
  EXPECT_EQ(fresh.status, EFI_SUCCESS) << "the core cannot see the planted fault";
  EXPECT_EQ(fresh.outcome, faultsweep::Outcome::kBad);
  EXPECT_NE(fresh.why.find("reported success, but the block at"), std::string::npos) << fresh.why;

  const std::vector<faultsweep::RunRecord> forked = Sweep().RunForked({{7, planted}});
  ASSERT_EQ(forked.size(), 1u);
  EXPECT_EQ(forked[0].runIndex, 7u);
  EXPECT_EQ(forked[0].outcome, faultsweep::Outcome::kBad);
  EXPECT_EQ(forked[0].why, fresh.why);
}

// Forked runs skip LeakSanitizer: an image's leak is still found, by the
// test bed's accounting, in both forms alike.
TEST_F(PlantedFaultTest, APoolBlockNeverFreedIsFlaggedFreshAndForked) {
  const faultsweep::RunRecord& clean = Sweep().Baseline();
  ASSERT_GT(clean.allocations.pool, 2u);
  const faultsweep::Fault leak{faultsweep::FaultKind::kPlantedLeak, clean.allocations.pool / 2, 0};
  const faultsweep::RunRecord fresh = Sweep().RunFault(leak, 3);
  EXPECT_EQ(fresh.status, EFI_SUCCESS) << "the image cannot see the lost free";
  EXPECT_EQ(fresh.outcome, faultsweep::Outcome::kBad);
  EXPECT_NE(fresh.why.find("1 pool blocks"), std::string::npos) << fresh.why;

  const std::vector<faultsweep::RunRecord> forked = Sweep().RunForked({{3, leak}});
  ASSERT_EQ(forked.size(), 1u);
  EXPECT_EQ(forked[0].outcome, faultsweep::Outcome::kBad);
  EXPECT_EQ(forked[0].why, fresh.why);
}

TEST_F(PlantedFaultTest, TheSameWriteFailingOpenlyIsRetried) {
  const faultsweep::Fault open = FirstWrite(faultsweep::FaultKind::kErrorStatus);
  const faultsweep::RunRecord r = Sweep().RunFault(open, 0);
  EXPECT_EQ(r.outcome, faultsweep::Outcome::kRetried) << r.why;
}

// Forked runs judge as runs from the start do, for one fault of each kind.
TEST_F(PlantedFaultTest, ForkedRunsMatchRunsFromTheStart) {
  const std::vector<faultsweep::Fault> all = Sweep().Faults();
  std::vector<std::pair<size_t, faultsweep::Fault>> picked;
  std::set<faultsweep::FaultKind> kinds;
  for (size_t i = all.size(); i-- > 0;) {
    if (kinds.insert(all[i].kind).second) picked.emplace_back(i, all[i]);
  }
  std::sort(picked.begin(), picked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::vector<faultsweep::RunRecord> forked = Sweep().RunForked(picked);
  ASSERT_EQ(forked.size(), picked.size());
  for (size_t k = 0; k < picked.size(); ++k) {
    SCOPED_TRACE(faultsweep::KindLabel(picked[k].second));
    const faultsweep::RunRecord fresh = Sweep().RunFault(picked[k].second, picked[k].first);
    EXPECT_EQ(forked[k].outcome, fresh.outcome) << forked[k].why << " / " << fresh.why;
    EXPECT_EQ(forked[k].status, fresh.status);
    EXPECT_EQ(forked[k].why, fresh.why);
  }
}

}  // namespace
