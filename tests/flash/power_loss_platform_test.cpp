// The power cut of the virtual platform: what the flash part keeps of the
// write the power goes at and of the writes around it, the platform field
// that asks for it, how a guarded run ends at it (and what happens outside
// one), and flashsim's --power-cut-at on the packaged sample update.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/uefi/memory.h"
#include "sim/uefi/run_guard.h"
#include "sim/vfw/vfw_config.h"
#include "sim/vfw/vfw_platform.h"
#include "sim/vfw/vfw_smi_call.h"
#include "sim/vfw/vfw_spi_flash.h"
#include "tests/support/packaged_update_run.h"
#include "tests/support/run_program.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::vfw::SpiFlash;

constexpr uint32_t kBlock = 0x1000;

// One write of `length` bytes of `value` at `offset`.
struct WriteOp {
  uint32_t offset, length;
  uint8_t value;
};

// The bytes of block `b` of a 4-block part.
Bytes BlockOf(const SpiFlash& flash, uint32_t b) {
  return Bytes(flash.Bytes().begin() + b * kBlock, flash.Bytes().begin() + (b + 1) * kBlock);
}

// A block whose lower half holds `low` and upper half `high`.
Bytes Halves(uint8_t low, uint8_t high) {
  Bytes b(kBlock, low);
  std::fill(b.begin() + kBlock / 2, b.end(), high);
  return b;
}

// Writes before the cut are complete, the one it hits is half programmed
// (the upper half erased), and nothing after it changes a byte; a write
// that spans blocks is cut between them.
TEST(PowerCut, TheFlashKeepsWhatWasWrittenAndTearsTheCutBlock) {
  struct Case {
    const char* name;
    uint64_t cutAt;
    std::vector<WriteOp> writes;
    std::vector<Bytes> blocks;  // the 4 blocks afterwards (the part starts 0x5A)
  };
  const Bytes old(kBlock, 0x5A);
  const Case cases[] = {
      {"single-block writes, the second cut",
       2,
       {{0, kBlock, 0x11}, {kBlock, kBlock, 0x22}, {2 * kBlock, kBlock, 0x33}},
       {Bytes(kBlock, 0x11), Halves(0x22, 0xFF), old, old}},
      {"one write over three blocks, cut in the middle",
       2,
       {{0, 3 * kBlock, 0x44}},
       {Bytes(kBlock, 0x44), Halves(0x44, 0xFF), old, old}},
      {"a write into part of a block: the merged block is what is programmed",
       1,
       {{kBlock + 0x100, 0x100, 0x66}},
       {old,
        [] {
          Bytes b = Halves(0x5A, 0xFF);
          std::fill(b.begin() + 0x100, b.begin() + 0x200, 0x66);
          return b;
        }(),
        old, old}},
      {"a cut past the last write changes nothing",
       9,
       {{0, kBlock, 0x11}, {3 * kBlock, kBlock, 0x77}},
       {Bytes(kBlock, 0x11), old, old, Bytes(kBlock, 0x77)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpiFlash flash(4 * kBlock, {{kBlock, 4}}, 0x5A);
    flash.CutPowerAtWrite(c.cutAt);
    for (const WriteOp& w : c.writes) {
      const Bytes data(w.length, w.value);
      flash.Write(w.offset, data.data(), w.length);
    }
    for (uint32_t b = 0; b < 4; ++b) EXPECT_EQ(BlockOf(flash, b), c.blocks[b]) << "block " << b;
    const bool cut = c.cutAt <= 3;
    EXPECT_EQ(flash.PowerLost(), cut);
    EXPECT_EQ(flash.PowerLostAtWrite(), cut ? c.cutAt : 0);
    EXPECT_EQ(flash.BlockWrites(), cut ? c.cutAt : 2) << "no block write after the cut";
  }
}

TEST(PowerCut, ThePlatformFieldCountsBlockWritesFromOne) {
  const sim::vfw::PlatformConfig config =
      sim::vfw::ParsePlatformJson(R"({"flash": {"powerCutAtWrite": 12}})", {});
  ASSERT_TRUE(config.flash.powerCutAtWrite.has_value());
  EXPECT_EQ(*config.flash.powerCutAtWrite, 12u);
  EXPECT_FALSE(sim::vfw::ParsePlatformJson("{}", {}).flash.powerCutAtWrite.has_value());
  for (const char* text :
       {R"({"flash": {"powerCutAtWrite": 0}})", R"({"flash": {"powerCutAtWrite": "x"}})"}) {
    SCOPED_TRACE(text);
    std::string error;
    try {
      sim::vfw::VirtualPlatform platform(sim::vfw::ParsePlatformJson(text, {}));
    } catch (const sim::vfw::ConfigError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind("platform.flash.powerCutAtWrite: ", 0), 0u) << error;
  }
}

class PowerCutRun : public TestBedTest {
 protected:
  // One page below 4 GiB filled with `value`, the source of a 15h write.
  uint64_t Source(uint8_t value) {
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    EXPECT_EQ(Bed().memory().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &address),
              EFI_SUCCESS);
    std::memset(reinterpret_cast<void*>(address), value, kBlock);
    pages_.push_back(address);
    return address;
  }
  void TearDown() override {
    for (EFI_PHYSICAL_ADDRESS a : pages_) Bed().memory().FreePages(a, 1);
    TestBedTest::TearDown();
  }
  std::vector<EFI_PHYSICAL_ADDRESS> pages_;
};

sim::vfw::SmiRegisters Write15(const sim::vfw::VirtualPlatform& p, uint64_t source,
                               uint32_t offset) {
  return sim::vfw::SmiCall(p.SmiPort(), p.SmiCommand(), 0x15, kBlock, source, p.RomBase() + offset);
}

// In a guarded run the call in which the power goes is the last thing that
// runs: the caller's next write never happens.
TEST_F(PowerCutRun, AGuardedRunEndsRightAfterTheCallThePowerWentIn) {
  sim::vfw::PlatformConfig config;
  config.flash.powerCutAtWrite = 2;
  sim::vfw::VirtualPlatform platform(config);
  platform.Install(Bed());
  const uint64_t a = Source(0x11), b = Source(0x22), c = Source(0x33);
  static int returned = 0;
  returned = 0;
  const sim::RunOutcome outcome = sim::RunGuarded(Bed(), sim::RunLimits{}, [&] {
    Write15(platform, a, 0);
    Write15(platform, b, kBlock);
    Write15(platform, c, 2 * kBlock);
    returned = 1;
    return EFI_SUCCESS;
  });
  EXPECT_EQ(outcome.end, sim::RunEnd::kPowerLost);
  EXPECT_EQ(outcome.powerLostAtWrite, 2u);
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(platform.CallCount(0x15), 2u) << "the third write was never made";
  EXPECT_EQ(platform.RomBytes(kBlock, kBlock), Halves(0x22, 0xFF));
  EXPECT_EQ(platform.RomBytes(2 * kBlock, kBlock), Bytes(kBlock, 0xFF)) << "the platform's fill";
  EXPECT_EQ(sim::RunEndText(outcome.end), "power lost during a block write");
}

// Outside a guarded run nothing can stop the caller: the loss is reported,
// and the board answers no later call.
TEST_F(PowerCutRun, OutsideAGuardedRunTheLossIsReportedAndTheBoardIsDead) {
  sim::vfw::PlatformConfig config;
  config.flash.powerCutAtWrite = 1;
  sim::vfw::VirtualPlatform platform(config);
  platform.Install(Bed());
  Write15(platform, Source(0x11), 0);
  const std::vector<std::string> errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("power lost at block write 1 outside a guarded run"), std::string::npos)
      << errors[0];
  const sim::vfw::SmiRegisters after = Write15(platform, Source(0x22), kBlock);
  EXPECT_EQ(after.rax & 0xFFFF, 0x15E3u) << "no status came back";
  EXPECT_EQ(platform.CallCount(0x15), 1u);
  EXPECT_EQ(platform.RomBytes(kBlock, kBlock), Bytes(kBlock, 0xFF));
  EXPECT_EQ(platform.BlockWrites(), 1u);
}

// flashsim --power-cut-at on the packaged sample update: the run ends at that
// block write and says so; the report names it; bad values are refused.
TEST(PowerCutFlashsim, EndsTheDryRunAtTheGivenBlockWrite) {
  namespace fs = std::filesystem;
  const testfs::TempDir tmp("power_loss_flashsim");
  const fs::path& dir = tmp.Path();
  const fs::path image = tmp.Write("FlashUpdate.efi", packaged::SampleLauncher());
  const std::string tool = FLASH_BUILD_DIR "/flashsim";
  const testprogram::ProgramResult r = testprogram::RunProgram(
      {tool, "--power-cut-at", "3", "--out", (dir / "out").string(), image.string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("flashsim: power lost at block write 3\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("--- console transcript so far ---"), std::string::npos);
  std::ifstream in(dir / "out" / "report.json");
  const nlohmann::json report = nlohmann::json::parse(in);
  EXPECT_EQ(report["outcome"], "power lost");
  EXPECT_EQ(report["powerLostAtWrite"], 3);
  EXPECT_TRUE(report["completion"].is_null());
  EXPECT_EQ(report["blocks"]["written"].get<int>() + report["blocks"]["failed"].get<int>(), 3)
      << "two written, and the torn one unless its new upper half is erased anyway";

  for (const char* bad : {"0", "-1", "x", ""}) {
    SCOPED_TRACE(bad);
    const testprogram::ProgramResult refused =
        testprogram::RunProgram({tool, "--power-cut-at", bad, image.string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--power-cut-at"), std::string::npos) << refused.err;
  }
}

}  // namespace
