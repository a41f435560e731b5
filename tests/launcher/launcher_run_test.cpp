// The whole launcher on the test bed: FlashLauncherMain with its container
// filled from the real built FlashCore.efi (as a packager would), so that the
// test bed's LoadImage and StartImage load and run the real core. The
// located protocol is wrapped to see the calls of the named entry lookup and
// the BIOS copy; everything else is the core's own behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/format.h"
#include "console/efi_globals.h"
#include "flash_core_protocol.h"
#include "launcher/driver_container.h"
#include "launcher/driver_loader.h"
#include "launcher/launcher_main.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/handle_db.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/memory.h"
#include "sim/vfw/vfw_platform.h"
#include "tests/support/test_bytes.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/volume_builder.h"

namespace {

using testbytes::Bytes;
using testbytes::Get32;
using testbytes::Put32;
using testbytes::ReadFile;
using testvolume::FfsFile;
using testvolume::kBlankName;
using testvolume::VolumeBuilder;

std::optional<size_t> Find(const Bytes& hay, const std::string& needle) {
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  if (it == hay.end()) return std::nullopt;
  return static_cast<size_t>(it - hay.begin());
}

// Writes data into the container with the given tag inside a core image.
void FillContainer(Bytes& core, const std::string& tag, const Bytes& data) {
  const std::optional<size_t> at = Find(core, tag);
  ASSERT_TRUE(at.has_value()) << tag;
  ASSERT_LE(data.size(), Get32(core, *at + 16)) << tag << " is too small";
  std::copy(data.begin(), data.end(), core.begin() + *at + 24);
  Put32(core, *at + 20, static_cast<uint32_t>(data.size()));
}

// A firmware volume holding one 40h-byte file named with the blank-volume
// GUID, then a byte pattern to its end.
Bytes BlankVolume(uint32_t length) {
  Bytes v = VolumeBuilder(length).File(FfsFile(kBlankName)).Build();
  for (size_t i = 96; i < length; ++i) v[i] = static_cast<uint8_t>(i * 11 + 5);
  return v;
}

std::u16string StatusText(EFI_STATUS status) {
  CHAR16 text[64];
  FormatW(text, 64, WSTR("%r"), status);
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// --- Recording around the real core -------------------------------------

EFI_LOCATE_PROTOCOL g_RealLocateProtocol = nullptr;
EFI_IMAGE_LOAD g_RealLoadImage = nullptr;
FLASH_CORE_PROTOCOL g_RealCore{};
FLASH_CORE_PROTOCOL g_Proxy{};
VOID* g_LocatedInterface = nullptr;
EFI_HANDLE g_LoadedHandle = nullptr;
uint64_t g_LoadedBase = 0, g_LoadedSize = 0;  // memory of the loaded image
std::vector<std::u16string> g_NamesLookedUp;
FLASH_NAMED_DRIVER_INIT g_RealDriverInit = nullptr;
int g_DriverInitCalls = 0;
EFI_STATUS g_DriverInitStatus = EFI_NOT_STARTED;
Bytes g_BiosCopy;
bool g_BiosCopied = false;

EFI_STATUS EFIAPI ProxyDriverInit(VOID) {
  ++g_DriverInitCalls;
  g_DriverInitStatus = g_RealDriverInit();
  return g_DriverInitStatus;
}

VOID* EFIAPI ProxyGetNamedEntry(CHAR16* Name) {
  g_NamesLookedUp.emplace_back(Name ? reinterpret_cast<const char16_t*>(Name) : u"(null)");
  VOID* function = g_RealCore.GetNamedEntry(Name);
  if (function != nullptr && g_NamesLookedUp.back() == u"DriverInit") {
    g_RealDriverInit = reinterpret_cast<FLASH_NAMED_DRIVER_INIT>(function);
    return reinterpret_cast<VOID*>(ProxyDriverInit);
  }
  return function;
}

BOOLEAN EFIAPI ProxyCopyBiosImage(VOID** Buffer, UINTN* Size) {
  const BOOLEAN ok = g_RealCore.CopyBiosImage(Buffer, Size);
  g_BiosCopied = ok != FALSE;
  if (ok) {
    const UINT8* bytes = static_cast<const UINT8*>(*Buffer);
    g_BiosCopy.assign(bytes, bytes + *Size);
  }
  return ok;
}

EFI_STATUS EFIAPI HookLocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  const EFI_STATUS status = g_RealLocateProtocol(Protocol, Registration, Interface);
  EFI_GUID core = FLASH_CORE_PROTOCOL_GUID;
  if (!EFI_ERROR(status) && Interface != nullptr && std::memcmp(Protocol, &core, 16) == 0) {
    g_LocatedInterface = *Interface;
    g_RealCore = *static_cast<FLASH_CORE_PROTOCOL*>(*Interface);
    g_Proxy = g_RealCore;
    g_Proxy.GetNamedEntry = ProxyGetNamedEntry;
    g_Proxy.CopyBiosImage = ProxyCopyBiosImage;
    *Interface = &g_Proxy;
  }
  return status;
}

EFI_STATUS EFIAPI HookLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH* Path,
                                VOID* Source, UINTN Size, EFI_HANDLE* Handle) {
  const EFI_STATUS status = g_RealLoadImage(BootPolicy, Parent, Path, Source, Size, Handle);
  if (!EFI_ERROR(status) && Handle != nullptr) {
    g_LoadedHandle = *Handle;
    const EFI_LOADED_IMAGE_PROTOCOL* loaded =
        sim::TestBed::Current()->images().LoadedImage(*Handle);
    g_LoadedBase = loaded ? reinterpret_cast<uint64_t>(loaded->ImageBase) : 0;
    g_LoadedSize = loaded ? loaded->ImageSize : 0;
  }
  return status;
}

class LauncherRunTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    g_sFlashCoreContainer.AreaSize = kFlashCoreAreaSize;
    g_sFlashCoreContainer.DataSize = 0;
    m_hFlashCoreImage = nullptr;
    m_pFlashCore = nullptr;
    m_pbySavedArea = nullptr;
    m_bAreaSaved = FALSE;
    g_LocatedInterface = nullptr;
    g_LoadedHandle = nullptr;
    g_LoadedBase = g_LoadedSize = 0;
    g_NamesLookedUp.clear();
    g_RealDriverInit = nullptr;
    g_DriverInitCalls = 0;
    g_DriverInitStatus = EFI_NOT_STARTED;
    g_BiosCopy.clear();
    g_BiosCopied = false;
    EFI_BOOT_SERVICES* bs = Bed().BootServices();
    g_RealLocateProtocol = bs->LocateProtocol;
    g_RealLoadImage = bs->LoadImage;
    bs->LocateProtocol = HookLocateProtocol;
    bs->LoadImage = HookLoadImage;
    core_ = ReadFile(FLASH_BUILD_DIR "/FlashCore.efi");
    // A board whose firmware answers the core's initialisation.
    platform_.Install(Bed());
  }

  void TearDown() override {
    g_sFlashCoreContainer.DataSize = 0;
    TestBedTest::TearDown();
  }

  void Fill(const Bytes& data) {
    ASSERT_LE(data.size(), kFlashCoreAreaSize);
    std::memcpy(g_sFlashCoreContainer.Data, data.data(), data.size());
    g_sFlashCoreContainer.DataSize = static_cast<UINT32>(data.size());
  }

  EFI_STATUS RunLauncher() {
    poolBefore_ = Bed().memory().LivePoolBlocks();
    pagesBefore_ = Bed().memory().LivePages();
    imagesBefore_ = Bed().images().LoadedCount();
    return FlashLauncherMain(Bed().HostImageHandle(), Bed().SystemTable());
  }

  // The built FlashLauncher.efi, packaged with `core` unless it is NULL, run
  // as a UEFI application by the test bed: the freestanding build of the
  // same code.
  EFI_STATUS RunBuiltLauncher(const Bytes* core) {
    Bytes launcher = ReadFile(FLASH_BUILD_DIR "/FlashLauncher.efi");
    EXPECT_FALSE(launcher.empty()) << FLASH_BUILD_DIR "/FlashLauncher.efi is missing";
    if (launcher.empty()) return EFI_NOT_FOUND;
    if (core != nullptr) FillContainer(launcher, "$_PEMBRO_DRV_IMG", *core);
    poolBefore_ = Bed().memory().LivePoolBlocks();
    pagesBefore_ = Bed().memory().LivePages();
    imagesBefore_ = Bed().images().LoadedCount();
    EFI_HANDLE image = nullptr;
    const EFI_STATUS loaded = gBS->LoadImage(FALSE, Bed().HostImageHandle(), nullptr,
                                             launcher.data(), launcher.size(), &image);
    EXPECT_EQ(loaded, EFI_SUCCESS) << Bed().images().LastLoadError();
    if (EFI_ERROR(loaded)) return loaded;
    g_LoadedHandle = nullptr;  // from here on: the core, loaded by the launcher
    return gBS->StartImage(image, nullptr, nullptr);
  }

  std::u16string Transcript() { return Bed().conOut().Transcript(); }
  std::string Text() { return Bed().conOut().TranscriptText(); }

  // The texts appear in this order.
  void ExpectInOrder(const std::vector<std::u16string>& texts) {
    const std::u16string all = Transcript();
    size_t at = 0;
    for (const std::u16string& t : texts) {
      const size_t found = all.find(t, at);
      ASSERT_NE(found, std::u16string::npos)
          << "missing, or out of order: " << std::string(t.begin(), t.end()) << "\n"
          << Text();
      at = found + t.size();
    }
  }

  // The core was loaded, started, bound and initialised, then unloaded
  // with everything it and the launcher allocated.
  void ExpectCoreRanAndWasUnloaded() {
    ASSERT_NE(g_LoadedHandle, nullptr) << "LoadImage did not succeed";
    ASSERT_NE(g_LocatedInterface, nullptr) << "the core's protocol was not located";
    const uint64_t table = reinterpret_cast<uint64_t>(g_LocatedInterface);
    EXPECT_TRUE(table >= g_LoadedBase && table < g_LoadedBase + g_LoadedSize)
        << "the located protocol is not the loaded core's table";
    EXPECT_EQ(std::count(g_NamesLookedUp.begin(), g_NamesLookedUp.end(), u"DriverInit"), 1);
    EXPECT_EQ(g_DriverInitCalls, 1) << "DriverInit was not called through slot 34";
    EXPECT_EQ(g_DriverInitStatus, EFI_SUCCESS) << "the board's firmware answers";
    EXPECT_EQ(Text().find("UnloadImage() Failed!"), std::string::npos);
    EXPECT_EQ(Bed().images().LoadedCount(), imagesBefore_) << "the core is still loaded";
    VOID* iface = nullptr;
    EFI_GUID core = FLASH_CORE_PROTOCOL_GUID;
    EXPECT_EQ(g_RealLocateProtocol(&core, nullptr, &iface), EFI_NOT_FOUND)
        << "the protocol outlived the core";
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    EXPECT_EQ(Bed().memory().LivePages(), pagesBefore_) << "pages left allocated";
    EXPECT_EQ(m_hFlashCoreImage, nullptr);
    EXPECT_EQ(m_pbySavedArea, nullptr);
  }

  Bytes core_;
  sim::vfw::VirtualPlatform platform_;
  size_t poolBefore_ = 0, pagesBefore_ = 0, imagesBefore_ = 0;
};

TEST_F(LauncherRunTest, EmptyContainerEndsWithTheUnloadFailureStatus) {
  const EFI_STATUS status = RunLauncher();
  // UnloadImage is called with the NULL handle of the core that was never
  // loaded; its failure becomes the exit status.
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Transcript(),
            u"Driver not in buffer\r\nError: Update BIOS Failed!\r\n"
            u"UnloadImage() Failed! " +
                StatusText(EFI_INVALID_PARAMETER) + u"\r\n");
  EXPECT_EQ(g_LoadedHandle, nullptr);
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_);
}

TEST_F(LauncherRunTest, DataThatIsNoImageIsALoadImageFailure) {
  Fill(Bytes(0x2000, 0x4D));
  const EFI_STATUS status = RunLauncher();
  EXPECT_EQ(status, EFI_INVALID_PARAMETER) << "the UnloadImage of no image decides";
  const std::string text = Text();
  EXPECT_NE(text.find("LoadImage() Failed! "), std::string::npos) << text;
  ExpectInOrder({u"LoadImage() Failed! ", u"Error: Update BIOS Failed!\r\n",
                 u"UnloadImage() Failed! " + StatusText(EFI_INVALID_PARAMETER)});
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_);
}

TEST_F(LauncherRunTest, UnpackagedCoreStopsAtTheEmptySettingsContainer) {
  ASSERT_FALSE(core_.empty()) << FLASH_BUILD_DIR "/FlashCore.efi is missing";
  Fill(core_);
  const EFI_STATUS status = RunLauncher();
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  // The core's own message first, then the launcher's.
  ExpectInOrder({u"Error: Settings buffer is empty!", u"Error: Load settings failed!\r\n",
                 u"Error: Update BIOS Failed!\r\n"});
  EXPECT_EQ(Text().find("Loading New BIOS Image File"), std::string::npos);
  ExpectCoreRanAndWasUnloaded();
}

TEST_F(LauncherRunTest, CoreWithSettingsShowsBannerAndHeaderThenNeedsABiosImage) {
  ASSERT_FALSE(core_.empty()) << FLASH_BUILD_DIR "/FlashCore.efi is missing";
  const std::string ini = "[FlashComplete]\r\nPause=0\r\n";
  FillContainer(core_, "$_PEMBRO_INI_IMG", Bytes(ini.begin(), ini.end()));
  Fill(core_);
  const EFI_STATUS status = RunLauncher();
  EXPECT_EQ(status, EFI_UNSUPPORTED);

  sim::ConsoleOut& screen = Bed().conOut();
  // The banner: a red bar on row 0 and the default warning on row 1.
  EXPECT_EQ(screen.AttrAt(0, 0), 0x4F);
  EXPECT_NE(screen.RowText(1).find("Please do not remove the AC power!"), std::string::npos)
      << screen.ScreenText();
  // The header from slot 16, centred.
  EXPECT_EQ(screen.RowText(8), std::string(25, ' ') + "TarvexK4N BIOS Flash Utility");
  EXPECT_EQ(screen.RowText(9), std::string(50, ' ') + "Version 1.00.22.00");
  // The core carries no BIOS image: the loading line without "Done".
  EXPECT_EQ(screen.RowText(11), std::string(27, ' ') + "Loading New BIOS Image File:");
  ExpectInOrder({u"Loading New BIOS Image File: \r\n\r\n", u"Error: Update BIOS Failed!\r\n"});
  EXPECT_FALSE(g_BiosCopied);
  ExpectCoreRanAndWasUnloaded();
}

// The core packaged with settings and a BIOS image whose volume at 0x8000
// holds the blank-volume file.
class PackagedCoreTest : public LauncherRunTest {
 protected:
  void SetUp() override {
    LauncherRunTest::SetUp();
    ASSERT_FALSE(core_.empty()) << FLASH_BUILD_DIR "/FlashCore.efi is missing";
    const std::string ini = "[FlashComplete]\r\nPause=0\r\n";
    FillContainer(core_, "$_PEMBRO_INI_IMG", Bytes(ini.begin(), ini.end()));
    bios_.assign(0x10000, 0x3C);
    const Bytes volume = BlankVolume(0x4000);
    std::copy(volume.begin(), volume.end(), bios_.begin() + 0x8000);
    FillContainer(core_, "$_PEMBRO_BIOSIMG", bios_);
  }

  void ExpectRunReachedTheImageChecks(EFI_STATUS status) {
    ASSERT_TRUE(g_BiosCopied) << Text();
    EXPECT_EQ(g_BiosCopy, bios_) << "the core's BIOS image is not what was packaged";
    ExpectInOrder({u"Loading New BIOS Image File: Done\r\n\r\n"});
    // What follows depends on the image: this one has no identification
    // record, so the update cannot go on; the launcher reports the failure.
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    ExpectInOrder({u"Error: Update BIOS Failed!\r\n"});
    EXPECT_EQ(Text().find("Update Progress: Completed"), std::string::npos);
    ExpectCoreRanAndWasUnloaded();
  }

  Bytes bios_;
};

TEST_F(PackagedCoreTest, BlankedVolumeIsBackInTheCoreBeforeItCopiesTheBiosImage) {
  Fill(core_);
  ExpectRunReachedTheImageChecks(RunLauncher());
}

TEST_F(PackagedCoreTest, BuiltImageBlanksAndRestoresTheVolumeToo) {
  ExpectRunReachedTheImageChecks(RunBuiltLauncher(&core_));
}

TEST_F(LauncherRunTest, BuiltImageWithAnEmptyContainer) {
  EXPECT_EQ(RunBuiltLauncher(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Transcript(),
            u"Driver not in buffer\r\nError: Update BIOS Failed!\r\n"
            u"UnloadImage() Failed! " +
                StatusText(EFI_INVALID_PARAMETER) + u"\r\n");
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_);
}

TEST_F(LauncherRunTest, BuiltImageWithTheUnpackagedCore) {
  ASSERT_FALSE(core_.empty()) << FLASH_BUILD_DIR "/FlashCore.efi is missing";
  EXPECT_EQ(RunBuiltLauncher(&core_), EFI_UNSUPPORTED);
  ExpectInOrder({u"Error: Settings buffer is empty!", u"Error: Load settings failed!\r\n",
                 u"Error: Update BIOS Failed!\r\n"});
  ExpectCoreRanAndWasUnloaded();
}

}  // namespace
