// The initialisation on the test bed with the virtual firmware: the image
// buffers, the identification sequence of "DriverInit" and its failures,
// the preparation of the interface for an update, the secure image and
// platform checks, the read of the current ROM and the release of the
// buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/containers.h"
#include "core/core_services.h"
#include "core/driver_unload.h"
#include "core/named_entries.h"
#include "flash/initialize.h"
#include "settings/ini_settings.h"
#include "settings/platform_policy.h"
#include "settings/settings_loader.h"
#include "sim/uefi/platform_tables.h"
#include "smi/block_plan.h"
#include "smi/completion.h"
#include "tests/support/smi_test_fixture.h"
#include "tests/support/test_bytes.h"

namespace {

using sim::vfw::PlatformConfig;
using smitest::BedBuffer;
using smitest::SmiTest;

constexpr uint64_t k4GiB = uint64_t{1} << 32;

const std::string kNotSupported =
    "\r\nError: Update failed!\r\nCurrent system cannot support this version of flash utility.\r\n";
const std::string kStolen = "The system is in stolen mode. BIOS update is aborted!\r\n";
const std::string kTimer =
    "The timer is not enough to program image!\nClient must rendezvous server then update image "
    "later.\r\n";
const std::string kAt40 =
    "The system is currently under Intel Anti-Theft Technology 4.0 protection.\r\nPlease "
    "un-enroll the client (Intel AT Service, Computrace LoJack, or PC Theft \nDefense Service) "
    "before perform BIOS update.\r\n";
const std::string kSecureBootMessage =
    "Flash process will be terminated!\r\n\r\nCurrent platform supports secure boot "
    "feature,\r\nit must provide NV storage location by OLMIC interface.\r\nPlease contact OEM "
    "BIOS engineer to add the feature.\r\n\r\nWithout this OLMIC interface,\r\nthe authenticate "
    "variables will be modified or cleared by flash process.\r\n\r\nIf you understand the risk "
    "and still want to flash.\r\nYou can use following command or platform.ini settings to "
    "ignore this error.\r\nCommand:\r\n        -skipsbp\r\nplatform.ini:\r\n        "
    "[EngineeringErrorDisable]\r\n        SkipSecureBootProtectionCheck=1\r\n\r\n";
const std::string kSecureRefusal = "Not allow to flash secure BIOS on current platform.\r\n";

// "$QZN" and GUID {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8}, and the driver
// marker, assembled here so that this file does not hold them whole either.
std::vector<uint8_t> SecureMarker() {
  std::vector<uint8_t> m = {'#',  'Q',  'Z',  'N',  0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                            0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};
  m[0] = '$';
  return m;
}
std::vector<uint8_t> DriverMarker() {
  std::vector<uint8_t> m = {'Q', '*', 'E', 'F', 'I', '*', 'D', 'R', 'V', '_'};
  m[1] = m[5] = '#';
  return m;
}

void Put(std::vector<uint8_t>& image, size_t at, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + at);
}
void Put(std::vector<uint8_t>& image, size_t at, const std::string& text) {
  std::copy(text.begin(), text.end(), image.begin() + at);
}

std::u16string Wide(const CHAR16* text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// A buffer of `size` bytes at `p` lies below 4 GiB in pages of its own.
void ExpectPagesBelow4GiB(sim::TestBed& bed, const void* p, uint64_t size, const char* what) {
  ASSERT_NE(p, nullptr) << what;
  const uint64_t address = reinterpret_cast<uint64_t>(p);
  EXPECT_LE(address + size, k4GiB) << what << " does not lie below 4 GiB";
  EXPECT_FALSE(bed.memory().PoolType(p).has_value()) << what << " is pool, not pages";
  EXPECT_EQ(bed.memory().PageType(address), EfiBootServicesData) << what;
  EXPECT_EQ(bed.memory().PageType(address + size - 1), EfiBootServicesData) << what;
  EXPECT_TRUE(bed.memory().IsAllocated(address, size)) << what;
}

using testbytes::AllZero;

// What the console shows of a printed text: Print writes a lone LF as
// CR LF.
std::string OnScreen(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

std::string Narrow(const CHAR8* text) {
  return std::string(reinterpret_cast<const char*>(text));
}

class InitializeTest : public SmiTest {
 public:
  // For the set-up steps of the case tables.
  using SmiTest::FailPages;
  using SmiTest::Platform;
  using TestBedTest::Bed;

  void LoadSettings(const std::string& text) {
    std::vector<CHAR8> copy(text.begin(), text.end());
    UINT32 size = static_cast<UINT32>(copy.size());
    LoadOption(copy.data(), &size);
  }

 protected:
  // A platform and a successful Initialize on it; the log from then on.
  sim::vfw::VirtualPlatform& Initialized(PlatformConfig config = {}) {
    sim::vfw::VirtualPlatform& p = UsePlatform(std::move(config));
    EXPECT_EQ(Initialize(), EFI_SUCCESS) << Console() << Log();
    p.ClearCalls();
    ClearLog();
    Bed().conOut().ClearTranscript();
    return p;
  }

  std::vector<uint8_t> Functions() {
    std::vector<uint8_t> out;
    for (const sim::vfw::CallRecord& c : Platform().Calls()) out.push_back(c.function);
    return out;
  }
};

// --- Initialize --------------------------------------------------------

TEST_F(InitializeTest, InitializeIdentifiesThePlatformAndOwnsBuffersBelow4GiB) {
  PlatformConfig config;
  config.identity.modelName = u"K4N-BOARD";
  config.identity.modelVersion = u"TK4N0102";
  config.identity.policy = 0x12;  // version check, no display of the name
  UsePlatform(config);

  ASSERT_EQ(Initialize(), EFI_SUCCESS) << Log();
  EXPECT_EQ(Console(), "") << "a successful initialisation prints nothing";
  EXPECT_EQ(Functions(), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x1C}));

  // The buffers, zero-filled pages below 4 GiB: the firmware gets their
  // bytes without a copy.
  ExpectPagesBelow4GiB(Bed(), m_pbyNewBiosImage, kNewBiosImageBufferSize, "m_pbyNewBiosImage");
  ExpectPagesBelow4GiB(Bed(), m_pbyEcImage, kEcImageBufferSize, "m_pbyEcImage");
  EXPECT_TRUE(AllZero(m_pbyNewBiosImage, kNewBiosImageBufferSize));
  EXPECT_TRUE(AllZero(m_pbyEcImage, kEcImageBufferSize));
  const size_t initialised = LiveAllocations();

  // Identity, policy and the switch fields the policy decides.
  EXPECT_EQ(Wide(m_sCurrentModel.Name), u"K4N-BOARD");
  EXPECT_EQ(Wide(m_sCurrentModel.Version), u"TK4N0102");
  EXPECT_EQ(m_sPlatformPolicy.Revision, 2u);
  EXPECT_EQ(m_sPlatformPolicy.ModelNameCheck, 0);
  EXPECT_EQ(m_sPlatformPolicy.ModelVersionCheck, 1);
  EXPECT_EQ(m_sPlatformPolicy.DisplayModelName, 0);
  EXPECT_EQ(m_sPlatformPolicy.DisplayModelVersion, 1);
  EXPECT_EQ(g_sFunctionalSwitch.CheckVersion, 1) << "[Bios_Version_Check] Flag=2 takes the policy";
  EXPECT_EQ(g_sFunctionalSwitch.CheckModelName, 0) << "[Platform_Check] Flag=3 takes the policy";
  EXPECT_EQ(g_sFunctionalSwitch.ShowModelName, 0);
  EXPECT_EQ(g_sFunctionalSwitch.ShowVersion, 1);

  // A second run repeats the sequence in the buffers it already has.
  UINT8* image = m_pbyNewBiosImage;
  UINT8* ec = m_pbyEcImage;
  Platform().ClearCalls();
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_EQ(m_pbyNewBiosImage, image);
  EXPECT_EQ(m_pbyEcImage, ec);
  EXPECT_EQ(Functions(), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x1C}));
  EXPECT_EQ(LiveAllocations(), initialised) << "no second pair of buffers";

  FreeResource();
  EXPECT_EQ(m_pbyNewBiosImage, nullptr);
  EXPECT_EQ(m_pbyEcImage, nullptr);
  // LiveAllocations counts pages: the two buffers' pages are back.
  const size_t bufferPages = (kNewBiosImageBufferSize + kEcImageBufferSize) / 4096;
  EXPECT_EQ(LiveAllocations(), initialised - bufferPages);
  FreeResource();  // twice is harmless
  EXPECT_EQ(LiveAllocations(), initialised - bufferPages);
  // And Initialize after FreeResource brings them back.
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  ExpectPagesBelow4GiB(Bed(), m_pbyNewBiosImage, kNewBiosImageBufferSize, "m_pbyNewBiosImage");
}

// The policy record from every identity bit, through 11h and Initialize.
TEST_F(InitializeTest, PlatformPolicyFollowsTheIdentityBits) {
  struct Case {
    uint8_t ah;
    uint32_t ecx;
    PLATFORM_POLICY policy;  // Revision, name, version, display name, display
                             // version, same version, comparison, checksum, ALP
  };
  const Case cases[] = {
      {0x00, 0, {2, 0, 0, 1, 1, 0, 1, 0, 0}},
      {0x01, 0, {2, 1, 0, 1, 1, 0, 1, 0, 0}},
      {0x02, 0, {2, 0, 1, 1, 1, 0, 1, 0, 0}},
      {0x04, 0, {2, 0, 0, 1, 1, 1, 1, 0, 0}},
      {0x08, 0, {2, 0, 0, 1, 1, 0, 1, 1, 0}},
      {0x10, 0, {2, 0, 0, 0, 1, 0, 1, 0, 0}},
      {0x20, 0, {2, 0, 0, 1, 0, 0, 1, 0, 0}},
      {0x40, 0, {2, 0, 0, 1, 1, 0, 0, 0, 0}},
      {0x80, 0, {2, 0, 0, 1, 1, 0, 1, 0, 0}},  // extended alone carries nothing
      {0x80, 1, {2, 0, 0, 1, 1, 0, 1, 0, 1}},
      {0x7F, 1, {2, 1, 1, 0, 0, 1, 0, 1, 0}},  // ALP only with the extended bit
      {0xFF, 1, {2, 1, 1, 0, 0, 1, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "AH 0x" << std::hex << int{c.ah} << " ECX " << c.ecx);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    PlatformConfig config;
    config.identity.policy = c.ah;
    config.identity.extension = c.ecx;
    UsePlatform(config);
    ASSERT_EQ(Initialize(), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(&m_sPlatformPolicy, &c.policy, sizeof(PLATFORM_POLICY)), 0)
        << "checks " << int{m_sPlatformPolicy.ModelNameCheck}
        << int{m_sPlatformPolicy.ModelVersionCheck} << " display "
        << int{m_sPlatformPolicy.DisplayModelName} << int{m_sPlatformPolicy.DisplayModelVersion}
        << " same " << int{m_sPlatformPolicy.SameVersionAllowed} << " comparison "
        << int{m_sPlatformPolicy.ComparisonEnabled} << " checksum "
        << int{m_sPlatformPolicy.FileChecksumVerify} << " alp "
        << int{m_sPlatformPolicy.AlpCommandAllowed};
    // The policy reaches the switch: the checksum verification is its own.
    EXPECT_EQ(g_sFunctionalSwitch.bVerifyChecksum, c.policy.FileChecksumVerify);
  }
}

// Every way Initialize fails, with its status, trace reason and console
// text; after a firmware failure both buffers are gone.
TEST_F(InitializeTest, InitializeFailures) {
  struct Case {
    const char* name;
    std::function<void(PlatformConfig&)> configure;
    std::function<void(InitializeTest&)> before;  // after the platform is installed
    EFI_STATUS status;
    std::string reason;
    std::string console;
    std::vector<uint8_t> calls;
  };
  const std::vector<Case> cases = {
      {"no SMI command port in the FADT",
       {},
       [](InitializeTest& t) { t.Bed().platform().SetSmiCommandPort(0); },
       EFI_UNSUPPORTED,
       "Initialize (FindSMICommadPort fail)",
       "Error: SMI Cmd not found!\r\n",
       {}},
      {"10h fails on every attempt",
       [](PlatformConfig& c) {
         c.faults = {{0x10, 0x01, 1, {}}};
       },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_10h fail)",
       "",
       std::vector<uint8_t>(6, 0x10)},
      {"the firmware denies the tool",
       [](PlatformConfig& c) { c.interface.permission = 0; },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_10h fail)",
       kNotSupported,
       {0x10}},
      {"interface 0x1503 is too old",
       [](PlatformConfig& c) {
         c.interface.majorVersion = 0x15;
         c.interface.minorVersion = 0x03;
       },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_10h fail)",
       "",
       {0x10}},
      {"11h fails",
       [](PlatformConfig& c) {
         c.faults = {{0x11, 0x01, 1, {}}};
       },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_11h fail)",
       "",
       {0x10, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
      {"12h fails",
       [](PlatformConfig& c) { c.unsupported = {0x12}; },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_12h fail)",
       "",
       {0x10, 0x11, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12}},
      {"1Ch fails: no message",
       [](PlatformConfig& c) { c.unsupported = {0x1C}; },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_1Ch fail)",
       "",
       {0x10, 0x11, 0x12, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C}},
      {"stolen mode",
       [](PlatformConfig& c) { c.identity.antiTheft = 0x81; },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_1Ch fail)",
       kStolen,
       {0x10, 0x11, 0x12, 0x1C}},
      {"anti-theft 4.0 protection",
       [](PlatformConfig& c) { c.identity.antiTheft = 0x83; },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_1Ch fail)",
       kAt40,
       {0x10, 0x11, 0x12, 0x1C}},
      {"timer too short",
       [](PlatformConfig& c) { c.identity.antiTheft = 0xC3; },
       {},
       EFI_UNSUPPORTED,
       "Initialize (FuncOlmic_1Ch fail)",
       kTimer,
       {0x10, 0x11, 0x12, 0x1C}},
      {"no pages for the new image",
       {},
       [](InitializeTest& t) { t.FailPages(0); },
       EFI_OUT_OF_RESOURCES,
       "Initialize (AllocatePool m_pbyNewBiosImage fail)",
       "",
       {}},
      {"no pages for the EC image",
       {},
       [](InitializeTest& t) { t.FailPages(1); },
       EFI_OUT_OF_RESOURCES,
       "Initialize (AllocatePool m_pbyEcImage fail)",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    PlatformConfig config;
    if (c.configure) c.configure(config);
    UsePlatform(config);
    Bed().conOut().ClearTranscript();
    const size_t before = LiveAllocations();
    if (c.before) c.before(*this);

    EXPECT_EQ(Initialize(), c.status);
    RestoreAllocations();
    EXPECT_TRUE(LogHas("<=== " + c.reason + "\n")) << Log();
    EXPECT_EQ(Console(), OnScreen(c.console));
    EXPECT_EQ(Functions(), c.calls);
    EXPECT_EQ(m_pbyNewBiosImage, nullptr);
    EXPECT_EQ(m_pbyEcImage, nullptr);
    // Apart from the maps that 12h keeps for the driver's life.
    ResetRomMapsState();
    EXPECT_EQ(LiveAllocations(), before) << "nothing stays allocated";
    EXPECT_FALSE(m_bDriverInitialized);
    Bed().platform().SetSmiCommandPort(sim::PlatformTables::kDefaultSmiCommandPort);
  }
}

// A refused initialisation leaves nothing to flash with: the interface is
// not prepared and the ROM is not read, whatever a front-end that goes on
// regardless asks for.
TEST_F(InitializeTest, NothingIsPreparedAfterARefusedInitialisation) {
  struct Case {
    const char* name;
    std::function<void(PlatformConfig&)> configure;
  };
  const Case cases[] = {
      {"stolen mode", [](PlatformConfig& c) { c.identity.antiTheft = 0x81; }},
      {"the firmware denies the tool", [](PlatformConfig& c) { c.interface.permission = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    PlatformConfig config;
    c.configure(config);
    UsePlatform(config);
    ASSERT_EQ(Initialize(), EFI_UNSUPPORTED);
    Platform().ClearCalls();

    EXPECT_FALSE(InitialSmi(TRUE));
    EXPECT_TRUE(LogHas("<=== InitialSmi (Initialize fail)\n")) << Log();
    BedBuffer rom(Platform().RomSize());
    UINT32 size = Platform().RomSize();
    EXPECT_EQ(GetOnboardBiosImage(rom.data(), &size), EFI_UNSUPPORTED);
    EXPECT_EQ(Platform().CallCount(0x12), 0u);
    EXPECT_EQ(Platform().CallCount(0x13), 0u);
    EXPECT_EQ(Platform().CallCount(0x14), 0u) << "the ROM was read";
    EXPECT_EQ(GetBlockCount(), 0u);
    EXPECT_FALSE(m_bSmiInitialized);
  }
}

// The named entry: Initialize, then the container tags written afresh.
TEST_F(InitializeTest, DriverInitEntryRefreshesTheContainerTags) {
  CHAR8 saved[kImageContainerTagSize];
  std::memcpy(saved, g_sBiosImageContainer.Tag, sizeof(saved));
  auto init = reinterpret_cast<FLASH_NAMED_DRIVER_INIT>(GetNamedEntry(WSTR("DriverInit")));
  ASSERT_NE(init, nullptr);

  UsePlatform();
  g_sBiosImageContainer.Tag[3] = 'x';
  EXPECT_EQ(init(), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(g_sBiosImageContainer.Tag, saved, sizeof(saved)), 0);

  // A failed initialisation leaves them alone.
  Platform().InjectFaultAlways(0x10, 0x01);
  g_sBiosImageContainer.Tag[3] = 'x';
  EXPECT_EQ(init(), EFI_UNSUPPORTED);
  EXPECT_EQ(g_sBiosImageContainer.Tag[3], 'x');
  std::memcpy(g_sBiosImageContainer.Tag, saved, sizeof(saved));
}

// The driver's Unload releases what Initialize allocated, also when called
// without any initialisation.
TEST_F(InitializeTest, UnloadLeavesNothingAllocated) {
  // Before any initialisation; the log goes with it too.
  EXPECT_EQ(FlashCoreUnload(Bed().HostImageHandle()), EFI_SUCCESS);
  const size_t unloaded = LiveAllocations();
  EXPECT_EQ(FlashCoreUnload(Bed().HostImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(LiveAllocations(), unloaded);

  InitialFunctionalSwitch(TRUE);
  UsePlatform();
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  ASSERT_TRUE(InitialSmi(FALSE));
  EXPECT_GT(LiveAllocations(), unloaded);
  EXPECT_EQ(FlashCoreUnload(Bed().HostImageHandle()), EFI_SUCCESS);
  EXPECT_EQ(m_pbyNewBiosImage, nullptr);
  EXPECT_EQ(m_pbyEcImage, nullptr);
  EXPECT_FALSE(m_bSmiInitialized);
  EXPECT_EQ(LiveAllocations(), unloaded);
}

// --- InitialSmi --------------------------------------------------------

TEST_F(InitializeTest, InitialSmiReadsTheMapsOnceAndBuildsTheBlockTable) {
  Initialized();
  EXPECT_TRUE(InitialSmi(TRUE));
  EXPECT_EQ(Functions(), (std::vector<uint8_t>{0x12, 0x13}));
  EXPECT_EQ(GetRomSize(), 0x800000u);
  EXPECT_EQ(GetBlockCount(), 0x800u);
  EXPECT_TRUE(m_bSmiInitialized);
  EXPECT_EQ(Platform().CompletionCount(), 0u) << "a prepared interface ends no update";

  Platform().ClearCalls();
  EXPECT_TRUE(InitialSmi(TRUE));
  EXPECT_TRUE(Platform().Calls().empty()) << "the second call makes no firmware call";
  EXPECT_TRUE(LogHas("<=== InitialSmi (Already initialed)\n")) << Log();
}

// Each early exit of InitialSmi: its reason, what the console shows, and
// whether the firmware is told that the update ended (16h, abort).
TEST_F(InitializeTest, InitialSmiFailures) {
  struct Case {
    const char* name;
    std::function<void(PlatformConfig&)> configure;
    std::function<void(InitializeTest&)> before;  // after Initialize
    BOOLEAN commonFlashCheck;
    std::string reason;
    std::string console;
    bool endsUpdate;
  };
  const std::vector<Case> cases = {
      {"the status record carries an error",
       {},
       [](InitializeTest&) { g_sOlmicStatus.ReturnCode = 1; },
       TRUE,
       "InitialSmi (FuncOlmic_10h fail)",
       "",
       true},
      {"the firmware refuses the common flash",
       [](PlatformConfig& c) {
         c.commonFlash = sim::vfw::CommonFlashConfig{0, 0x14, 0};
       },
       [](InitializeTest& t) { t.LoadSettings("[CommonFlash]\r\nSwitchString=ACEN\r\n"); }, TRUE,
       "InitialSmi (CommonFlashFeatureCheck fail)", "Not allow flash.\r\nMessage Number: 0x14",
       true},
      {"secure image, no capsule flash, capsule flashing disabled",
       {},
       [](InitializeTest& t) {
         t.LoadSettings("[Others]\r\nDisableSecureCapsuleFlash=1\r\n");
         m_bSecureImage = TRUE;
       },
       TRUE,
       "Not allow to flash secure BIOS on current platform.\n",
       kSecureRefusal,
       false},
      {"the configured refusal text",
       {},
       [](InitializeTest& t) {
         t.LoadSettings(
             "[Others]\r\nDisableSecureCapsuleFlash=1\r\n"
             "[MessageStringTable]\r\nMessageStringA01=\"Signed BIOS refused here.\"\r\n");
         m_bSecureImage = TRUE;
       },
       TRUE,
       "Not allow to flash secure BIOS on current platform.\n",
       "Signed BIOS refused here.\n",
       false},
      {"Secure Boot without an NV-storage location",
       [](PlatformConfig& c) {
         c.secureBoot.setupMode = 0;
         c.unsupported = {0x1E};
       },
       {},
       TRUE,
       "InitialSmi (OLMIC 1E fail)",
       kSecureBootMessage,
       true},
      {"12h fails",
       {},
       [](InitializeTest& t) { t.Platform().InjectFaultAlways(0x12, 0x01); },
       TRUE,
       "InitialSmi (FuncOlmic_12h fail)",
       "",
       true},
      {"13h fails",
       [](PlatformConfig& c) { c.unsupported = {0x13}; },
       {},
       TRUE,
       "InitialSmi (FuncOlmic_13h fail)",
       "",
       true},
      {"13h reports more blocks than the table holds",
       [](PlatformConfig& c) {
         c.flash.reportedBlockMap = {{0x10, 4000}, {0x100, 200}};
       },
       {},
       TRUE,
       "InitialSmi (FuncOlmic_13h fail)",
       "Error: the firmware describes a flash part of more than 4096 blocks, more than the flash "
       "block table holds\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    PlatformConfig config;
    if (c.configure) c.configure(config);
    Initialized(config);
    if (c.before) c.before(*this);
    Bed().conOut().ClearTranscript();
    const uint64_t completions = Platform().CompletionCount();

    EXPECT_FALSE(InitialSmi(c.commonFlashCheck));
    EXPECT_TRUE(LogHas("<=== " + c.reason + "\n")) << Log();
    EXPECT_EQ(Console(), OnScreen(c.console));
    EXPECT_FALSE(m_bSmiInitialized);
    if (c.endsUpdate) {
      EXPECT_EQ(Platform().CompletionCount(), completions + 1);
      ASSERT_TRUE(Platform().LastCompletion().has_value());
      EXPECT_EQ(Platform().LastCompletion()->action, 0) << "an abort carries no action";
      EXPECT_EQ(Platform().LastCompletion()->completeStatus, 0);
    } else {
      EXPECT_EQ(Platform().CompletionCount(), completions) << "no end-of-update call";
    }
  }
}

// The checks that let InitialSmi go on, each with what it looked at.
TEST_F(InitializeTest, InitialSmiPasses) {
  struct Case {
    const char* name;
    std::function<void(PlatformConfig&)> configure;
    std::function<void(InitializeTest&)> before;
    BOOLEAN commonFlashCheck;
    size_t commonFlashCalls;
  };
  const std::vector<Case> cases = {
      {"common flash allowed",
       [](PlatformConfig& c) { c.commonFlash = sim::vfw::CommonFlashConfig{}; },
       [](InitializeTest& t) { t.LoadSettings("[CommonFlash]\r\nSwitchString=ACEN\r\n"); }, TRUE,
       1},
      {"common flash not asked for by the caller",
       [](PlatformConfig& c) {
         c.commonFlash = sim::vfw::CommonFlashConfig{0, 3, 0};
       },
       [](InitializeTest& t) { t.LoadSettings("[CommonFlash]\r\nSwitchString=ACEN\r\n"); }, FALSE,
       0},
      {"no [CommonFlash] section",
       [](PlatformConfig& c) {
         c.commonFlash = sim::vfw::CommonFlashConfig{0, 3, 0};
       },
       {},
       TRUE,
       0},
      {"secure image on a capsule platform, capsule flashing disabled",
       [](PlatformConfig& c) { c.capsule = sim::vfw::CapsuleConfig{}; },
       [](InitializeTest& t) {
         t.LoadSettings("[Others]\r\nDisableSecureCapsuleFlash=1\r\n");
         m_bSecureImage = TRUE;
         EXPECT_TRUE(IsSecurePlatformCheck());
       },
       TRUE, 0},
      {"secure image, capsule flashing not disabled",
       {},
       [](InitializeTest&) { m_bSecureImage = TRUE; },
       TRUE,
       0},
      {"Secure Boot without NV storage, protection check skipped",
       [](PlatformConfig& c) {
         c.secureBoot.setupMode = 1;
         c.unsupported = {0x1E};
       },
       [](InitializeTest& t) {
         t.LoadSettings("[EngineeringErrorDisable]\r\nSkipSecureBootProtectionCheck=1\r\n");
       },
       TRUE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    PlatformConfig config;
    if (c.configure) c.configure(config);
    Initialized(config);
    if (c.before) c.before(*this);
    Bed().conOut().ClearTranscript();

    EXPECT_TRUE(InitialSmi(c.commonFlashCheck)) << Log();
    EXPECT_EQ(Console(), "");
    EXPECT_EQ(Platform().CommonFlashRequests().size(), c.commonFlashCalls);
    EXPECT_EQ(Platform().CompletionCount(), 0u);
    EXPECT_TRUE(m_bSmiInitialized);
  }
}

// The common-flash check is handed the running BIOS's model and version and
// those of the new image, each version 512 bytes behind its model name.
TEST_F(InitializeTest, CommonFlashCheckGetsBothModelsAndVersions) {
  PlatformConfig config;
  config.identity.modelName = u"K4N-BOARD";
  config.identity.modelVersion = u"TK4N0102";
  config.commonFlash = sim::vfw::CommonFlashConfig{};
  Initialized(config);
  LoadSettings("[CommonFlash]\r\nSwitchString=CPVER:[1] ACEN\r\n");
  const std::u16string model = u"K4N-NEXT", version = u"TK4N0103";
  std::copy(model.begin(), model.end(), m_sNewModel.Name);
  std::copy(version.begin(), version.end(), m_sNewModel.Version);

  ASSERT_TRUE(InitialSmi(TRUE));
  ASSERT_EQ(Platform().CommonFlashRequests().size(), 1u);
  const sim::vfw::CommonFlashRequest& r = Platform().CommonFlashRequests()[0];
  EXPECT_TRUE(r.wellFormed);
  EXPECT_EQ(r.currentModel, "K4N-BOARD");
  EXPECT_EQ(r.currentVersion, "TK4N0102");
  EXPECT_EQ(r.newModel, "K4N-NEXT");
  EXPECT_EQ(r.newVersion, "TK4N0103");
  EXPECT_EQ(r.switchWords, (std::vector<std::string>{"CPVER:[1]", "ACEN"}));
}

// A failed preparation is tried again by the next call.
TEST_F(InitializeTest, InitialSmiRetriesAfterAFailure) {
  PlatformConfig config;
  config.faults = {{0x13, 0x01, 1, 6}};  // the first call's six attempts
  Initialized(config);
  EXPECT_FALSE(InitialSmi(FALSE));
  EXPECT_TRUE(InitialSmi(FALSE));
  EXPECT_EQ(GetBlockCount(), 0x800u);
}

// --- Image and platform classification ----------------------------------

TEST_F(InitializeTest, SecureImageCheckReadsTheMarkers) {
  struct Case {
    const char* name;
    size_t size;
    std::function<void(std::vector<uint8_t>&)> build;
    bool secure;
    bool driverMarker;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"no marker", 0x1000, {}, false, false, ""},
      {"secure marker only", 0x1000, [](std::vector<uint8_t>& i) { Put(i, 0x800, SecureMarker()); },
       true, false, ""},
      {"driver marker and a short version", 0x1000,
       [](std::vector<uint8_t>& i) {
         Put(i, 0x100, DriverMarker());
         Put(i, 0x10A, std::string("1.2d\0tail", 9));
       },
       false, true, "1.2d"},
      {"both markers", 0x1000,
       [](std::vector<uint8_t>& i) {
         Put(i, 0x100, DriverMarker());
         Put(i, 0x10A, std::string("2.0\0", 4));
         Put(i, 0x400, SecureMarker());
       },
       true, true, "2.0"},
      {"a version without a NUL stops at 15 characters", 0x1000,
       [](std::vector<uint8_t>& i) {
         Put(i, 0x100, DriverMarker());
         Put(i, 0x10A, std::string(40, 'v'));
       },
       false, true, std::string(15, 'v')},
      {"a version that runs into the end of the image", 0x120,
       [](std::vector<uint8_t>& i) {
         Put(i, 0x110, DriverMarker());
         Put(i, 0x11A, std::string("ABCDEF"));
       },
       false, true, "ABCDEF"},
      {"the marker is the image's last bytes", 0x11A,
       [](std::vector<uint8_t>& i) { Put(i, 0x110, DriverMarker()); }, false, true, ""},
      {"the first driver marker counts", 0x1000,
       [](std::vector<uint8_t>& i) {
         Put(i, 0x100, DriverMarker());
         Put(i, 0x10A, std::string("first\0", 6));
         Put(i, 0x200, DriverMarker());
         Put(i, 0x20A, std::string("second\0", 7));
       },
       false, true, "first"},
      {"an image shorter than the secure marker", 19,
       [](std::vector<uint8_t>& i) {
         const std::vector<uint8_t> m = SecureMarker();
         std::copy(m.begin(), m.begin() + 19, i.begin());
       },
       false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    std::vector<uint8_t> bytes(c.size, 0x5A);
    if (c.build) c.build(bytes);
    // Pool of exactly the image's size: a read past its end meets the
    // pool's poisoned guard zone.
    BedBuffer image(bytes);

    EXPECT_EQ(IsSecureImageCheck(image.data(), static_cast<UINT32>(image.size())),
              c.secure ? TRUE : FALSE);
    EXPECT_EQ(m_bSecureImage, c.secure ? TRUE : FALSE);
    EXPECT_EQ(m_bDriverMarkerFound, c.driverMarker ? TRUE : FALSE);
    EXPECT_EQ(Narrow(m_szDriverVersion), c.version);
    EXPECT_TRUE(LogHas(c.secure ? "<=== IsSecureImageCheck (Secure BIOS)\n"
                                : "<=== IsSecureImageCheck (Normal BIOS)\n"))
        << Log();
    // Slot 15 hands out what the check found.
    CHAR8 slot[16];
    std::memset(slot, 'x', sizeof(slot));
    EXPECT_EQ(GetDriverVersion(slot), c.driverMarker ? TRUE : FALSE);
    EXPECT_EQ(Narrow(slot), c.version);
  }
}

TEST_F(InitializeTest, SecureImageTurnsTheEcUpdateOffAndStaysSecure) {
  const auto setEcSwitches = [] {
    g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage = 1;
    g_sFunctionalSwitch.UpdateEcWithPercentage = 1;
    g_sFunctionalSwitch.UpdateEcWithBios = 1;
    g_sFunctionalSwitch.UpdateEc = 1;
  };
  const auto ecSwitches = [] {
    return std::vector<int>{g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage,
                            g_sFunctionalSwitch.UpdateEcWithPercentage,
                            g_sFunctionalSwitch.UpdateEcWithBios, g_sFunctionalSwitch.UpdateEc};
  };
  std::vector<uint8_t> normalBytes(0x400, 0);
  Put(normalBytes, 0x10, DriverMarker());
  Put(normalBytes, 0x1A, std::string("9.9\0", 4));
  BedBuffer normal(normalBytes);
  std::vector<uint8_t> secureBytes(0x400, 0);
  Put(secureBytes, 0x40, SecureMarker());
  BedBuffer secure(secureBytes);

  setEcSwitches();
  EXPECT_FALSE(IsSecureImageCheck(normal.data(), 0x400));
  EXPECT_EQ(ecSwitches(), (std::vector<int>{1, 1, 1, 1})) << "a normal image keeps them";
  EXPECT_TRUE(m_bDriverMarkerFound);

  EXPECT_TRUE(IsSecureImageCheck(secure.data(), 0x400));
  EXPECT_EQ(ecSwitches(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_FALSE(m_bDriverMarkerFound) << "the marker of the earlier image is not this one's";
  EXPECT_EQ(Narrow(m_szDriverVersion), "");

  // Once secure, a later normal image does not clear the flag.
  EXPECT_FALSE(IsSecureImageCheck(normal.data(), 0x400));
  EXPECT_TRUE(m_bSecureImage);
  EXPECT_FALSE(IsSecureImageCheck(nullptr, 0x400)) << "no image is a normal one";
  EXPECT_TRUE(m_bSecureImage);
}

TEST_F(InitializeTest, SecurePlatformCheckProbesWithAnEmptyCapsule) {
  struct Case {
    const char* name;
    std::function<void(PlatformConfig&)> configure;
    std::function<void(InitializeTest&)> before;
    bool secure;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"capsule flashing",
       [](PlatformConfig& c) { c.capsule = sim::vfw::CapsuleConfig{}; },
       {},
       true,
       "IsSecurePlatformCheck"},
      {"no 48h", {}, {}, false, "IsSecurePlatformCheck (BIOS not support 48h)"},
      {"48h answers another error",
       [](PlatformConfig& c) {
         c.capsule = sim::vfw::CapsuleConfig{};
         c.faults = {{0x48, 0x01, 1, {}}};
       },
       {},
       true,
       "IsSecurePlatformCheck"},
      {"no SMI port",
       {},
       [](InitializeTest&) { g_wSmiPort = 0; },
       false,
       "IsSecurePlatformCheck (CallDriver SMI_OEM_CAPSULE_FLASH fail)"},
      {"no page for the request", [](PlatformConfig& c) { c.capsule = sim::vfw::CapsuleConfig{}; },
       [](InitializeTest& t) { t.FailPages(0); }, false,
       "IsSecurePlatformCheck (CallDriver SMI_OEM_CAPSULE_FLASH fail)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    PlatformConfig config;
    if (c.configure) c.configure(config);
    UsePlatform(config);
    const size_t before = LiveAllocations();
    if (c.before) c.before(*this);

    EXPECT_EQ(IsSecurePlatformCheck(), c.secure ? TRUE : FALSE);
    RestoreAllocations();
    EXPECT_EQ(m_bSecurePlatform, c.secure ? TRUE : FALSE);
    EXPECT_TRUE(LogHas("<=== " + c.reason + "\n")) << Log();
    EXPECT_EQ(LiveAllocations(), before) << "the request page is given back";
    for (const sim::vfw::CallRecord& call : Platform().Calls()) {
      EXPECT_EQ(call.function, 0x48);
      EXPECT_EQ(static_cast<uint32_t>(call.rcx), 0u) << "an empty image";
    }
  }
}

TEST_F(InitializeTest, SecureOnlyWithBothTheImageAndThePlatform) {
  PlatformConfig config;
  config.capsule = sim::vfw::CapsuleConfig{};
  UsePlatform(config);
  std::vector<uint8_t> bytes(0x100, 0);
  Put(bytes, 0x20, SecureMarker());
  BedBuffer secure(bytes);

  EXPECT_FALSE(IsSecureImageOnSecurePlatform());
  EXPECT_TRUE(IsSecureImageCheck(secure.data(), 0x100));
  EXPECT_TRUE(IsSecureImage());
  EXPECT_FALSE(IsSecurePlatform());
  EXPECT_FALSE(IsSecureImageOnSecurePlatform()) << "the image alone";
  EXPECT_TRUE(IsSecurePlatformCheck());
  EXPECT_TRUE(IsSecureImageOnSecurePlatform());

  // The platform flag is never cleared by a later answer.
  Platform().SetUnsupported(0x48);
  EXPECT_FALSE(IsSecurePlatformCheck());
  EXPECT_TRUE(IsSecurePlatform());
}

// --- The current ROM ------------------------------------------------------

TEST_F(InitializeTest, OnboardBiosImage) {
  PlatformConfig config;
  config.flash.size = 0x100000;
  config.flash.descriptor.reset();
  std::vector<uint8_t> rom(0x100000);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  config.flash.image = rom;
  Initialized(config);

  // The size query reads nothing and ends the firmware's update.
  UINT32 size = 0;
  EXPECT_EQ(GetOnboardBiosImage(nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0x100000u);
  EXPECT_EQ(Platform().CallCount(0x14), 0u);
  EXPECT_EQ(Platform().CompletionCount(), 1u);
  EXPECT_TRUE(LogHas("<=== GetOnboardBiosImage (Query success)\n"));

  BedBuffer out(0x100000, 0);
  size = 0x100000;
  EXPECT_EQ(GetOnboardBiosImage(out.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(out.bytes(), rom);
  EXPECT_EQ(Platform().CompletionCount(), 2u);

  // A buffer too small for the ROM is not written; the update still ends.
  BedBuffer small(0x1000, 0xA5);
  size = 0x1000;
  EXPECT_EQ(GetOnboardBiosImage(small.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.bytes(), std::vector<uint8_t>(0x1000, 0xA5));
  EXPECT_EQ(Platform().CompletionCount(), 3u);

  // Without a size there is nothing to answer in.
  Platform().ClearCalls();
  EXPECT_EQ(GetOnboardBiosImage(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Platform().Calls().empty());
}

TEST_F(InitializeTest, OnboardBiosImageNeedsThePreparedInterface) {
  PlatformConfig config;
  config.unsupported = {0x13};
  Initialized(config);
  UINT32 size = 0x1234;
  EXPECT_EQ(GetOnboardBiosImage(nullptr, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(size, 0x1234u);
  EXPECT_TRUE(LogHas("<=== GetOnboardBiosImage (InitialSmi fail)\n")) << Log();
  EXPECT_EQ(Platform().CallCount(0x14), 0u);
}

}  // namespace
