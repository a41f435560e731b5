// The launcher's update sequence against a fake core: EFIAPI slot functions
// that record their calls and arguments and return scripted values, with the
// buffers they hand out allocated from the test bed's pool, so that the
// memory statistics show each one freed (a second free is a test bed error).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "console/efi_globals.h"
#include "flash_core_protocol.h"
#include "include/functional_switch_record.h"
#include "launcher/update_screen.h"
#include "launcher/update_sequence.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"

namespace {

const std::string kIndent(27, ' ');

// What the fake core answers.
struct Script {
  bool settingsOk = true;
  bool settingsNull = false;  // TRUE without a buffer
  std::string settings = "[FlashComplete]\r\nPause=0\r\n";
  bool biosOk = true;
  UINTN biosSize = 0x1000;
  UINTN biosReportedSize = 0;  // when not 0: the size reported instead
  bool hasEc = false;
  bool ecOk = true;
  UINTN ecSize = 0x300;
  EFI_STATUS newInfoStatus = EFI_SUCCESS;
  std::u16string newModel = u"NEWMODEL";
  std::u16string newVersion = u"2.00.07";
  bool currentNull = false;
  std::u16string currentModel = u"CURMODEL";
  std::u16string currentVersion = u"1.00.03";
  UINT16 vendor = kVendorIdDefault;
  bool power = true;
  EFI_STATUS secureStatus = EFI_SUCCESS;
  std::vector<UINTN> progress = {0, 50, 100};
  UINT8 multiModelName = 0;
  bool warningNull = false;
  BOOLEAN finalActionResult = TRUE;
};

// What the fake core saw.
struct Record {
  std::vector<int> slots;
  std::vector<void*> handedOut;  // every buffer the core allocated for the launcher
  FUNCTIONAL_SWITCH* initSwitch = nullptr;
  UINT32 initRevision = 0;
  BOOLEAN initForce = 2;
  VOID* settingsBuffer = nullptr;
  CHAR8* settingsText = nullptr;
  UINT32 settingsSize = 0;
  bool settingsAliveAtLoad = false;
  FUNCTIONAL_SWITCH* setSwitch = nullptr;
  UINT8 setSwitchMarker = 0;
  VOID* image = nullptr;
  VOID* ecImage = nullptr;
  UINT8* newInfoImage = nullptr;
  UINT32 newInfoImageSize = 0;
  FLASH_PROGRESS_CALLBACK callback = nullptr;
  UINT8* flashImage = nullptr;
  UINT32 flashImageSize = 0;
  UINT8* flashEc = reinterpret_cast<UINT8*>(1);
  UINT32 flashEcSize = 1;
  int final16a = -1, final16b = -1;
};

Script g_Script;
Record g_Record;

constexpr UINT8 kSwitchMarker = 0xA7;  // LogLevel as the core's switch holds it

VOID* HandOut(size_t size, const void* data = nullptr) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, size, &buffer))) return nullptr;
  if (data != nullptr) std::memcpy(buffer, data, size);
  g_Record.handedOut.push_back(buffer);
  return buffer;
}

CHAR16* HandOutString(const std::u16string& s) {
  std::vector<CHAR16> wide(s.begin(), s.end());
  wide.push_back(0);
  return static_cast<CHAR16*>(HandOut(wide.size() * sizeof(CHAR16), wide.data()));
}

void Called(int slot) {
  g_Record.slots.push_back(slot);
}

VOID EFIAPI FakeInitFunctionalSwitch(FUNCTIONAL_SWITCH* Switch, BOOLEAN Force) {
  Called(12);
  g_Record.initSwitch = Switch;
  g_Record.initRevision = Switch ? Switch->Revision : 0;
  g_Record.initForce = Force;
}

BOOLEAN EFIAPI FakeCopySettingsImage(VOID** Buffer, UINTN* Size) {
  Called(7);
  if (!g_Script.settingsOk) return FALSE;
  if (g_Script.settingsNull) return TRUE;
  *Buffer = HandOut(g_Script.settings.size(), g_Script.settings.data());
  *Size = g_Script.settings.size();
  g_Record.settingsBuffer = *Buffer;
  return TRUE;
}

EFI_STATUS EFIAPI FakeLoadSettings(CHAR8* IniText, UINT32* IniSize) {
  Called(4);
  g_Record.settingsText = IniText;
  g_Record.settingsSize = IniSize ? *IniSize : 0;
  g_Record.settingsAliveAtLoad = sim::TestBed::Current()->memory().PoolSize(IniText).has_value();
  return EFI_SUCCESS;
}

VOID EFIAPI FakeGetFunctionalSwitch(FUNCTIONAL_SWITCH* Switch) {
  Called(17);
  Switch->LogLevel = kSwitchMarker;
  Switch->MultiModelName = g_Script.multiModelName;
}

VOID EFIAPI FakeSetFunctionalSwitch(FUNCTIONAL_SWITCH* Switch) {
  Called(13);
  g_Record.setSwitch = Switch;
  g_Record.setSwitchMarker = Switch ? Switch->LogLevel : 0;
}

CHAR16* EFIAPI FakeBuildSecurityAcWarning(VOID) {
  Called(26);
  if (g_Script.warningNull) return nullptr;
  std::u16string row(80, u' ');
  const std::u16string text = u"Please do not remove the AC power!";
  std::copy(text.begin(), text.end(), row.begin() + (80 - text.size()) / 2);
  row[79] = u'\n';
  return HandOutString(row);
}

VOID EFIAPI FakeGetEfiToolHeader(CHAR16* Title, CHAR16* Version, CHAR16* Build) {
  Called(16);
  const std::u16string t = u"TarvexK4N BIOS Flash Utility", v = u"Version 1.00.22", b = u".00";
  std::copy(t.begin(), t.end(), Title);
  std::copy(v.begin(), v.end(), Version);
  std::copy(b.begin(), b.end(), Build);
}

VOID EFIAPI FakeGetVendorId(UINT16* VendorId) {
  Called(31);
  if (VendorId) *VendorId = g_Script.vendor;
}

VOID EFIAPI FakeGetCurrentPlatformInfo(CHAR16** Model, CHAR16** Version, UINT8* Flag) {
  Called(30);
  EXPECT_EQ(Flag, nullptr) << "the launcher asks for no flag";
  if (g_Script.currentNull) return;
  if (Model) *Model = HandOutString(g_Script.currentModel);
  if (Version) *Version = HandOutString(g_Script.currentVersion);
}

BOOLEAN EFIAPI FakeCopyBiosImage(VOID** Buffer, UINTN* Size) {
  Called(6);
  if (!g_Script.biosOk) return FALSE;
  *Buffer = HandOut(g_Script.biosSize);
  std::memset(*Buffer, 0x5A, g_Script.biosSize);
  *Size = g_Script.biosReportedSize ? g_Script.biosReportedSize : g_Script.biosSize;
  g_Record.image = *Buffer;
  return TRUE;
}

BOOLEAN EFIAPI FakeHasEcImage(VOID) {
  Called(9);
  return g_Script.hasEc;
}

BOOLEAN EFIAPI FakeCopyEcImage(VOID** Buffer, UINTN* Size) {
  Called(8);
  if (!g_Script.ecOk) return FALSE;
  *Buffer = HandOut(g_Script.ecSize);
  *Size = g_Script.ecSize;
  g_Record.ecImage = *Buffer;
  return TRUE;
}

VOID EFIAPI FakeSetProgressCallback(FLASH_PROGRESS_CALLBACK Callback) {
  Called(3);
  g_Record.callback = Callback;
}

EFI_STATUS EFIAPI FakeGetNewPlatformInfo(UINT8* Image, UINT32 ImageSize, VOID* Out) {
  Called(2);
  g_Record.newInfoImage = Image;
  g_Record.newInfoImageSize = ImageSize;
  if (EFI_ERROR(g_Script.newInfoStatus)) return g_Script.newInfoStatus;
  // 1024 bytes: model CHAR16[256], then version CHAR16[256].
  CHAR16* out = static_cast<CHAR16*>(Out);
  std::fill(out, out + 512, 0);
  std::copy(g_Script.newModel.begin(), g_Script.newModel.end(), out);
  std::copy(g_Script.newVersion.begin(), g_Script.newVersion.end(), out + 256);
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI FakeCheckPwrStatus(VOID) {
  Called(28);
  return g_Script.power ? TRUE : FALSE;
}

EFI_STATUS EFIAPI FakeRunSecureFlash(UINT8* Image, UINT32 ImageSize, UINT8* EcImage,
                                     UINT32 EcSize) {
  Called(5);
  g_Record.flashImage = Image;
  g_Record.flashImageSize = ImageSize;
  g_Record.flashEc = EcImage;
  g_Record.flashEcSize = EcSize;
  if (g_Record.callback != nullptr) {
    for (UINTN percent : g_Script.progress) g_Record.callback(percent);
  }
  return g_Script.secureStatus;
}

VOID EFIAPI FakePauseAfterFlash(VOID) {
  Called(32);
}

BOOLEAN EFIAPI FakeFuncOlmic16h(UINT8 SkipAction, UINT8 CompletionStatus) {
  Called(29);
  g_Record.final16a = SkipAction;
  g_Record.final16b = CompletionStatus;
  return g_Script.finalActionResult;
}

FLASH_CORE_PROTOCOL FakeCore() {
  FLASH_CORE_PROTOCOL core{};  // slots the launcher must not call stay NULL
  core.GetNewPlatformInfo = FakeGetNewPlatformInfo;
  core.SetProgressCallback = FakeSetProgressCallback;
  core.LoadSettings = FakeLoadSettings;
  core.RunSecureFlash = FakeRunSecureFlash;
  core.CopyBiosImage = FakeCopyBiosImage;
  core.CopySettingsImage = FakeCopySettingsImage;
  core.CopyEcImage = FakeCopyEcImage;
  core.HasEcImage = FakeHasEcImage;
  core.InitFunctionalSwitch = FakeInitFunctionalSwitch;
  core.SetFunctionalSwitch = FakeSetFunctionalSwitch;
  core.GetEfiToolHeader = FakeGetEfiToolHeader;
  core.GetFunctionalSwitch = FakeGetFunctionalSwitch;
  core.BuildSecurityAcWarning = FakeBuildSecurityAcWarning;
  core.CheckPwrStatus = FakeCheckPwrStatus;
  core.FuncOlmic_16h = FakeFuncOlmic16h;
  core.GetCurrentPlatformInfo = FakeGetCurrentPlatformInfo;
  core.GetVendorId = FakeGetVendorId;
  core.PauseAfterFlash = FakePauseAfterFlash;
  return core;
}

const std::vector<int> kFullRun = {12, 7, 4, 17, 13, 26, 16, 31, 30, 6, 9, 3, 2, 28, 5, 32, 29};

std::string Slots(const std::vector<int>& slots) {
  std::string s;
  for (int slot : slots) s += std::to_string(slot) + " ";
  return s;
}

class SequenceTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    g_Script = Script{};
    g_Record = Record{};
    m_sSwitchCopy = FUNCTIONAL_SWITCH{};
    baseline_ = Bed().memory().LivePoolBlocks();
  }

  EFI_STATUS Run() {
    FLASH_CORE_PROTOCOL core = FakeCore();
    return RunFlash(&core);
  }

  std::string Text() { return Bed().conOut().TranscriptText(); }
  sim::ConsoleOut& Screen() { return Bed().conOut(); }

  // Every buffer the core handed over is gone, and nothing else is left.
  void ExpectAllFreed(const std::string& what) {
    for (void* buffer : g_Record.handedOut)
      EXPECT_FALSE(Bed().memory().PoolSize(buffer).has_value()) << what << ": a buffer leaked";
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), baseline_) << what;
  }

  size_t baseline_ = 0;
};

TEST_F(SequenceTest, FullRunCallsTheSlotsInOrderAndFreesEverything) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Slots(g_Record.slots), Slots(kFullRun));

  // Settings: revision set before slot 12, the text handed to slot 4 alive,
  // the record read back from slot 17 handed on to slot 13.
  EXPECT_EQ(g_Record.initSwitch, &m_sSwitchCopy);
  EXPECT_EQ(g_Record.initRevision, 3u);
  EXPECT_EQ(g_Record.initForce, FALSE);
  EXPECT_EQ(g_Record.settingsText, g_Record.settingsBuffer);
  EXPECT_EQ(g_Record.settingsSize, g_Script.settings.size());
  EXPECT_TRUE(g_Record.settingsAliveAtLoad);
  EXPECT_EQ(g_Record.setSwitch, &m_sSwitchCopy);
  EXPECT_EQ(g_Record.setSwitchMarker, kSwitchMarker);

  // Images and the callback.
  EXPECT_EQ(g_Record.newInfoImage, g_Record.image);
  EXPECT_EQ(g_Record.newInfoImageSize, g_Script.biosSize);
  EXPECT_EQ(g_Record.callback, &ShowProgress);
  EXPECT_EQ(g_Record.flashImage, g_Record.image);
  EXPECT_EQ(g_Record.flashImageSize, g_Script.biosSize);
  EXPECT_EQ(g_Record.flashEc, nullptr) << "no EC image: NULL";
  EXPECT_EQ(g_Record.flashEcSize, 0u);
  EXPECT_EQ(g_Record.final16a, 0);
  EXPECT_EQ(g_Record.final16b, 1);

  const std::string text = Text();
  EXPECT_EQ(text.find("Loading EC Image File"), std::string::npos);
  EXPECT_NE(text.find(kIndent + "Loading New BIOS Image File: Done\r\n\r\n"), std::string::npos);
  EXPECT_NE(text.find(kIndent + "Current BIOS Model Name: CURMODEL\r\n" + kIndent +
                      "New     BIOS Model Name: NEWMODEL\r\n" + kIndent +
                      "Current System BIOS Version: 1.00.03\r\n" + kIndent +
                      "New     BIOS  Image Version: 2.00.07\r\n\r\n\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r" + kIndent + "Update Progress: Completed  \r\n"), std::string::npos);

  // The screen: banner rows 0 to 2, header rows 8 and 9, the loading line
  // on row 11, the information on rows 13 to 16, the bar on row 21.
  EXPECT_EQ(Screen().AttrAt(0, 0), 0x4F);
  EXPECT_EQ(Screen().RowText(1), std::string(23, ' ') + "Please do not remove the AC power!");
  EXPECT_EQ(Screen().RowText(8), std::string(25, ' ') + "TarvexK4N BIOS Flash Utility");
  EXPECT_EQ(Screen().RowText(9), std::string(50, ' ') + "Version 1.00.22.00");
  EXPECT_EQ(Screen().RowText(11), kIndent + "Loading New BIOS Image File: Done");
  EXPECT_EQ(Screen().RowText(13), kIndent + "Current BIOS Model Name: CURMODEL");
  EXPECT_EQ(Screen().RowText(16), kIndent + "New     BIOS  Image Version: 2.00.07");
  for (int col = 0; col < 76; ++col) ASSERT_EQ(Screen().AttrAt(col, 21), 0x7F) << col;
  EXPECT_EQ(Screen().RowText(21).substr(76), "100%");
  EXPECT_EQ(Screen().Attribute(), 0x0F);

  ExpectAllFreed("full run");
  // Banner, two platform strings, settings and image.
  EXPECT_EQ(g_Record.handedOut.size(), 5u);
}

TEST_F(SequenceTest, EcImageIsCopiedAndHandedToTheSecureFlash) {
  g_Script.hasEc = true;
  ASSERT_EQ(Run(), EFI_SUCCESS);
  std::vector<int> expected = kFullRun;
  expected.insert(std::find(expected.begin(), expected.end(), 9) + 1, 8);
  EXPECT_EQ(Slots(g_Record.slots), Slots(expected));
  ASSERT_NE(g_Record.ecImage, nullptr);
  EXPECT_EQ(g_Record.flashEc, g_Record.ecImage);
  EXPECT_EQ(g_Record.flashEcSize, g_Script.ecSize);
  EXPECT_EQ(Screen().RowText(13), kIndent + "Loading EC Image File: Done");
  EXPECT_EQ(Screen().RowText(15), kIndent + "Current BIOS Model Name: CURMODEL");
  ExpectAllFreed("with EC");
}

struct FailureCase {
  const char* what;
  std::function<void(Script&)> arrange;
  std::vector<int> slots;        // the calls, in order
  std::vector<std::string> has;  // texts that appear
  std::vector<std::string> lacks;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.what;
}

class SequenceFailureTest : public SequenceTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SequenceFailureTest, EndsWithUnsupportedAndFreesWhatWasHandedOver) {
  const FailureCase& c = GetParam();
  c.arrange(g_Script);
  EXPECT_EQ(Run(), EFI_UNSUPPORTED);
  EXPECT_EQ(Slots(g_Record.slots), Slots(c.slots));
  const std::string text = Text();
  for (const std::string& s : c.has)
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  for (const std::string& s : c.lacks) EXPECT_EQ(text.find(s), std::string::npos) << s;
  EXPECT_EQ(text.find("Update Progress: Completed"), std::string::npos);
  ExpectAllFreed(c.what);
}

const std::vector<int> kToBios = {12, 7, 4, 17, 13, 26, 16, 31, 30, 6};
std::vector<int> Then(std::vector<int> a, std::initializer_list<int> more) {
  a.insert(a.end(), more);
  return a;
}
const std::string kInfoLine = "Current BIOS Model Name";

INSTANTIATE_TEST_SUITE_P(
    Table, SequenceFailureTest,
    ::testing::Values(FailureCase{"settings not copied",
                                  [](Script& s) { s.settingsOk = false; },
                                  {12, 7},
                                  {"Error: Load settings failed!\r\n"},
                                  {"Loading New BIOS"}},
                      FailureCase{"settings copied without a buffer",
                                  [](Script& s) { s.settingsNull = true; },
                                  {12, 7},
                                  {"Error: Load settings failed!\r\n"},
                                  {"Loading New BIOS"}},
                      FailureCase{"BIOS image not copied",
                                  [](Script& s) { s.biosOk = false; },
                                  kToBios,
                                  {"Loading New BIOS Image File: \r\n\r\n"},
                                  {"Done", kInfoLine}},
                      FailureCase{"BIOS image larger than a UINT32 can describe",
                                  [](Script& s) { s.biosReportedSize = UINTN{1} << 32; },
                                  kToBios,
                                  {"Loading New BIOS Image File: \r\n\r\n"},
                                  {"Done"}},
                      FailureCase{"EC image not copied",
                                  [](Script& s) {
                                    s.hasEc = true;
                                    s.ecOk = false;
                                  },
                                  Then(kToBios, {9, 8}),
                                  {"Loading New BIOS Image File: Done\r\n\r\n",
                                   kIndent + "Loading EC Image File: \r\n\r\n"},
                                  {kInfoLine}},
                      FailureCase{"new platform information not read",
                                  [](Script& s) { s.newInfoStatus = EFI_NOT_FOUND; },
                                  Then(kToBios, {9, 3, 2}),
                                  {"Done\r\n\r\n\r\n\r\n"},
                                  {kInfoLine}},
                      FailureCase{"power check fails",
                                  [](Script& s) { s.power = false; },
                                  Then(kToBios, {9, 3, 2, 28}),
                                  {"New     BIOS  Image Version: 2.00.07\r\n\r\n\r\n\r\n\r\n"},
                                  {}},
                      FailureCase{"secure flash fails",
                                  [](Script& s) { s.secureStatus = EFI_UNSUPPORTED; },
                                  Then(kToBios, {9, 3, 2, 28, 5}),
                                  {"100%\r\r\n\r\n"},
                                  {}},
                      FailureCase{"secure flash fails with another status",
                                  [](Script& s) {
                                    s.secureStatus = EFI_DEVICE_ERROR;
                                    s.progress = {};
                                  },
                                  Then(kToBios, {9, 3, 2, 28, 5}),
                                  {"\r\n\r\n\r\n\r\n\r\n"},
                                  {}}));

TEST_F(SequenceTest, PowerIsCheckedUnlessTheVendorIsOrla) {
  struct Case {
    const char* what;
    UINT16 vendor;
    bool asked;
  } cases[] = {
      {"default", kVendorIdDefault, true},
      {"Orla", kVendorIdOrla, false},
      {"Morvain", kVendorIdMorvain, true},
      {"Orla + 1", static_cast<UINT16>(kVendorIdOrla + 1), true},
  };
  for (const Case& c : cases) {
    g_Script = Script{};
    g_Record = Record{};
    g_Script.vendor = c.vendor;
    g_Script.power = false;  // a check would fail the run
    EXPECT_EQ(Run(), c.asked ? EFI_UNSUPPORTED : EFI_SUCCESS) << c.what;
    const bool called =
        std::find(g_Record.slots.begin(), g_Record.slots.end(), 28) != g_Record.slots.end();
    EXPECT_EQ(called, c.asked) << c.what;
    ExpectAllFreed(c.what);
  }
}

TEST_F(SequenceTest, MultiModelNameShowsTheCurrentModelAsTheNewOne) {
  struct Case {
    UINT8 value;
    const char* shown;
  } cases[] = {{0, "NEWMODEL"}, {1, "CURMODEL"}, {2, "NEWMODEL"}};
  for (const Case& c : cases) {
    g_Script = Script{};
    g_Record = Record{};
    g_Script.multiModelName = c.value;
    Screen().ClearTranscript();
    ASSERT_EQ(Run(), EFI_SUCCESS);
    const std::string text = Text();
    EXPECT_NE(text.find("New     BIOS Model Name: " + std::string(c.shown) + "\r\n"),
              std::string::npos)
        << int{c.value};
    // The version always comes from the new image.
    EXPECT_NE(text.find("New     BIOS  Image Version: 2.00.07"), std::string::npos);
  }
  ExpectAllFreed("multi model");
}

TEST_F(SequenceTest, MissingStringsAndBannerDoNotStopTheUpdate) {
  g_Script.currentNull = true;
  g_Script.warningNull = true;
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_NE(Text().find("Current BIOS Model Name: (null)"), std::string::npos);
  ExpectAllFreed("no strings");
}

TEST_F(SequenceTest, FinalActionResultIsNotAFailure) {
  g_Script.finalActionResult = FALSE;
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(g_Record.slots.back(), 29);
}

TEST_F(SequenceTest, NoCoreIsAFailure) {
  EXPECT_EQ(RunFlash(nullptr), EFI_UNSUPPORTED);
  EXPECT_FALSE(RunUpdateSequence(nullptr));
}

}  // namespace
