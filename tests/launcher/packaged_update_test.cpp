// The packaged update end to end: FlashUpdate.efi, built from the built
// images and the sample inputs, runs in the test bed on a virtual board
// that fits the samples (tests/platforms/sample-board.json) and performs
// the whole secure update, or stops with the messages of the check that
// refused it and leaves the ROM as far as it was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "sim/vfw/vfw_platform.h"
#include "tests/support/packaged_update_run.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/text_edit.h"

namespace {

using packaged::Bytes;
using packaged::kBlock;
using sim::vfw::PlatformConfig;

constexpr uint32_t kRomSize = 0x800000;
constexpr uint32_t kRomBase = static_cast<uint32_t>(0x100000000ull - kRomSize);

// The board's reserved ranges (tests/platforms/sample-board.json).
constexpr uint32_t kPrivateOffset = 0x600000, kPrivateSize = 0x8000;
constexpr uint32_t kProtectedOffset = 0x320000, kProtectedSize = 0x10000;
constexpr uint32_t kNvStorageOffset = 0x300000, kNvStorageSize = 0x20000;

std::set<uint32_t> BlocksOf(uint32_t offset, uint32_t size) {
  std::set<uint32_t> blocks;
  for (uint32_t at = offset; at < offset + size; at += kBlock) blocks.insert(at);
  return blocks;
}

// A Platform.ini with one key's value replaced.
std::string IniWith(std::string ini, const std::string& key, const std::string& from,
                    const std::string& to) {
  return testtext::ReplacedOnce(std::move(ini), "\r\n" + key + "=" + from + "\r\n",
                                "\r\n" + key + "=" + to + "\r\n", "Platform.ini");
}

std::string Tail(const std::string& text, size_t n = 1500) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

class PackagedUpdate : public TestBedTest {
 protected:
  packaged::RunResult Run(PlatformConfig config, const Bytes& launcher) {
    platform_ = std::make_unique<sim::vfw::VirtualPlatform>(std::move(config));
    platform_->Install(Bed());
    poolBefore_ = Bed().memory().Stats().livePoolBlocks;
    pagesBefore_ = Bed().memory().Stats().livePages;
    packaged::RunResult r = packaged::RunLauncher(Bed(), launcher);
    EXPECT_TRUE(r.loaded) << r.loadError;
    return r;
  }
  void Fresh() {
    for (const std::string& error : TakeErrors()) ADD_FAILURE() << "test bed error: " << error;
    platform_.reset();
    bed.reset();
    bed = std::make_unique<sim::TestBed>(Options());
  }
  sim::vfw::VirtualPlatform& Platform() { return *platform_; }

  // The ROM offsets of the blocks that a successful write (15h) covered.
  std::set<uint32_t> WrittenBlocks() const {
    std::set<uint32_t> written;
    for (const sim::vfw::CallRecord& c : platform_->Calls()) {
      if (c.function != 0x15 || c.status != 0) continue;
      const uint32_t from = static_cast<uint32_t>(c.rdi) - kRomBase;
      const uint32_t count = static_cast<uint32_t>(c.rcx);
      for (uint32_t at = from / kBlock * kBlock; at < from + count; at += kBlock)
        written.insert(at);
    }
    return written;
  }

  // Fails for every block that holds neither what `written` says it must
  // (the new image where a write covered it, the old content elsewhere).
  void ExpectRom(const Bytes& old, const Bytes& image, const std::set<uint32_t>& written) {
    const Bytes& rom = platform_->Rom();
    ASSERT_EQ(rom.size(), old.size());
    std::vector<uint32_t> wrong;
    for (uint32_t at = 0; at < rom.size(); at += kBlock) {
      const Bytes& want = written.count(at) ? image : old;
      if (!std::equal(rom.begin() + at, rom.begin() + at + kBlock, want.begin() + at))
        wrong.push_back(at);
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " blocks hold the wrong bytes, the first at 0x"
                               << std::hex << (wrong.empty() ? 0 : wrong.front());
  }

  void ExpectInOrder(const std::string& transcript, const std::vector<std::string>& texts) {
    size_t from = 0;
    for (const std::string& t : texts) {
      const size_t at = transcript.find(t, from);
      EXPECT_NE(at, std::string::npos) << "missing (in this order): [" << t << "]";
      if (at != std::string::npos) from = at + t.size();
    }
  }

  void ExpectEverythingFreed() {
    EXPECT_EQ(Bed().images().LoadedCount(), 0u) << "launcher and core are unloaded";
    EXPECT_EQ(Bed().memory().Stats().livePoolBlocks, poolBefore_) << "every buffer is freed";
    EXPECT_EQ(Bed().memory().Stats().livePages, pagesBefore_) << "every page is freed";
  }

  std::unique_ptr<sim::vfw::VirtualPlatform> platform_;
  size_t poolBefore_ = 0;
  size_t pagesBefore_ = 0;
};

const std::string kIndent(27, ' ');

// The screen of an update up to the flash: banner, header, loading, and
// the current and new model and version.
std::vector<std::string> ScreenBeforeTheFlash() {
  return {"Do not remove the AC power or turn off the system",
          "while the BIOS is being updated!",
          "TarvexK4N BIOS Flash Utility\n",
          "Version 1.00.22.00\n\n",
          kIndent + "Loading New BIOS Image File: Done\n\n",
          kIndent + "Current BIOS Model Name: K4N-QEMU-Q35\n",
          kIndent + "New     BIOS Model Name: K4N-QEMU-Q35\n",
          kIndent + "Current System BIOS Version: TK4N0102\n",
          kIndent + "New     BIOS  Image Version: TK4N0103\n"};
}

// The whole update: every block that is not reserved ends up holding the
// new image, the reserved ones keep their old bytes, the screen shows the
// update to its end, and the firmware receives the completion with the
// configured action. The sample Platform.ini forces the protected ranges
// and updates the NV storage, so there only the private map is reserved;
// with both switched off the protection map and, under Secure Boot, the NV
// storage are kept as well.
TEST_F(PackagedUpdate, PerformsTheCompleteSecureUpdate) {
  struct Case {
    const char* name;
    std::string ini;
    std::set<uint32_t> reserved;
  };
  std::set<uint32_t> allReserved = BlocksOf(kPrivateOffset, kPrivateSize);
  allReserved.merge(BlocksOf(kProtectedOffset, kProtectedSize));
  allReserved.merge(BlocksOf(kNvStorageOffset, kNvStorageSize));
  const Case cases[] = {
      {"the sample Platform.ini", samples::MakePlatformIni(),
       BlocksOf(kPrivateOffset, kPrivateSize)},
      {"protected ranges and NV storage kept",
       IniWith(IniWith(samples::MakePlatformIni(), "ALL", "1", "0"), "UpdateNvStorage", "1", "0"),
       allReserved},
  };
  const Bytes& image = packaged::SampleBios();
  const Bytes old = packaged::OldRom(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const packaged::RunResult r = Run(packaged::SampleBoard(old), packaged::Package(image, c.ini));
    SCOPED_TRACE("console:\n" + Tail(r.transcript));
    EXPECT_EQ(r.status, EFI_SUCCESS);

    std::set<uint32_t> expected;
    for (uint32_t at = 0; at < kRomSize; at += kBlock)
      if (!c.reserved.count(at)) expected.insert(at);
    // The blocks that differ are written, the equal ones skipped.
    ExpectRom(old, image, expected);
    std::set<uint32_t> changed;
    for (uint32_t at : expected)
      if (!std::equal(old.begin() + at, old.begin() + at + kBlock, image.begin() + at))
        changed.insert(at);
    EXPECT_EQ(WrittenBlocks(), changed) << "only the changed blocks are written";

    std::vector<std::string> screen = ScreenBeforeTheFlash();
    screen.push_back("100%");
    screen.push_back("Update Progress: Completed");
    ExpectInOrder(r.transcript, screen);
    EXPECT_EQ(r.transcript.find("Error"), std::string::npos);
    // The final screen: the bar in row 21 full (76 cells) and 100 % beside it.
    for (int col = 0; col < 76; ++col)
      ASSERT_EQ(Bed().conOut().AttrAt(col, 21), 0x7F) << "bar cell " << col;
    EXPECT_NE(Bed().conOut().RowText(21).find("100%"), std::string::npos);

    ASSERT_TRUE(Platform().LastCompletion().has_value());
    EXPECT_EQ(Platform().CompletionCount(), 1u);
    // [FlashComplete] Action=2,0: reboot, CMOS kept; the update completed.
    EXPECT_EQ(Platform().LastCompletion()->action, 2);
    EXPECT_EQ(Platform().LastCompletion()->clearCmos, 0);
    EXPECT_EQ(Platform().LastCompletion()->completeStatus, 1);
    ExpectEverythingFreed();
  }
}

// A box row of the power check with the bound filled in.
std::string BoxRow(std::string row, const std::string& bound) {
  const std::string field = "%3d%%";
  const size_t at = row.find(field);
  if (at != std::string::npos) row.replace(at, field.size(), bound + "%");
  return row;
}

// Where a run ends.
enum class End {
  kCompleted,      // the whole update, "Update Progress: Completed"
  kRefused,        // stopped before the first write
  kFailedWriting,  // a write failed: the blocks before it are written
};

// The updates that the board or the image refuse, or that fail on the way
// to the ROM, each differing from the fitting run in one point; and the
// two that go through although they look alike (a low battery where the
// launcher does not ask, and a region image on a map it fits).
TEST_F(PackagedUpdate, RefusesOrFailsAsTheBoardAndImageSay) {
  using Completion = std::optional<std::array<uint8_t, 3>>;  // clear CMOS, action, status
  const Completion kNone;
  const Completion kAborted = std::array<uint8_t, 3>{0, 0, 0};
  const Completion kDone = std::array<uint8_t, 3>{0, 2, 1};
  struct Case {
    const char* name;
    std::function<void(PlatformConfig&)> board;
    std::vector<std::string> texts;  // in this order
    End end;
    Completion completion;  // what 16h received
    std::function<Bytes(const Bytes&)> image = nullptr;
    std::string ini = samples::MakePlatformIni();
  };
  auto lowBattery = [](uint16_t vendor) {
    return [vendor](PlatformConfig& c) {
      c.interface.vendorId = vendor;
      c.interface.batteryCharge = 20;  // the bound is [AC_Adapter] BatteryBound=30
    };
  };
  const std::vector<std::string> formalLowBox = {
      "#                           Warning: Battery Too Low                           #",
      BoxRow("# This process requires a %3d%% full battery to avoid an accidental power-off   #",
             " 30"),
      "# during an update.                                                            #"};
  const std::vector<std::string> morvainBox = {
      "#==================================== ERROR ===================================#",
      "#                         System must plug-in AC cord                          #",
      BoxRow("#                and DC capacity should over %3d%% during flash BIOS            #",
             " 30")};
  auto biosRegion = [](const Bytes& image) { return Bytes(image.begin() + 0x300000, image.end()); };
  const std::string regionIni = samples::MakePlatformIni();  // the BIOS region selected
  auto withoutBvdt = [](const Bytes& image) {
    Bytes copy = image;
    const std::string sig = "$BVDT$";
    const auto at = std::search(copy.begin(), copy.end(), sig.begin(), sig.end());
    if (at == copy.end()) throw std::logic_error("no BVDT in the sample image");
    std::fill(at, at + static_cast<std::ptrdiff_t>(sig.size()), uint8_t{0});
    return copy;
  };
  const std::string modelLines = kIndent + "Current BIOS Model Name: K4N-QEMU-Q35\n";
  static constexpr const char* kLargeBlocks = "a part of 64 KiB blocks";

  const Case cases[] = {
      {"no AC adapter",
       [](PlatformConfig& c) { c.interface.ac = 0; },
       {modelLines,
        "#                           Warning: No AC Connected                           #",
        "# This process requires AC power to avoid an accidental power-off during an    #"},
       End::kRefused,
       kNone},
      {"battery below the bound (default vendor)",
       lowBattery(kVendorIdDefault),
       {modelLines, formalLowBox[0], formalLowBox[1], formalLowBox[2]},
       End::kRefused,
       kNone},
      {"battery below the bound (Kestra)",
       lowBattery(kVendorIdKestra),
       {modelLines, formalLowBox[0], formalLowBox[1], formalLowBox[2]},
       End::kRefused,
       kNone},
      {"battery below the bound (Quorne)",
       lowBattery(kVendorIdQuorne),
       {modelLines, formalLowBox[0], formalLowBox[1], formalLowBox[2]},
       End::kRefused,
       kNone},
      {"battery below the bound (Morvain)",
       lowBattery(kVendorIdMorvain),
       {modelLines, morvainBox[0], morvainBox[1], morvainBox[2]},
       End::kRefused,
       kNone},
      // The launcher leaves the power check to Orla's own tools.
      {"battery below the bound (Orla: not asked)",
       lowBattery(kVendorIdOrla),
       {modelLines, "100%", "Update Progress: Completed"},
       End::kCompleted,
       kDone},
      {"anti-theft: stolen mode",
       [](PlatformConfig& c) { c.identity.antiTheft = 0x81; },
       {"The system is in stolen mode. BIOS update is aborted!\n",
        "TarvexK4N BIOS Flash Utility\n"},
       End::kRefused,
       kAborted},
      {"the firmware denies the tool",
       [](PlatformConfig& c) { c.interface.permission = 0; },
       {"Error: Update failed!\nCurrent system cannot support this version of flash utility.\n",
        "TarvexK4N BIOS Flash Utility\n", kIndent + "Current BIOS Model Name: \n"},
       End::kRefused,
       kAborted},
      {"an image without a BVDT",
       nullptr,
       {kIndent + "Loading New BIOS Image File: Done\n\n\n\nError: Update BIOS Failed!\n"},
       End::kRefused,
       kNone,
       withoutBvdt},
      {"a region image on a map it fits",
       nullptr,
       {modelLines, "Update Progress: Completed"},
       End::kCompleted,
       kDone,
       biosRegion,
       regionIni},
      {"a region image on a map it does not fit",
       [](PlatformConfig& c) {
         c.regionMap.current = std::vector<sim::vfw::RegionEntry>{
             {0, 0, 0x1000, 1}, {2, 0x1000, 0x1FF000, 1}, {1, 0x200000, 0x600000, 1}};
       },
       {modelLines, "Region size (0x500000) not match with current (0x600000).\n"},
       End::kRefused,
       kNone,
       biosRegion,
       regionIni},
      {"the firmware refuses the pre-flash check",
       [](PlatformConfig& c) {
         c.faults = {{0x1B, 0x01, 1, std::nullopt}};
       },
       {modelLines},
       End::kRefused,
       kNone},
      // 1Bh pairs 4 KiB units with block rows: a part of larger blocks is
      // refused before the first 1Bh call.
      {kLargeBlocks,
       [](PlatformConfig& c) { c.flash.blockSize = 0x10000; },
       {modelLines,
        "Error: the flash part has blocks of 0x10000 bytes; the firmware's pre-flash check (1Bh) "
        "takes 4 KiB blocks only, so this tool cannot update this board with it\n"},
       End::kRefused,
       kNone},
      {"a write fails",
       [](PlatformConfig& c) {
         c.faults = {{0x15, 0x01, 40, std::nullopt}};
       },
       {modelLines},
       End::kFailedWriting,
       kNone},
  };
  const Bytes& image = packaged::SampleBios();
  const Bytes old = packaged::OldRom(image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PlatformConfig board = packaged::SampleBoard(old);
    if (c.board) c.board(board);
    const Bytes launcher =
        c.image ? packaged::Package(c.image(image), c.ini, {true}) : packaged::SampleLauncher();
    const packaged::RunResult r = Run(std::move(board), launcher);
    SCOPED_TRACE("console:\n" + Tail(r.transcript));

    ExpectInOrder(r.transcript, c.texts);
    const std::set<uint32_t> written = WrittenBlocks();
    ExpectRom(old, image, written);
    const std::vector<sim::vfw::HookEvent>& hooks = Platform().Hooks();
    const std::string failure = "\n\nError: Update BIOS Failed!\n";
    if (c.end == End::kCompleted) {
      EXPECT_EQ(r.status, EFI_SUCCESS);
      EXPECT_FALSE(written.empty());
      ASSERT_FALSE(hooks.empty());
      EXPECT_EQ(hooks.back().cl, 2);
      EXPECT_EQ(hooks.back().ch, 1) << "the end of flashing, successful";
    } else {
      EXPECT_EQ(r.status, EFI_UNSUPPORTED);
      EXPECT_EQ(r.transcript.find("Update Progress: Completed"), std::string::npos);
      EXPECT_TRUE(
          r.transcript.size() >= failure.size() &&
          r.transcript.compare(r.transcript.size() - failure.size(), failure.size(), failure) == 0)
          << "the general failure is the last text";
    }
    if (c.end == End::kRefused) {
      EXPECT_TRUE(written.empty()) << "nothing is written";
      if (std::string(c.name) == kLargeBlocks) {
        EXPECT_TRUE(Platform().PreFlashUnits().empty()) << "1Bh was called";
      }
      EXPECT_TRUE(hooks.empty()) << "the firmware was not told that flashing starts";
    }
    if (c.end == End::kFailedWriting) {
      // The 40th write and its retries fail: the 39 blocks before it stay
      // written, the rest old; the firmware hears of the failed end.
      EXPECT_EQ(written.size(), 39u);
      ASSERT_EQ(hooks.size(), 2u);
      EXPECT_EQ(hooks[0].function, 0x1A);
      EXPECT_EQ(hooks[0].cl, 1);
      EXPECT_EQ(hooks[1].function, 0x1A);
      EXPECT_EQ(hooks[1].cl, 2);
      EXPECT_EQ(hooks[1].ch, 2) << "the end of flashing, failed";
    }
    if (c.completion) {
      ASSERT_TRUE(Platform().LastCompletion().has_value());
      EXPECT_EQ(Platform().CompletionCount(), 1u);
      EXPECT_EQ(Platform().LastCompletion()->clearCmos, (*c.completion)[0]);
      EXPECT_EQ(Platform().LastCompletion()->action, (*c.completion)[1]);
      EXPECT_EQ(Platform().LastCompletion()->completeStatus, (*c.completion)[2]);
    } else {
      EXPECT_EQ(Platform().CompletionCount(), 0u);
    }
    ExpectEverythingFreed();
  }
}

}  // namespace
