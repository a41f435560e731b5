// The packaged update end to end: FlashUpdate.efi, built from the built
// images and the sample inputs, runs in the test bed on a virtual board
// that fits the samples (tests/platforms/sample-board.json) and performs
// the whole secure update, or stops with the messages of the check that
// refused it and leaves the ROM as far as it was written.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "sim/vfw_platform.h"
#include "tests/packaged_update_run.h"
#include "tests/testbed_fixture.h"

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
  const std::string old = "\r\n" + key + "=" + from + "\r\n";
  const size_t at = ini.find(old);
  if (at == std::string::npos) throw std::logic_error("no " + key + "=" + from + " in Platform.ini");
  ini.replace(at, old.size(), "\r\n" + key + "=" + to + "\r\n");
  return ini;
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

    ASSERT_TRUE(Platform().LastCompletion().has_value());
    EXPECT_EQ(Platform().CompletionCount(), 1u);
    // [FlashComplete] Action=2,0: reboot, CMOS kept; the update completed.
    EXPECT_EQ(Platform().LastCompletion()->action, 2);
    EXPECT_EQ(Platform().LastCompletion()->clearCmos, 0);
    EXPECT_EQ(Platform().LastCompletion()->completeStatus, 1);
    ExpectEverythingFreed();
  }
}

}  // namespace
