// The functional switch: its defaults and those of the firmware policy,
// the once-only initialisation, the revision-aware exchange with a
// front-end's copy and the settings dump in the debug log.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "build_settings.h"
#include "core/module_state.h"
#include "console/efi_globals.h"
#include "settings/platform_policy.h"
#include "settings/functional_switch.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"

namespace {

constexpr size_t kRecordSize = 1231;
constexpr const char* kLogName = "TarvexFlash.Log";

EFI_STATUS EFIAPI FailAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**) {
  return EFI_OUT_OF_RESOURCES;
}

const UINT8* Bytes(const FUNCTIONAL_SWITCH& s) {
  return reinterpret_cast<const UINT8*>(&s);
}

void PutLe(std::vector<UINT8>& b, size_t offset, UINT64 value, size_t width) {
  for (size_t i = 0; i < width; ++i) b[offset + i] = static_cast<UINT8>(value >> (8 * i));
}

// The default record written out byte by byte from the field table's
// offsets, independent of the structure declaration.
std::vector<UINT8> DefaultRecordBytes() {
  std::vector<UINT8> b(kRecordSize, 0);
  PutLe(b, 0, 3, 4);  // Revision
  for (size_t offset : {7, 8, 9, 10, 11, 14, 286, 308, 842}) b[offset] = 1;
  b[16] = 5;             // SMIErrorRetryCount
  PutLe(b, 17, 100, 4);  // SMIErrorRetryDelay
  PutLe(b, 21, 3, 4);    // VerifyErrorRetryCount
  PutLe(b, 321, kVendorIdDefault, 2);
  PutLe(b, 840, 0x1808, 2);  // OLMICVersion
  return b;
}

// Byte ranges each revision carries, from the field group table.
struct Range {
  UINT32 revision;
  size_t begin;
  size_t end;  // exclusive
};
constexpr Range kGroups[] = {{1, 4, 319}, {2, 319, 325}, {3, 325, 839}, {3, 845, 1231}};

// The record carried by a revision: how many bytes a front-end of that
// revision owns.
size_t BytesOfRevision(UINT32 revision) {
  size_t end = 4;
  for (const Range& g : kGroups) {
    if (g.revision <= revision && g.end > end) end = g.end;
  }
  return end;
}

// ---- The exchange between records (no pool, no log) ----

TEST(CopyFunctionalSwitchTest, CopiesTheGroupsBothRevisionsCarry) {
  struct Case {
    UINT32 destination;
    UINT32 source;
    UINT32 effective;  // groups up to this revision are copied
  };
  const Case cases[] = {
      {3, 3, 3}, {2, 3, 2}, {3, 2, 2}, {1, 3, 1}, {3, 1, 1},          {0, 3, 0},
      {3, 0, 0}, {7, 3, 3}, {3, 9, 3}, {5, 5, 3}, {0xFFFFFFFF, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.destination) + " <- " + std::to_string(c.source));
    std::vector<UINT8> source(kRecordSize);
    for (size_t i = 0; i < kRecordSize; ++i) source[i] = static_cast<UINT8>(i * 7 + 1);
    PutLe(source, 0, c.source, 4);
    std::vector<UINT8> destination(kRecordSize, 0xEE);
    PutLe(destination, 0, c.destination, 4);

    std::vector<UINT8> expected = destination;
    for (const Range& g : kGroups) {
      if (g.revision > c.effective) continue;
      for (size_t i = g.begin; i < g.end; ++i) expected[i] = source[i];
    }
    CopyFunctionalSwitch(reinterpret_cast<FUNCTIONAL_SWITCH*>(destination.data()),
                         reinterpret_cast<const FUNCTIONAL_SWITCH*>(source.data()));
    for (size_t i = 0; i < kRecordSize; ++i) {
      ASSERT_EQ(destination[i], expected[i]) << "byte " << i;
    }
  }
}

TEST(CopyFunctionalSwitchTest, NullRecordsAreIgnored) {
  FUNCTIONAL_SWITCH record{};
  record.Revision = 3;
  record.Confirm = 1;
  CopyFunctionalSwitch(nullptr, &record);
  CopyFunctionalSwitch(&record, nullptr);
  EXPECT_EQ(record.Confirm, 1);
}

// ---- The core's record on the test bed ----

class FunctionalSwitchTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    ResetFunctionalSwitchState();
    ResetPlatformPolicyState();
    poolBefore_ = Bed().memory().LivePoolBlocks();
  }
  void TearDown() override {
    ResetModuleStates();
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    TestBedTest::TearDown();
  }

  std::string Log() {
    return Bed().fs().HostFileExists(kLogName) ? Bed().fs().ReadHostFile(kLogName) : "";
  }

  // A front-end's record of Revision that owns exactly the bytes of its
  // revision, filled with Fill: a read or write past them is caught by
  // AddressSanitizer.
  struct ShortRecord {
    ShortRecord(UINT32 revision, UINT8 fill)
        : size(BytesOfRevision(revision)), bytes(new UINT8[size]) {
      std::memset(bytes.get(), fill, size);
      std::memcpy(bytes.get(), &revision, 4);
    }
    FUNCTIONAL_SWITCH* Get() { return reinterpret_cast<FUNCTIONAL_SWITCH*>(bytes.get()); }
    size_t size;
    std::unique_ptr<UINT8[]> bytes;
  };

 private:
  size_t poolBefore_ = 0;
};

TEST_F(FunctionalSwitchTest, FirstInitialisationWritesTheDefaults) {
  std::memset(&g_sFunctionalSwitch, 0x5A, sizeof(g_sFunctionalSwitch));
  InitialFunctionalSwitch(FALSE);
  EXPECT_TRUE(m_bSwitchInitialized);
  const std::vector<UINT8> expected = DefaultRecordBytes();
  for (size_t i = 0; i < kRecordSize; ++i) {
    ASSERT_EQ(Bytes(g_sFunctionalSwitch)[i], expected[i]) << "byte " << i;
  }

  EXPECT_EQ(m_sPlatformPolicy.Revision, 2u);
  EXPECT_EQ(m_sPlatformPolicy.ModelNameCheck, 1);
  EXPECT_EQ(m_sPlatformPolicy.ModelVersionCheck, 1);
  EXPECT_EQ(m_sPlatformPolicy.DisplayModelName, 1);
  EXPECT_EQ(m_sPlatformPolicy.DisplayModelVersion, 1);
  EXPECT_EQ(m_sPlatformPolicy.SameVersionAllowed, 1);
  EXPECT_EQ(m_sPlatformPolicy.ComparisonEnabled, 1);
  EXPECT_EQ(m_sPlatformPolicy.FileChecksumVerify, 1);
  EXPECT_EQ(m_sPlatformPolicy.AlpCommandAllowed, 0);
}

TEST_F(FunctionalSwitchTest, LaterInitialisationKeepsTheRecordUnlessForced) {
  SetEnableDbgLog(2);
  InitialFunctionalSwitch(FALSE);
  // What Platform.ini and the firmware would have changed.
  g_sFunctionalSwitch.Reboot = 0;
  g_sFunctionalSwitch.CheckAC = 0;
  g_sFunctionalSwitch.Confirm = 1;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 7;
  g_sFunctionalSwitch.ForceFlashType[200] = 1;
  g_sFunctionalSwitch.LogFileName[0] = 'x';
  m_sPlatformPolicy.ModelNameCheck = 0;
  m_sPlatformPolicy.AlpCommandAllowed = 1;
  const FUNCTIONAL_SWITCH changed = g_sFunctionalSwitch;
  const PLATFORM_POLICY policy = m_sPlatformPolicy;

  InitialFunctionalSwitch(FALSE);
  EXPECT_EQ(std::memcmp(&g_sFunctionalSwitch, &changed, sizeof(changed)), 0);

  InitialFunctionalSwitch(TRUE);
  const std::vector<UINT8> expected = DefaultRecordBytes();
  EXPECT_EQ(std::memcmp(&g_sFunctionalSwitch, expected.data(), kRecordSize), 0);
  EXPECT_EQ(std::memcmp(&m_sPlatformPolicy, &policy, sizeof(policy)), 0) << "policy kept";
  EXPECT_TRUE(m_bSwitchInitialized);

  EXPECT_EQ(Log(),
            "===> InitialFunctionalSwitch [12:00:00] \n"
            "<=== InitialFunctionalSwitch\n"
            "===> InitialFunctionalSwitch [12:00:00] \n"
            "<=== InitialFunctionalSwitch (Already initialed)\n"
            "===> InitialFunctionalSwitch [12:00:00] \n"
            "<=== InitialFunctionalSwitch\n");
}

// Slot 12 (initialise, then copy out), slot 17 and slot 13 with front-end
// records of each revision: only the bytes of the front-end's revision are
// touched, and the core-internal fields never cross.
TEST_F(FunctionalSwitchTest, FrontEndExchangeByRevision) {
  InitialFunctionalSwitch(FALSE);
  const std::vector<UINT8> defaults = DefaultRecordBytes();

  for (UINT32 revision : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(revision);
    InitialFunctionalSwitch(TRUE);
    ShortRecord front(revision, 0xC3);
    GetFunctionalSwitch(front.Get());
    for (size_t i = 4; i < front.size; ++i) {
      const bool carried = (i < 839 || i > 844);
      ASSERT_EQ(front.bytes[i], carried ? defaults[i] : 0xC3) << "byte " << i;
    }
    EXPECT_EQ(front.Get()->Revision, revision);

    // The front-end changes everything it owns and hands it back.
    std::memset(front.bytes.get() + 4, 0x01, front.size - 4);
    SetFunctionalSwitch(front.Get());
    for (size_t i = 0; i < kRecordSize; ++i) {
      const bool taken = i >= 4 && i < front.size && (i < 839 || i > 844);
      ASSERT_EQ(Bytes(g_sFunctionalSwitch)[i], taken ? 0x01 : defaults[i]) << "byte " << i;
    }
  }
}

TEST_F(FunctionalSwitchTest, CoreInternalFieldsIgnoreTheFrontEnd) {
  InitialFunctionalSwitch(FALSE);
  g_sFunctionalSwitch.ForceFlashAlp = 1;
  FUNCTIONAL_SWITCH front{};
  front.Revision = 3;
  GetFunctionalSwitch(&front);
  EXPECT_EQ(front.Reboot, 1);
  EXPECT_EQ(front.ForceFlashAlp, 0) << "not copied out";
  EXPECT_EQ(front.OLMICVersion, 0);

  front.VerifyAfterWrite = 0;
  front.OLMICVersion = 0x1234;
  front.VersionCheckByBios = 1;
  front.EnableVersionFormat = 1;
  front.ForceFlashAlp = 0;
  front.Revision = 5;
  front.Shutdown = 1;
  SetFunctionalSwitch(&front);
  EXPECT_EQ(g_sFunctionalSwitch.VerifyAfterWrite, 1);
  EXPECT_EQ(g_sFunctionalSwitch.OLMICVersion, 0x1808);
  EXPECT_EQ(g_sFunctionalSwitch.VersionCheckByBios, 0);
  EXPECT_EQ(g_sFunctionalSwitch.EnableVersionFormat, 0);
  EXPECT_EQ(g_sFunctionalSwitch.ForceFlashAlp, 1);
  EXPECT_EQ(g_sFunctionalSwitch.Revision, 3u) << "revision is never copied";
  EXPECT_EQ(g_sFunctionalSwitch.Shutdown, 1) << "but the groups are";

  // Null records from a front-end change nothing.
  const FUNCTIONAL_SWITCH before = g_sFunctionalSwitch;
  SetFunctionalSwitch(nullptr);
  GetFunctionalSwitch(nullptr);
  EXPECT_EQ(std::memcmp(&g_sFunctionalSwitch, &before, sizeof(before)), 0);
}

TEST_F(FunctionalSwitchTest, SetTracesAndDumpsOnlyAtLevelFour) {
  InitialFunctionalSwitch(FALSE);
  FUNCTIONAL_SWITCH front = g_sFunctionalSwitch;

  SetEnableDbgLog(3);
  SetFunctionalSwitch(&front);
  GetFunctionalSwitch(&front);
  EXPECT_EQ(Log(),
            "===> SetFunctionalSwitch [12:00:00] \n"
            "===> CopyFunctionalSwitch [12:00:00] \n"
            "<=== CopyFunctionalSwitch\n"
            "<=== SetFunctionalSwitch\n"
            "===> GetFunctionalSwitch [12:00:00] \n"
            "===> CopyFunctionalSwitch [12:00:00] \n"
            "<=== CopyFunctionalSwitch\n"
            "<=== GetFunctionalSwitch\n");
  ResetLogState();

  SetEnableDbgLog(4);
  SetFunctionalSwitch(&front);
  const std::string log = Log();
  const size_t dump = log.find("          Functional Switch Settings Start\r\n");
  ASSERT_NE(dump, std::string::npos);
  EXPECT_EQ(log.substr(0, dump),
            "===> SetFunctionalSwitch [12:00:00] \n"
            "===> CopyFunctionalSwitch [12:00:00] \n"
            "<=== CopyFunctionalSwitch\n");
  EXPECT_NE(log.find("\r\n                     OLMICVersion         0x1808\r\n"),
            std::string::npos);
  // The dump is one message, written before the exit trace.
  const std::string tail = ")\r\n\r\n\r\n<=== SetFunctionalSwitch\n";
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// ---- The dump ----

std::string Right33(const std::string& s) {
  return s.size() >= 33 ? s : std::string(33 - s.size(), ' ') + s;
}

struct DumpSection {
  std::string title;
  std::vector<std::pair<std::string, std::string>> rows;  // label, value shown
};

std::string ExpectedDump(const std::vector<DumpSection>& sections) {
  const std::string rule(66, '-');
  std::string text = "          Functional Switch Settings Start\r\n" + rule + "\r\n";
  for (const DumpSection& s : sections) {
    text += "\r\n\r\n" + Right33(s.title) + "\r\n";
    for (const auto& [label, value] : s.rows) {
      text += Right33(label) + std::string(9, ' ') + value + "\r\n";
    }
  }
  const size_t count = text.size();
  text += "\r\n" + rule + "\r\n          Functional Switch Settings (" + std::to_string(count) +
          ")\r\n\r\n\r\n";
  return text;
}

TEST_F(FunctionalSwitchTest, DumpShowsEveryFieldUnderItsLabel) {
  SetEnableDbgLog(4);
  InitialFunctionalSwitch(FALSE);
  FUNCTIONAL_SWITCH& s = g_sFunctionalSwitch;
  // A distinct value in every field shown, so that a label showing the
  // wrong field is seen.
  s.Confirm = 11;
  s.bVerifyChecksum = 12;
  s.DisableSecureCapsuleFlash = 13;
  s.VendorID = 0x0A5C;
  s.OLMICVersion = 0x0007;
  s.SkipModelCheck = 21;
  s.CheckModelName = 22;
  s.CheckVersion = 23;
  s.ShowModelName = 24;
  s.ShowVersion = 25;
  s.AllowSameVersionUpdate = 26;
  s.MultiModelName = 27;
  s.VersionCheckByBios = 28;
  s.EnableVersionFormat = 29;
  s.QueryProtectMap = 31;
  s.QueryRegionMap = 32;
  s.CheckAC = 41;
  s.CheckDC = 42;
  s.SMIErrorRetryCount = 51;
  s.SMIErrorRetryDelay = 100000;
  s.VerifyErrorRetryCount = 4000000000u;
  s.Bios = 61;
  s.GbE = 62;
  s.ME = 63;
  s.PlatformData = 64;
  s.DESC = 65;
  s.CompareBeforeWrite = 71;
  s.FlashDevice = 72;
  s.VerifyAfterWrite = 73;
  s.FlashProtectArea = 81;
  s.FlashAreaType = 82000;
  s.UpdateFSA = 83;
  s.UpdateOffset = 0x10000;
  s.UpdateSize = 0x200000;
  s.UpdateAddress = 0xFF800000u;
  s.UpdateEcWithBiosAndPercentage = 91;
  s.UpdateEcWithPercentage = 92;
  s.UpdateEcWithBios = 93;
  s.UpdateEc = 94;
  s.Reboot = 101;
  s.Shutdown = 102;
  s.ClearCMOS = 103;
  s.OverrideReboot = 111;
  s.OverrideShutdown = 112;
  s.OverrideS3 = 113;
  s.OverrideDoNothing = 114;
  s.RestoreFactoryCopy = 121;
  s.UpdateFactoryCopy = 131;
  s.UpdateNvStorage = 132;
  s.SkipSecureBootProtectionCheck = 141;
  s.EnableMultiFd = 151;
  const std::string bios = "BIOS.BIN";
  for (size_t i = 0; i < bios.size(); ++i) s.MFDFileBios[i] = bios[i];
  // A name that fills its field without a terminator.
  for (size_t i = 0; i < 64; ++i) s.MFDFileMe[i] = 'M';
  // Fields the dump leaves out.
  s.ForceFlashAll = 201;
  s.ForceFlashType[3] = 202;
  s.EnableLog = 1;
  s.LogLevel = 4;
  s.LogFileName[0] = 'L';
  s.ForceFlashAlp = 1;
  s.SkipMeInSecureUpdate = 1;

  const std::string before = Log();
  DumpFunctionalSwitch();
  const std::string log = Log();
  ASSERT_GE(log.size(), before.size());
  const std::string dump = log.substr(before.size());

  const std::vector<DumpSection> sections = {
      {"[General]",
       {{"Confirm", "11"},
        {"VerifyChecksum", "12"},
        {"DisableSecureCapsuleFlash", "13"},
        {"VendorID", "0x0a5c"},
        {"OLMICVersion", "0x0007"}}},
      {"[Model Name and Version]",
       {{"SkipModelCheck", "21"},
        {"CheckModelName", "22"},
        {"CheckVersion", "23"},
        {"ShowModelName", "24"},
        {"ShowVersion", "25"},
        {"AllowSameVersionUpdate", "26"},
        {"MultiModelName", "27"},
        {"VersionCheckByBios", "28"},
        {"EnableVersionFormat", "29"}}},
      {"[Query Map]", {{"QueryProtectMap", "31"}, {"QueryRegionMap", "32"}}},
      {"[AC DC]", {{"CheckAC", "41"}, {"CheckDC", "42"}}},
      {"[Retry Settings]",
       {{"SMIErrorRetryCount", "51"},
        {"SMIErrorRetryDelay", "100000"},
        {"VerifyErrorRetryCount", "4000000000"}}},
      {"[Flash Region]",
       {{"Bios", "61"}, {"GbE", "62"}, {"ME", "63"}, {"PlatformData", "64"}, {"DESC", "65"}}},
      {"[Flash Option]",
       {{"CompareBeforeWrite", "71"}, {"FlashDevice", "72"}, {"VerifyAfterWrite", "73"}}},
      {"[Partial Flash]",
       {{"FlashProtectArea", "81"},
        {"FlashAreaType", "82000"},
        {"UpdateFSA", "83"},
        {"UpdateOffset", "65536"},
        {"UpdateSize", "2097152"},
        {"UpdateAddress", "4286578688"}}},
      {"[EC]",
       {{"UpdateEcWithBiosAndPercentage", "91"},
        {"UpdateEcWithPercentage", "92"},
        {"UpdateEcWithBios", "93"},
        {"UpdateEc", "94"}}},
      {"[Final Action]", {{"Reboot", "101"}, {"Shutdown", "102"}, {"ClearCMOS", "103"}}},
      {"[Secure Flash Action Override]",
       {{"OverrideReboot", "111"},
        {"OverrideShutdown", "112"},
        {"OverrideS3", "113"},
        {"OverrideDoNothing", "114"}}},
      {"[Factory Copy]", {{"RestoreFactoryCopy", "121"}}},
      {"[Security Flash Factory Update]",
       {{"UpdateFactoryCopy", "131"}, {"UpdateNvStorage", "132"}}},
      {"[Engineering Error Disable Switch]", {{"SkipSecureBootProtectionCheck", "141"}}},
      {"[Multi FD]",
       {{"EnableMultiFd", "151"},
        {"MFDFileBios", "BIOS.BIN"},
        {"MFDFileMe", std::string(64, 'M')},
        {"MFDFileIni", ""}}},
  };
  EXPECT_EQ(dump, ExpectedDump(sections));

  // A few lines written out, as a check on the alignment itself.
  EXPECT_NE(dump.find("\r\n                          Confirm         11\r\n"), std::string::npos);
  EXPECT_NE(dump.find("\r\n                         VendorID         0x0a5c\r\n"),
            std::string::npos);
  EXPECT_NE(dump.find("\r\n\r\n[Engineering Error Disable Switch]\r\n"), std::string::npos);
  EXPECT_NE(dump.find("\r\n  [Security Flash Factory Update]\r\n"), std::string::npos);
  EXPECT_NE(dump.find("\r\n    UpdateEcWithBiosAndPercentage         91\r\n"), std::string::npos);
}

TEST_F(FunctionalSwitchTest, DumpBeforeInitialisationOnlyTellsTheConsole) {
  SetEnableDbgLog(4);
  DumpFunctionalSwitch();
  EXPECT_EQ(Log(), "");
  EXPECT_NE(Bed().conOut().Transcript().find(u"Functional switch not initialed\r\n"),
            std::string::npos);
}

TEST_F(FunctionalSwitchTest, DumpWithoutPoolLogsNothing) {
  InitialFunctionalSwitch(FALSE);
  SetEnableDbgLog(4);
  auto* bs = Bed().BootServices();
  const auto original = bs->AllocatePool;
  bs->AllocatePool = FailAllocatePool;
  DumpFunctionalSwitch();
  bs->AllocatePool = original;
  EXPECT_EQ(Log(), "");
}

}  // namespace
