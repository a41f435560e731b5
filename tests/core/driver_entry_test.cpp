// The driver's entry point, Unload and component name, with the host
// sources and with the built FlashCore.efi loaded by the test bed.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "console/log.h"
#include "core/component_name.h"
#include "core/core_services.h"
#include "core/driver_entry.h"
#include "core/driver_unload.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "flash_core_protocol.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/handle_db.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/test_bytes.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Str;

EFI_GUID CoreGuid() {
  return FLASH_CORE_PROTOCOL_GUID;
}
EFI_GUID ComponentNameGuid() {
  return EFI_COMPONENT_NAME_PROTOCOL_GUID;
}
EFI_GUID LoadedImageGuid() {
  return EFI_LOADED_IMAGE_PROTOCOL_GUID;
}

using testbytes::ReadFile;

class DriverEntryTest : public TestBedTest {
 protected:
  void TearDown() override {
    FlashCoreUnload(Bed().HostImageHandle());
    if (second_ != nullptr) {
      FlashCoreUnload(second_);
      EFI_GUID guid = LoadedImageGuid();
      gBS->UninstallProtocolInterface(second_, &guid, &secondLoaded_);
    }
    TestBedTest::TearDown();
  }

  EFI_HANDLE Host() { return Bed().HostImageHandle(); }

  // A second image handle of host code with its own loaded-image protocol.
  EFI_HANDLE SecondImage() {
    if (second_ == nullptr) {
      secondLoaded_ = {};
      secondLoaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
      secondLoaded_.SystemTable = Bed().SystemTable();
      EFI_GUID guid = LoadedImageGuid();
      EXPECT_EQ(
          gBS->InstallProtocolInterface(&second_, &guid, EFI_NATIVE_INTERFACE, &secondLoaded_),
          EFI_SUCCESS);
    }
    return second_;
  }

  EFI_LOADED_IMAGE_PROTOCOL* LoadedImageOf(EFI_HANDLE handle) {
    EFI_GUID guid = LoadedImageGuid();
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Bed().handles().Find(handle, guid));
  }
  VOID* Installed(EFI_HANDLE handle, EFI_GUID guid) { return Bed().handles().Find(handle, guid); }

  // Every handle carrying the core protocol.
  std::vector<EFI_HANDLE> CoreHandles() {
    std::vector<EFI_HANDLE> found;
    EFI_GUID guid = CoreGuid();
    for (EFI_HANDLE h : Bed().handles().Handles()) {
      if (Bed().handles().Find(h, guid) != nullptr) found.push_back(h);
    }
    return found;
  }

  FLASH_CORE_PROTOCOL* Locate() {
    EFI_GUID guid = CoreGuid();
    VOID* p = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&guid, nullptr, &p))) return nullptr;
    return static_cast<FLASH_CORE_PROTOCOL*>(p);
  }

  EFI_HANDLE second_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL secondLoaded_{};
};

TEST_F(DriverEntryTest, EntryPublishesTheProtocolsAndNothingElse) {
  const size_t poolBefore = Bed().memory().LivePoolBlocks();
  const size_t pagesBefore = Bed().memory().LivePages();
  ASSERT_EQ(FlashCoreEntry(Host(), Bed().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gST, Bed().SystemTable());
  EXPECT_EQ(gBS, Bed().BootServices());
  EXPECT_EQ(gRT, Bed().RuntimeServices());
  EXPECT_EQ(Installed(Host(), CoreGuid()), &g_sFlashCoreProtocol);
  EXPECT_EQ(Installed(Host(), ComponentNameGuid()), &g_sComponentName);
  EXPECT_EQ(Locate(), &g_sFlashCoreProtocol);
  ASSERT_NE(LoadedImageOf(Host()), nullptr);
  EXPECT_EQ(LoadedImageOf(Host())->Unload, FlashCoreUnload);
  // Nothing allocated, nothing shown.
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore);
  EXPECT_EQ(Bed().memory().LivePages(), pagesBefore);
  EXPECT_TRUE(Bed().conOut().Transcript().empty());
}

TEST_F(DriverEntryTest, SecondCopyInstallsNoSecondInstance) {
  ASSERT_EQ(FlashCoreEntry(Host(), Bed().SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(FlashCoreEntry(SecondImage(), Bed().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(CoreHandles(), std::vector<EFI_HANDLE>{Host()});
  EXPECT_EQ(Locate(), &g_sFlashCoreProtocol);
  // The second copy still names itself and can be unloaded.
  EXPECT_EQ(Installed(SecondImage(), ComponentNameGuid()), &g_sComponentName);
  EXPECT_EQ(LoadedImageOf(SecondImage())->Unload, FlashCoreUnload);
  // Unloading the second copy leaves the first one's protocol in place.
  EXPECT_EQ(LoadedImageOf(SecondImage())->Unload(SecondImage()), EFI_SUCCESS);
  EXPECT_EQ(Installed(SecondImage(), ComponentNameGuid()), nullptr);
  EXPECT_EQ(Locate(), &g_sFlashCoreProtocol);
}

TEST_F(DriverEntryTest, UnloadRemovesBothProtocolsAndStartsAfresh) {
  ASSERT_EQ(FlashCoreEntry(Host(), Bed().SystemTable()), EFI_SUCCESS);
  SetEnableDbgLog(4);
  SetExitCode(7);
  ASSERT_TRUE(m_bDebugLogEnabled);

  EXPECT_EQ(LoadedImageOf(Host())->Unload(Host()), EFI_SUCCESS);
  EXPECT_EQ(Installed(Host(), CoreGuid()), nullptr);
  EXPECT_EQ(Installed(Host(), ComponentNameGuid()), nullptr);
  EXPECT_EQ(Locate(), nullptr);
  // The next load starts from the state of a fresh driver.
  EXPECT_FALSE(m_bDebugLogEnabled);
  EXPECT_EQ(m_pDebugLogBuffer, nullptr);
  EXPECT_EQ(GetExitStatus(), EFI_SUCCESS);
  ASSERT_EQ(FlashCoreEntry(Host(), Bed().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Locate(), &g_sFlashCoreProtocol);
}

// An entry point that fails leaves no core protocol behind: the loader
// unloads a driver whose entry failed.
TEST_F(DriverEntryTest, FailedEntryLeavesNoProtocolBehind) {
  // A handle without a loaded-image protocol.
  EFI_HANDLE bare = nullptr;
  EFI_GUID dummy = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  UINT8 marker = 0;
  ASSERT_EQ(gBS->InstallProtocolInterface(&bare, &dummy, EFI_NATIVE_INTERFACE, &marker),
            EFI_SUCCESS);

  EXPECT_TRUE(EFI_ERROR(FlashCoreEntry(bare, Bed().SystemTable())));
  EXPECT_TRUE(CoreHandles().empty());
  EXPECT_EQ(Installed(bare, ComponentNameGuid()), nullptr);

  // With an instance already present, the failed copy does not remove it.
  ASSERT_EQ(FlashCoreEntry(Host(), Bed().SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(FlashCoreEntry(bare, Bed().SystemTable())));
  EXPECT_EQ(CoreHandles(), std::vector<EFI_HANDLE>{Host()});
  gBS->UninstallProtocolInterface(bare, &dummy, &marker);
  InitEfiGlobals(Host(), Bed().SystemTable());
}

TEST_F(DriverEntryTest, ComponentNameReportsTheDriverVersion) {
  ASSERT_EQ(FlashCoreEntry(Host(), Bed().SystemTable()), EFI_SUCCESS);
  auto* name = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(Installed(Host(), ComponentNameGuid()));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name->SupportedLanguages)), "eng");

  struct Case {
    const char* language;  // nullptr: NULL
    bool nullOut;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"eng", false, EFI_SUCCESS},          {"fra", false, EFI_UNSUPPORTED},
      {"en", false, EFI_UNSUPPORTED},       {"engl", false, EFI_UNSUPPORTED},
      {"ENG", false, EFI_UNSUPPORTED},      {"en-US", false, EFI_UNSUPPORTED},
      {"", false, EFI_UNSUPPORTED},         {nullptr, false, EFI_INVALID_PARAMETER},
      {"eng", true, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language != nullptr ? c.language : "(null)");
    std::string language = c.language != nullptr ? c.language : "";
    CHAR8* arg = c.language != nullptr ? reinterpret_cast<CHAR8*>(language.data()) : nullptr;
    CHAR16 untouched[] = {'x', 0};
    CHAR16* driverName = untouched;
    EXPECT_EQ(name->GetDriverName(name, arg, c.nullOut ? nullptr : &driverName), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(Str(driverName), u"1.00.14.02");
    } else {
      EXPECT_EQ(driverName, untouched);
    }
  }

  CHAR16* controllerName = nullptr;
  CHAR8 eng[] = "eng";
  EXPECT_EQ(name->GetControllerName(name, Host(), nullptr, eng, &controllerName), EFI_UNSUPPORTED);
  EXPECT_EQ(controllerName, nullptr);
}

// The built driver, loaded twice by the test bed's loader: one protocol
// instance, each copy with its component name, and both unload cleanly.
TEST_F(DriverEntryTest, BuiltDriverLoadedTwiceKeepsOneInstance) {
  std::vector<uint8_t> file = ReadFile(FLASH_BUILD_DIR "/FlashCore.efi");
  ASSERT_FALSE(file.empty());
  EFI_HANDLE first = nullptr;
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(gBS->LoadImage(FALSE, Host(), nullptr, file.data(), file.size(), &first), EFI_SUCCESS)
      << Bed().images().LastLoadError();
  ASSERT_EQ(gBS->StartImage(first, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gBS->LoadImage(FALSE, Host(), nullptr, file.data(), file.size(), &second), EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(second, nullptr, nullptr), EFI_SUCCESS);

  EXPECT_EQ(CoreHandles(), std::vector<EFI_HANDLE>{first});
  FLASH_CORE_PROTOCOL* core = Locate();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core, Installed(first, CoreGuid()));
  EXPECT_NE(Installed(first, ComponentNameGuid()), nullptr);
  EXPECT_NE(Installed(second, ComponentNameGuid()), nullptr);
  EXPECT_NE(Installed(first, ComponentNameGuid()), Installed(second, ComponentNameGuid()));

  // The image's own code answers through the table and the component name.
  core->SetExitCode(5);
  EXPECT_EQ(core->GetExitStatus(), EFIERR(5));
  core->SetExitCode(0);
  EXPECT_EQ(core->GetExitStatus(), EFI_SUCCESS);
  CHAR16 lower[] = {'d', 'r', 'i', 'v', 'e', 'r', 'i', 'n', 'i', 't', 0};
  CHAR16 exact[] = {'D', 'r', 'i', 'v', 'e', 'r', 'I', 'n', 'i', 't', 0};
  EXPECT_NE(core->GetNamedEntry(exact), nullptr);
  EXPECT_EQ(core->GetNamedEntry(lower), core->GetNamedEntry(exact));
  auto* name = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(Installed(first, ComponentNameGuid()));
  CHAR8 eng[] = "eng";
  CHAR16* driverName = nullptr;
  ASSERT_EQ(name->GetDriverName(name, eng, &driverName), EFI_SUCCESS);
  EXPECT_EQ(Str(driverName), u"1.00.14.02");
  // The unpackaged image carries an empty settings container.
  VOID* buffer = nullptr;
  UINTN size = 0;
  EXPECT_FALSE(core->CopySettingsImage(&buffer, &size));
  EXPECT_NE(Bed().conOut().Transcript().find(u"Error: Settings buffer is empty!\r\n"),
            std::u16string::npos);

  EXPECT_EQ(gBS->UnloadImage(second), EFI_SUCCESS);
  EXPECT_EQ(Locate(), core);
  EXPECT_EQ(gBS->UnloadImage(first), EFI_SUCCESS);
  EXPECT_EQ(Locate(), nullptr);
  EXPECT_TRUE(CoreHandles().empty());
  EXPECT_EQ(Bed().images().LoadedCount(), 0u);
}

}  // namespace
