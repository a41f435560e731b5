// The shell update flow behind slot 1 on the test bed with the virtual
// firmware: the sample files flashed onto the plain sample platform by
// every method of the flow (whole image, one region, a fixed range, the EC
// alone and with the BIOS, an RBU image, PFAT packages), each run ending
// with the final action the firmware receives; the refusals (a declined
// prompt, another model, an older version) and a failing write leave the
// ROM as it was, or tell the firmware the update failed.
//
// Each row runs what a front-end runs: "DriverInit" (Initialize), the
// interface preparation of slot 0 (InitialSmi), the switch the options
// give, the file in a test-bed buffer, then slot 1.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol_table.h"
#include "flash/initialize.h"
#include "flash/shell_update.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"
#include "sim/uefi/console_in.h"
#include "smi/image_buffers.h"
#include "tests/support/pfat_file.h"
#include "tests/support/smi_test_fixture.h"
#include "host/samples.h"

namespace {

using pfatfile::MakePfatFile;
using pfatfile::PfatLayout;
using sim::vfw::Completion;
using sim::vfw::PlatformConfig;
using smitest::BedBuffer;
using Bytes = std::vector<uint8_t>;

// The plain sample platform's layout (sim/platforms/plain.json) and the
// blocks its protection map reserves.
constexpr uint32_t kRomSize = 0x800000;
constexpr uint32_t kMeOffset = 0x1000;
constexpr uint32_t kMeSize = 0x2FF000;
constexpr uint32_t kBiosOffset = 0x300000;
constexpr uint32_t kBiosSize = 0x500000;
constexpr uint32_t kReservedOffset = 0x300000;
constexpr uint32_t kReservedEnd = 0x360000;
// A fixed range of the FSA case: file offset, size, ROM offset.
constexpr uint32_t kFsaFileOffset = 0x400000;
constexpr uint32_t kFsaSize = 0x20000;
constexpr uint32_t kFsaRomOffset = 0x500000;

// What the firmware's 16h receives: the final action (2 reboot, the
// default switch; 0 none) and the completion status.
constexpr Completion EndWithAction(uint8_t status) {
  return Completion{0, 2, status};
}
constexpr Completion kAbort = {0, 0, 0};

Bytes Slice(const Bytes& b, size_t at, size_t size) {
  return Bytes(b.begin() + at, b.begin() + at + size);
}

// `base` with `size` bytes of `from` (at `fromAt`) over it at `at`, except
// the reserved blocks, which keep what `base` holds.
Bytes Written(const Bytes& base, const Bytes& from, size_t fromAt, size_t at, size_t size) {
  Bytes out = base;
  for (size_t i = 0; i < size; ++i) {
    const size_t rom = at + i;
    if (rom >= kReservedOffset && rom < kReservedEnd) continue;
    out[rom] = from[fromAt + i];
  }
  return out;
}

// The blocks (4 KiB) of two ROM contents that differ, for a short report.
std::string DifferingBlocks(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size()) return "ROM size differs";
  std::string out;
  int shown = 0;
  for (size_t at = 0; at < got.size(); at += 0x1000) {
    if (std::memcmp(got.data() + at, want.data() + at, 0x1000) == 0) continue;
    if (shown++ < 8) out += " 0x" + std::to_string(at);
  }
  return shown == 0 ? "" : std::to_string(shown) + " blocks differ:" + out;
}

struct Samples {
  Bytes bios = samples::MakeBiosImage();
  Bytes ec = samples::MakeEcImage();
  Bytes biosEc = samples::MakeEcPrefixedBios(ec, bios);
  Bytes rbu = samples::MakeRbuImage(bios);
};

const Samples& Files() {
  static const Samples files;
  return files;
}

class ShellUpdateTest : public smitest::SmiTest {
 protected:
  // The plain platform running the samples' model at an older version.
  static PlatformConfig Board() {
    PlatformConfig c = sim::vfw::LoadPlatformFile(FLASH_SOURCE_DIR "/sim/platforms/plain.json");
    c.identity.modelName = u"K4N-QEMU-Q35";
    c.identity.modelVersion = u"TK4N0100";
    return c;
  }

  // A freshly loaded driver on a new platform, initialised as a front-end
  // does before slot 1.
  sim::vfw::VirtualPlatform& Start(PlatformConfig config) {
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    auto& platform = UsePlatform(std::move(config));
    EXPECT_EQ(Initialize(), EFI_SUCCESS) << Log();
    EXPECT_TRUE(InitialSmi(TRUE)) << Log();
    platform.ClearCalls();
    ClearLog();
    Bed().conOut().ClearTranscript();
    return platform;
  }

  EFI_STATUS RunSlot1(const Bytes& file) {
    BedBuffer buffer(file);
    const EFI_STATUS status =
        g_sFlashCoreProtocol.RunShellFlash(buffer.data(), static_cast<UINT32>(buffer.size()));
    EXPECT_EQ(buffer.bytes(), file) << "the input file was changed";
    return status;
  }

  // The 1Ah notices the firmware received, as (phase, result).
  std::vector<std::pair<int, int>> Notices() {
    std::vector<std::pair<int, int>> out;
    for (const auto& h : Platform().Hooks())
      if (h.function == 0x1A) out.push_back({h.cl, h.ch});
    return out;
  }

  void ExpectCompletion(const Completion& want) {
    ASSERT_TRUE(Platform().LastCompletion().has_value()) << "no 16h";
    const Completion& got = *Platform().LastCompletion();
    EXPECT_EQ(got.clearCmos, want.clearCmos);
    EXPECT_EQ(got.action, want.action);
    EXPECT_EQ(got.completeStatus, want.completeStatus);
  }
};

// ---------------------------------------------------------------------------
// One table: platform, file, options and keys to status, ROM and EC after,
// the final action and the key lines of the screen.

TEST_F(ShellUpdateTest, SampleFilesThroughSlot1) {
  const Samples& f = Files();
  const Bytes biosRegion = Slice(f.bios, kBiosOffset, kBiosSize);
  const Bytes meRegion = Slice(f.bios, kMeOffset, kMeSize);
  const pfatfile::PfatFile pfat =
      MakePfatFile(PfatLayout{kBiosSize / 0x10000, 0x10000, 0x40, 0x100}, &biosRegion);
  const Bytes wholeRom = f.bios;

  using Rom = std::function<Bytes(const Bytes& old)>;
  const Rom unchanged = [](const Bytes& old) { return old; };
  const Rom whole = [&](const Bytes& old) { return Written(old, wholeRom, 0, 0, kRomSize); };
  const Rom biosOnly = [&](const Bytes& old) {
    return Written(old, wholeRom, kBiosOffset, kBiosOffset, kBiosSize);
  };

  struct Case {
    const char* name;
    const Bytes* file;
    std::function<void(PlatformConfig&)> board;
    std::function<void(FUNCTIONAL_SWITCH&)> options;
    std::u16string keys;
    EFI_STATUS status;
    Rom rom;
    bool ecWritten;
    Completion last;
    std::vector<std::pair<int, int>> notices;
    std::string screen;       // a line the screen shows ("" for none in particular)
    std::string hidden = "";  // a text the screen must not show
    std::string trace = "";   // a line of the debug log
  };
  const auto none = [](auto&) {};
  const std::vector<std::pair<int, int>> flashed = {{1, 0}, {2, 1}};
  Bytes badRbu = f.rbu;
  badRbu[badRbu.size() / 2] ^= 0x01;
  Bytes unsignedPfat = pfat.bytes;
  std::memcpy(unsignedPfat.data() + pfat.certificateOffset, "$PFATXXX", 8);
  const auto secure = [](PlatformConfig& c) { c.capsule = sim::vfw::CapsuleConfig{}; };
  // A signed image (its secure-image marker) without the text of the tool
  // version that signed it.
  Bytes oldSigned = f.bios;
  const uint8_t signedMarker[] = {'$',  'Q',  'Z',  'N',  0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                                  0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};
  std::memcpy(oldSigned.data() + 0x600000, signedMarker, sizeof signedMarker);
  const Case cases[] = {
      {"whole image", &f.bios, none, none, u"", EFI_SUCCESS, whole, false, EndWithAction(1),
       flashed, ""},
      {"whole image, confirmed with 'y'", &f.bios, none,
       [](FUNCTIONAL_SWITCH& s) { s.Confirm = 1; }, u"y", EFI_SUCCESS, whole, false,
       EndWithAction(1), flashed, "Dangerous! Do you want to flash BIOS? (Y/N)\r\n"},
      {"BIOS region alone", &biosRegion, none, [](FUNCTIONAL_SWITCH& s) { s.Bios = 1; }, u"",
       EFI_SUCCESS, biosOnly, false, EndWithAction(1), flashed, ""},
      {"ME region alone", &meRegion, none, [](FUNCTIONAL_SWITCH& s) { s.ME = 1; }, u"", EFI_SUCCESS,
       [&](const Bytes& old) { return Written(old, wholeRom, kMeOffset, kMeOffset, kMeSize); },
       false, EndWithAction(1), flashed, ""},
      {"FSA range", &f.bios, none,
       [](FUNCTIONAL_SWITCH& s) {
         s.UpdateFSA = 1;
         s.UpdateOffset = kFsaFileOffset;
         s.UpdateSize = kFsaSize;
         s.UpdateAddress = 0xFF800000 + kFsaRomOffset;
       },
       u"", EFI_SUCCESS,
       [&](const Bytes& old) {
         return Written(old, wholeRom, kFsaFileOffset, kFsaRomOffset, kFsaSize);
       },
       false, EndWithAction(2), flashed, ""},
      {"EC only",
       &f.ec,
       none,
       [](FUNCTIONAL_SWITCH& s) { s.UpdateEc = 1; },
       u" ",
       EFI_SUCCESS,
       unchanged,
       true,
       EndWithAction(0),
       {},
       ""},
      {"EC with BIOS", &f.biosEc, none, [](FUNCTIONAL_SWITCH& s) { s.UpdateEcWithBios = 1; }, u" ",
       EFI_SUCCESS, whole, true, EndWithAction(1), flashed, ""},
      {"RBU image", &f.rbu, none, none, u"", EFI_SUCCESS, whole, false, EndWithAction(1), flashed,
       ""},
      {"PFAT packages on a PFAT platform", &pfat.bytes,
       [](PlatformConfig& c) { c.pfat = sim::vfw::PfatConfig{}; },
       [](FUNCTIONAL_SWITCH& s) { s.Bios = 1; }, u"", EFI_SUCCESS, biosOnly, false,
       EndWithAction(1), flashed, ""},
      {"plain file on a PFAT platform",
       &f.bios,
       [](PlatformConfig& c) { c.pfat = sim::vfw::PfatConfig{}; },
       none,
       u"",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {{1, 0}},
       "Error : It only supports to flash signed PFAT image on current platform.\r\nThe image to "
       "be updated is not a PFAT image.\r\n"},
      {"confirmation declined",
       &f.bios,
       none,
       [](FUNCTIONAL_SWITCH& s) { s.Confirm = 1; },
       u"n",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {},
       "\r\n                Exit by user.\r\n"},
      {"another model",
       &f.bios,
       [](PlatformConfig& c) { c.identity.modelName = u"K4N-OTHER"; },
       [](FUNCTIONAL_SWITCH& s) { s.CheckModelName = 1; },
       u"",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {},
       ""},
      {"older version",
       &f.bios,
       [](PlatformConfig& c) { c.identity.modelVersion = u"TK4N0200"; },
       [](FUNCTIONAL_SWITCH& s) { s.CheckVersion = 1; },
       u"",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {},
       ""},
      {"a write the firmware fails",
       &f.bios,
       [](PlatformConfig& c) {
         c.faults.push_back({0x15, 0x01, 20, std::nullopt});
       },
       none,
       u"",
       EFI_UNSUPPORTED,
       nullptr,
       false,
       kAbort,
       {{1, 0}, {2, 2}},
       ""},
      {"the firmware declines before the prompt",
       &f.bios,
       [](PlatformConfig& c) {
         c.faults.push_back({0x19, 0x01, 1, std::nullopt});
       },
       [](FUNCTIONAL_SWITCH& s) { s.Confirm = 1; },
       u"",
       EFI_SUCCESS,
       unchanged,
       false,
       EndWithAction(1),
       {},
       "",
       "Dangerous!",
       "FlashROM (SMI_FlashBeforeConfirm fail)"},
      {"plain image on a secure platform",
       &f.bios,
       secure,
       none,
       u"",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {},
       "The image to be updated is not a secure BIOS."},
      {"EC write failing after the BIOS", &f.biosEc,
       [](PlatformConfig& c) {
         c.faults.push_back({0x20, 0x01, 1, std::nullopt});
       },
       [](FUNCTIONAL_SWITCH& s) { s.UpdateEcWithBios = 1; }, u" ", EFI_SUCCESS, whole, false,
       EndWithAction(1), flashed, "", "", "RunShellUpdate (FunctionsAfterFlash Fail!)"},
      {"RBU image with a wrong checksum",
       &badRbu,
       none,
       none,
       u"",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {},
       "",
       "",
       "RunShellUpdate (RBU image check fail)"},
      {"PFAT header without certificate",
       &unsignedPfat,
       none,
       [](FUNCTIONAL_SWITCH& s) { s.Bios = 1; },
       u"",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {},
       "Error: PFAT is not signed"},
      {"OEM secure flash by the firmware",
       &f.bios,
       [](PlatformConfig& c) { c.oemSecureFlash = sim::vfw::OemSecureFlashConfig{}; },
       none,
       u"",
       EFI_SUCCESS,
       unchanged,
       false,
       EndWithAction(1),
       {{1, 0}, {2, 2}},
       "Update will take several minutes. Please wait...",
       "",
       "FlashROM (OEM secure flash OK)"},
      {"OEM secure validation failing, flashed by the tool", &f.bios,
       [](PlatformConfig& c) {
         sim::vfw::OemSecureFlashConfig oem;
         oem.signatureValid = false;
         oem.continueOnFail = true;
         c.oemSecureFlash = oem;
       },
       none, u"", EFI_SUCCESS, whole, false, EndWithAction(1), flashed,
       "ROM file digital signature failed authentication.", "",
       "Validation fail, continue to flash."},
      {"OEM secure validation failing, not to be continued",
       &f.bios,
       [](PlatformConfig& c) {
         sim::vfw::OemSecureFlashConfig oem;
         oem.signatureValid = false;
         c.oemSecureFlash = oem;
       },
       none,
       u"",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {{1, 0}, {2, 2}},
       "ROM file digital signature failed authentication.",
       "",
       "FlashROM (Validation fail, not continue to flash.)"},
      {"signed image without the signing tool's version on a secure platform",
       &oldSigned,
       secure,
       none,
       u"",
       EFI_UNSUPPORTED,
       unchanged,
       false,
       kAbort,
       {},
       "The secure BIOS is signed by older version of security flash.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config = Board();
    c.board(config);
    auto& platform = Start(std::move(config));
    const Bytes old = platform.Rom();
    const Bytes oldEc = platform.EcRom();
    c.options(g_sFunctionalSwitch);
    Bed().conIn().PushKeys(c.keys);

    EXPECT_EQ(RunSlot1(*c.file), c.status) << Log();

    if (c.rom) {
      EXPECT_EQ(DifferingBlocks(platform.Rom(), c.rom(old)), "");
    } else {
      EXPECT_NE(platform.Rom(), whole(old)) << "a failed write cannot have written everything";
    }
    if (c.ecWritten) {
      EXPECT_EQ(platform.EcRom(), f.ec);
    } else {
      EXPECT_EQ(platform.EcRom(), oldEc);
    }
    ExpectCompletion(c.last);
    EXPECT_EQ(Notices(), c.notices);
    if (!c.screen.empty()) {
      EXPECT_NE(Console().find(c.screen), std::string::npos) << Console();
    }
    if (!c.hidden.empty()) {
      EXPECT_EQ(Console().find(c.hidden), std::string::npos) << Console();
    }
    if (!c.trace.empty()) {
      EXPECT_TRUE(LogHas(c.trace)) << Log();
    }
    EXPECT_EQ(m_pbyNewBiosImage, nullptr) << "slot 1 frees the image buffers";
  }
}

// The front-end hears that the update is complete before the completion
// call, whose final action resets a real board inside the call: a tool that
// waited for slot 1 to return would never show "Completed" there. A failed
// update is never reported complete.
struct CompletedReport {
  static inline sim::vfw::VirtualPlatform* platform = nullptr;
  static inline int reports = 0;
  static inline uint64_t completionsBefore = 0;
  static VOID EFIAPI Progress(UINTN Percent) {
    if (Percent != kProgressCompleted) return;
    ++reports;
    completionsBefore = platform->CompletionCount();
  }
};

TEST_F(ShellUpdateTest, CompletedIsReportedBeforeTheCompletionCall) {
  struct Case {
    const char* name;
    std::function<void(PlatformConfig&)> board;
    EFI_STATUS status;
    int reports;
  };
  const Case cases[] = {
      {"a flash that succeeds", [](PlatformConfig&) {}, EFI_SUCCESS, 1},
      {"a write that fails",
       [](PlatformConfig& c) {
         c.faults.push_back({0x15, 0x01, 20, std::nullopt});
       },
       EFI_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config = Board();
    c.board(config);
    CompletedReport::platform = &Start(config);
    CompletedReport::reports = 0;
    CompletedReport::completionsBefore = 99;
    g_sFlashCoreProtocol.SetProgressCallback(CompletedReport::Progress);
    EXPECT_EQ(RunSlot1(Files().bios), c.status) << Log();
    g_sFlashCoreProtocol.SetProgressCallback(nullptr);
    EXPECT_EQ(CompletedReport::reports, c.reports);
    if (c.reports != 0) {
      EXPECT_EQ(CompletedReport::completionsBefore, 0u) << "reported after 16h";
    }
    EXPECT_EQ(Platform().CompletionCount(), 1u);
  }
}

}  // namespace
