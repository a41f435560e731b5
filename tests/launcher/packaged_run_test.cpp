// The packaged update in the test bed: the built FlashCore.efi and
// FlashLauncher.efi are packaged with the sample inputs by the packager's
// own code, and the real PE files run through the test bed's LoadImage and
// StartImage: (a) the packaged launcher, which loads the carried core, and
// (b) the launcher as built, whose core container is empty. The same two
// runs go through OVMF in scripts/qemu-launcher-test.sh.
//
// The machine of run (a) is OVMF's as far as the core can tell: the FADT
// names the SMI command port (0xB2), but no firmware answers behind it and
// the legacy BIOS area holds no SMI marker. The core's initialisation then
// gets no answer to its first question (10h) and fails without a word on
// the console; the interface status stays all zero and the platform
// identity empty. The launcher does not look at that result and goes on;
// where it stops then depends on what the core can do so far. kStop names
// that point, and the checks follow what the launcher must show there. A
// machine whose FADT names no port at all prints the discovery error first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "flash_core_protocol.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/io_trap.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/platform_tables.h"
#include "sim/uefi/testbed.h"
#include "tests/support/testbed_fixture.h"
#include "host/containers.h"
#include "host/samples.h"
#include "tests/support/test_bytes.h"
#include "tests/support/wide_text.h"

namespace {

using flashpack::Bytes;

// Where the packaged launcher stops on a machine without the firmware
// interface:
// - kNewPlatformInfo: the core cannot yet read the new image's BVDT
//   (protocol slot 2 fails), so the launcher stops after copying the BIOS
//   image, printing "\n\n";
// - kPowerCheckStandIn: with the BVDT read, the model lines are shown; the
//   power check is not built yet and refuses without a message;
// - kPowerCheck: the model lines are shown; the power check finds no AC
//   adapter (the interface status is all zero while [AC_Adapter] Flag=1)
//   and shows the formal no-AC box.
// In each, the launcher then prints the general failure and exits with
// EFI_UNSUPPORTED.
enum class Stop { kNewPlatformInfo, kPowerCheckStandIn, kPowerCheck };
constexpr Stop kStop = Stop::kPowerCheck;
// Whether the core parses the carried Platform.ini yet: then the warning
// banner shows the message the sample configures, otherwise the default.
constexpr bool kSettingsParsed = true;

using testbytes::ReadFile;

const std::string kCorePath = FLASH_BUILD_DIR "/FlashCore.efi";
const std::string kLauncherPath = FLASH_BUILD_DIR "/FlashLauncher.efi";

// FlashUpdate.efi of the sample inputs, built once per process.
const Bytes& PackagedLauncher() {
  static const Bytes packaged = [] {
    flashpack::CorePayloads p;
    for (samples::SampleFile& f : samples::MakeSamples()) {
      const std::string name = f.name;
      if (name == "BIOS.bin") p.bios = std::move(f.data);
      if (name == "Platform.ini") p.ini = std::move(f.data);
      if (name == "CER.bin") p.cert = std::move(f.data);
    }
    return flashpack::FillLauncher(ReadFile(kLauncherPath),
                                   flashpack::FillCore(ReadFile(kCorePath), p));
  }();
  return packaged;
}

// ---------------------------------------------------------------------------
// A watch on the launcher's use of the core: LocateProtocol hands the
// launcher a copy of the core's table whose named-entry lookup records
// every name and wraps "DriverInit", so the test sees that the launcher
// looked it up and called it (the console shows nothing of it).

struct CoreWatch {
  EFI_LOCATE_PROTOCOL originalLocate = nullptr;
  FLASH_CORE_PROTOCOL* real = nullptr;
  FLASH_CORE_PROTOCOL copy{};
  std::vector<std::u16string> lookups;
  FLASH_NAMED_DRIVER_INIT realInit = nullptr;
  int initCalls = 0;
  EFI_STATUS initStatus = EFI_SUCCESS;
};
CoreWatch* g_watch = nullptr;

EFI_STATUS EFIAPI WatchedDriverInit() {
  ++g_watch->initCalls;
  g_watch->initStatus = g_watch->realInit();
  return g_watch->initStatus;
}

VOID* EFIAPI WatchedGetNamedEntry(CHAR16* Name) {
  const std::u16string name = Name != nullptr ? reinterpret_cast<const char16_t*>(Name) : u"";
  g_watch->lookups.push_back(name);
  VOID* function = g_watch->real->GetNamedEntry(Name);
  if (name == u"DriverInit" && function != nullptr) {
    g_watch->realInit = reinterpret_cast<FLASH_NAMED_DRIVER_INIT>(function);
    return reinterpret_cast<VOID*>(&WatchedDriverInit);
  }
  return function;
}

EFI_STATUS EFIAPI WatchedLocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  const EFI_STATUS status = g_watch->originalLocate(Protocol, Registration, Interface);
  const EFI_GUID core = FLASH_CORE_PROTOCOL_GUID;
  if (status == EFI_SUCCESS && Protocol != nullptr && Interface != nullptr &&
      std::memcmp(Protocol, &core, sizeof core) == 0) {
    g_watch->real = static_cast<FLASH_CORE_PROTOCOL*>(*Interface);
    g_watch->copy = *g_watch->real;
    g_watch->copy.GetNamedEntry = WatchedGetNamedEntry;
    *Interface = &g_watch->copy;
  }
  return status;
}

class PackagedRun : public TestBedTest {
 protected:
  // Loads and starts a launcher image with the watch in place; returns
  // StartImage's status, the launcher's exit status. The console text is
  // kept in `transcript`, CRs removed.
  EFI_STATUS RunLauncher(const Bytes& image) {
    EFI_BOOT_SERVICES* bs = Bed().BootServices();
    g_watch = &watch;
    watch.originalLocate = bs->LocateProtocol;
    bs->LocateProtocol = WatchedLocateProtocol;
    poolBefore = Bed().memory().Stats().livePoolBlocks;
    pagesBefore = Bed().memory().Stats().livePages;

    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->LoadImage(FALSE, Bed().HostImageHandle(), nullptr,
                                      const_cast<uint8_t*>(image.data()), image.size(), &handle);
    EXPECT_EQ(status, EFI_SUCCESS) << Bed().images().LastLoadError();
    if (status == EFI_SUCCESS) {
      UINTN exitDataSize = 0;
      CHAR16* exitData = nullptr;
      status = bs->StartImage(handle, &exitDataSize, &exitData);
      if (exitData != nullptr) bs->FreePool(exitData);
    }
    bs->LocateProtocol = watch.originalLocate;
    g_watch = nullptr;
    transcript = testtext::ScreenText(Bed().conOut().Transcript());
    return status;
  }

  // Fails unless the texts occur in the transcript in this order.
  void ExpectInOrder(const std::vector<std::string>& texts) {
    size_t from = 0;
    for (const std::string& t : texts) {
      const size_t at = transcript.find(t, from);
      EXPECT_NE(at, std::string::npos) << "missing (in this order): [" << t << "]";
      if (at != std::string::npos) from = at + t.size();
    }
  }
  void ExpectAbsent(const std::vector<std::string>& texts) {
    for (const std::string& t : texts)
      EXPECT_EQ(transcript.find(t), std::string::npos) << "unexpected: [" << t << "]";
  }

  CoreWatch watch;
  size_t poolBefore = 0;
  size_t pagesBefore = 0;
  std::string transcript;
};

// The packaging keeps the uniqueness rule on the real images: every tag and
// marker exactly once in FlashUpdate.efi.
TEST(PackagedImage, EachTagAndMarkerOccursOnce) {
  const Bytes& packaged = PackagedLauncher();
  for (const flashpack::Signature& s : flashpack::kSignatures) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.bytes.data());
    const std::boyer_moore_horspool_searcher searcher(p, p + s.bytes.size());
    size_t count = 0;
    for (auto it = packaged.begin();
         (it = std::search(it, packaged.end(), searcher)) != packaged.end(); ++it)
      ++count;
    EXPECT_EQ(count, 1u) << s.name;
  }
}

TEST_F(PackagedRun, PackagedLauncherLoadsTheCoreAndStopsWhereTheCoreCannotGoOn) {
  struct Machine {
    const char* name;
    uint32_t smiPort;            // FADT SMI_CMD
    std::string initialisation;  // what the failed initialisation prints
    size_t firmwareQuestions;    // OUTs to the port, each one 10h
  };
  const Machine machines[] = {
      // Six attempts of 10h (the default retry count and one), then nothing.
      {"a port without firmware, as on OVMF", 0xB2, "", 6},
      {"no SMI command port", 0, "Error: SMI Cmd not found!\n", 0},
  };
  for (const Machine& m : machines) {
    SCOPED_TRACE(m.name);
    // A fresh machine for each run.
    for (const std::string& error : TakeErrors()) ADD_FAILURE() << "test bed error: " << error;
    bed.reset();
    bed = std::make_unique<sim::TestBed>(Options());
    watch = CoreWatch{};
    Bed().platform().SetSmiCommandPort(m.smiPort);
    // Nothing answers behind the port: an OUT changes no register.
    std::vector<uint8_t> functions;
    sim::ScopedIoHandler nothingBehindThePort([&](sim::IoTrapFrame& f) {
      if (f.out && f.port == 0xB2) functions.push_back(static_cast<uint8_t>(f.rax >> 8));
    });

    const EFI_STATUS status = RunLauncher(PackagedLauncher());
    SCOPED_TRACE("console:\n" + transcript);
    EXPECT_EQ(status, EFI_UNSUPPORTED);

    // The core was loaded, started, initialised and unloaded again.
    ExpectAbsent({"Driver not in buffer", "LoadDriverFromBuffer fail!", "LoadImage() Failed!",
                  "StartImage() Failed!", "UnloadImage() Failed!"});
    EXPECT_EQ(watch.lookups, std::vector<std::u16string>{u"DriverInit"});
    EXPECT_EQ(watch.initCalls, 1);
    EXPECT_EQ(watch.initStatus, EFI_UNSUPPORTED) << "no SMI interface to find";
    EXPECT_EQ(functions, std::vector<uint8_t>(m.firmwareQuestions, 0x10));
    EXPECT_EQ(Bed().images().LoadedCount(), 0u) << "launcher and core are unloaded";
    EXPECT_EQ(Bed().memory().Stats().livePoolBlocks, poolBefore) << "every buffer is freed";
    EXPECT_EQ(Bed().memory().Stats().livePages, pagesBefore) << "every page is freed";

    // The initialisation's own messages come first: the launcher calls it
    // before it draws anything.
    std::vector<std::string> screen;
    if (!m.initialisation.empty()) screen.push_back(m.initialisation);
    ExpectAbsent({"Error: RSDP not found!", "Error: RSDT not found!", "Error: FADT not found!",
                  "Error: Update failed!"});
    if (m.initialisation.empty()) ExpectAbsent({"Error: SMI Cmd not found!"});

    const std::string indent(27, ' ');
    if (kSettingsParsed) {
      screen.push_back("Do not remove the AC power or turn off the system");
      screen.push_back("while the BIOS is being updated!");
    } else {
      screen.push_back("Please do not remove the AC power!");
    }
    for (const std::string& t :
         {std::string("TarvexK4N BIOS Flash Utility\n"), std::string("Version 1.00.22.00\n\n"),
          indent + "Loading New BIOS Image File: Done\n\n"})
      screen.push_back(t);
    if (kStop == Stop::kNewPlatformInfo) {
      screen.push_back("\n\nError: Update BIOS Failed!\n");
      ExpectAbsent({"Current BIOS Model Name", "Warning: No AC Connected"});
    } else {
      screen.push_back(indent + "Current BIOS Model Name: \n" + indent +
                       "New     BIOS Model Name: K4N-QEMU-Q35\n" + indent +
                       "Current System BIOS Version: \n" + indent +
                       "New     BIOS  Image Version: TK4N0103\n\n\n");
      if (kStop == Stop::kPowerCheck) {
        screen.push_back(
            "#                           Warning: No AC Connected                           #");
      } else {
        ExpectAbsent({"Warning: No AC Connected"});
      }
      screen.push_back("\n\nError: Update BIOS Failed!\n");
    }
    ExpectInOrder(screen);
    ExpectAbsent({"Loading EC Image File", "Update Progress"});
    const std::string last = "\n\nError: Update BIOS Failed!\n";
    EXPECT_TRUE(transcript.size() >= last.size() &&
                transcript.compare(transcript.size() - last.size(), last.size(), last) == 0)
        << "the general failure is the last text";
  }
}

TEST_F(PackagedRun, UnpackagedLauncherHasNoDriver) {
  const EFI_STATUS status = RunLauncher(ReadFile(kLauncherPath));
  SCOPED_TRACE("console:\n" + transcript);
  // UnloadImage of the core that was never loaded fails too, and its status
  // becomes the exit status.
  EXPECT_EQ(transcript,
            "Driver not in buffer\nError: Update BIOS Failed!\n"
            "UnloadImage() Failed! Invalid Parameter\n");
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(watch.lookups.empty());
  EXPECT_EQ(watch.initCalls, 0);
  EXPECT_EQ(Bed().images().LoadedCount(), 0u);
  EXPECT_EQ(Bed().memory().Stats().livePoolBlocks, poolBefore);
}

}  // namespace
