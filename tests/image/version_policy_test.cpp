// The model and version checks of a new ROM image on the test bed with the
// virtual firmware: the comparisons (numeric components, character mask,
// model list), the firmware's verdict (45h), the image marker rule with the
// anti-theft flag of 1Ch, the console messages and statuses, the display
// strings, and images whose BVDT lies at their very end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "image/bvdt.h"
#include "image/version_policy.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "smi/interface_status.h"
#include "tests/support/smi_test_fixture.h"
#include "tests/support/version_check_settings.h"
#include "host/samples.h"
#include "tests/support/wide_text.h"

namespace {

using sim::vfw::PlatformConfig;

constexpr EFI_STATUS kOlder = kPolicyVersionOlder;

// A terminated CHAR8 copy of a text, for the functions that take CHAR8*.
class Text {
 public:
  explicit Text(const std::string& text) : bytes_(text.begin(), text.end()) { bytes_.push_back(0); }
  CHAR8* get() { return bytes_.data(); }
  std::string str() const { return std::string(bytes_.begin(), bytes_.end() - 1); }

 private:
  std::vector<CHAR8> bytes_;
};

void SetIniText(CHAR8* field, const std::string& text) {
  std::memset(field, 0, kIniTextBytes);
  std::memcpy(field, text.data(), text.size());
}

using testtext::Narrow;

// An image of `size` bytes (0xFF) with a BVDT record at `at`: "$BVDT$", the
// version marker at 13 and its text at 14, the model marker at 38 and its
// text at 39, each text followed by a NUL while the image lasts; bytes past
// the image's end are simply not written.
struct ImageShape {
  size_t size = 0x2000;
  std::optional<size_t> bvdt = 0x1000;
  std::string version = "1.01";
  std::string model = "VFW-PLAIN";
  char versionMarker = '$';
  char modelMarker = '$';
  std::optional<size_t> imageMarker;  // offset of 'p' 'T' 'A' '$'

  ImageShape Size(size_t n) const {
    return With([&](ImageShape& s) { s.size = n; });
  }
  ImageShape Bvdt(std::optional<size_t> at) const {
    return With([&](ImageShape& s) { s.bvdt = at; });
  }
  ImageShape Version(const std::string& v) const {
    return With([&](ImageShape& s) { s.version = v; });
  }
  ImageShape Model(const std::string& m) const {
    return With([&](ImageShape& s) { s.model = m; });
  }
  ImageShape NoVersionMarker() const {
    return With([](ImageShape& s) { s.versionMarker = '#'; });
  }
  ImageShape NoModelMarker() const {
    return With([](ImageShape& s) { s.modelMarker = '#'; });
  }
  ImageShape Marker(std::optional<size_t> at) const {
    return With([&](ImageShape& s) { s.imageMarker = at; });
  }

 private:
  template <typename F>
  ImageShape With(F change) const {
    ImageShape copy = *this;
    change(copy);
    return copy;
  }
};

std::vector<uint8_t> BuildImage(const ImageShape& shape) {
  const std::string version = shape.version + '\0';
  const std::string model = shape.model + '\0';
  std::vector<uint8_t> record(std::max<size_t>(64, 39 + model.size()), 0);
  std::memcpy(record.data(), "$BVDT$", 6);
  record[6] = 3;
  record[13] = static_cast<uint8_t>(shape.versionMarker);
  std::memcpy(record.data() + 14, version.data(), std::min<size_t>(version.size(), 38 - 14));
  record[38] = static_cast<uint8_t>(shape.modelMarker);
  std::memcpy(record.data() + 39, model.data(), model.size());

  std::vector<uint8_t> image(shape.size, 0xFF);
  if (shape.bvdt)
    for (size_t i = 0; i < record.size() && *shape.bvdt + i < image.size(); ++i)
      image[*shape.bvdt + i] = record[i];
  if (shape.imageMarker) std::memcpy(image.data() + *shape.imageMarker, "pTA$", 4);
  return image;
}

// The list entries of a comma-separated text; empty entries are kept, so
// ",AA" leaves the first entry empty.
std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

CHAR8* Bytes(std::vector<uint8_t>& image) {
  return reinterpret_cast<CHAR8*>(image.data());
}

class VersionPolicyTest : public smitest::SmiTest {
 protected:
  void TearDown() override {
    std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
    SmiTest::TearDown();
  }

  // The firmware reports its status, identity and anti-theft state as
  // Initialize asks for them (the anti-theft flag is only ever set, so each
  // boot starts from fresh firmware-interface modules).
  void Boot(PlatformConfig config) {
    ResetFirmwareInterfaceModules();
    UsePlatform(std::move(config));
    ASSERT_TRUE(FuncOlmic_10h());
    ASSERT_TRUE(FuncOlmic_11h());
    ASSERT_EQ(FuncOlmic_1Ch(), EFI_SUCCESS);
    ClearLog();
  }
  static PlatformConfig Running(const std::u16string& model, const std::u16string& version) {
    PlatformConfig c;
    c.identity.modelName = model;
    c.identity.modelVersion = version;
    return c;
  }
  // A fresh set of the switches and settings the checks read.
  static void Settings() { PlainVersionCheckSettings(); }
  // [Platform_Check] and [PlatformVersion] entries from comma-separated texts.
  static void List(const std::string& names, const std::string& versions = "") {
    const std::vector<std::string> n = Entries(names), v = Entries(versions);
    for (size_t i = 0; i < n.size(); ++i) SetIniText(g_sIniSettings.szPlatformName[i + 1], n[i]);
    for (size_t i = 0; i < v.size(); ++i) SetIniText(g_sIniSettings.szPlatformVersion[i + 1], v[i]);
  }

  // Console text written since the last call.
  std::string NewConsole() {
    const std::string all = Console();
    const std::string fresh = all.substr(std::min(consoleSeen_, all.size()));
    consoleSeen_ = all.size();
    return fresh;
  }

 private:
  size_t consoleSeen_ = 0;
};

// ---------------------------------------------------------------------------
// Every documented example with a comparison result.

TEST_F(VersionPolicyTest, DocumentedComparisonExamples) {
  enum Op { kBiosVer, kBiosVerFmt, kVersion, kPlatform };
  struct Case {
    const char* name;
    Op op;
    const char* format;  // BiosVerFmtCmp; PlatformCmp: the list
    const char* newText;
    const char* currentText;
    bool allowSame;  // VersionCmp
    EFI_STATUS expected;
    INT64 match;  // PlatformCmp
  };
  constexpr INT64 kNone = kPolicyNoMatchIndex;
  const Case cases[] = {
      {"5.12 is .0005.0012", kBiosVer, "", "5.12", "5.0012", false, 0, 0},
      {"V1.2A3 is .0001.0002", kBiosVer, "", "V1.2A3", "1.2", false, 0, 0},
      {"1.3 is older than 1.21", kBiosVer, "", "1.3", "1.21", false, kOlder, 0},
      {"1.2.0 is newer than 1.2", kBiosVer, "", "1.2.0", "1.2", false, '.', 0},
      {"1.10 is newer than 1.9", kBiosVer, "", "1.10", "1.9", false, '1' - '0', 0},
      {"1.10000 is older than 1.9999", kBiosVer, "", "1.10000", "1.9999", false, kOlder, 0},
      {"A1.2 equals B1.2", kBiosVer, "", "A1.2", "B1.2", false, 0, 0},
      {"XXNN: AB12 is newer than CD11", kBiosVerFmt, "XXNN", "AB12", "CD11", false, 1, 0},
      {"XXNN: AB1 is too short", kBiosVerFmt, "XXNN", "AB1", "CD11", false,
       kPolicyVersionFormatInvalid, 0},
      {"NNTD: 12a equals 12A", kBiosVerFmt, "NNTD", "12a", "12A", false, 0, 0},
      {"NNTD: 12A7 is newer than 12a", kBiosVerFmt, "NNTD", "12A7", "12a", false, '7', 0},
      {"NDN: a D inside the span", kBiosVerFmt, "NDN", "123", "123", false,
       kPolicyVersionFormatInvalid, 0},
      {"same version", kVersion, "", "1.05", "1.05", false, kPolicySameVersion, 0},
      {"same version allowed", kVersion, "", "1.05", "1.05", true, 0, 0},
      {"running version N/A", kVersion, "", "0.01", "N/A", false, kPolicyVersionNotComparable, 0},
      {"list AA BB, running BB", kPlatform, "AA,BB", "ZZ", "BB", false, 0, 1},
      {"all 20 entries empty", kPlatform, "", "BB", "BB", false, kPolicyModelNotListed, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings();
    Text format(c.format), newText(c.newText), current(c.currentText);
    INT64 match = 12345;
    switch (c.op) {
      case kBiosVer:
        EXPECT_EQ(BiosVerCmp(newText.get(), current.get()), c.expected);
        break;
      case kBiosVerFmt:
        EXPECT_EQ(BiosVerFmtCmp(format.get(), newText.get(), current.get()), c.expected);
        break;
      case kVersion:
        g_sFunctionalSwitch.AllowSameVersionUpdate = c.allowSame ? 1 : 0;
        EXPECT_EQ(VersionCmp(newText.get(), current.get()), c.expected);
        break;
      case kPlatform:
        g_sFunctionalSwitch.MultiModelName = 1;
        List(c.format);
        EXPECT_EQ(PlatformCmp(newText.get(), current.get(), &match), c.expected);
        EXPECT_EQ(match, c.match);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Numeric components.

TEST_F(VersionPolicyTest, NumericComponentsAreReadPieceByPiece) {
  std::string ones;  // 254 characters, 127 pieces
  for (int i = 0; i < 127; ++i) ones += "1.";
  struct Case {
    const char* name;
    std::string newText, currentText;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"empty pieces between dots are skipped", "1..2", "1.2", 0},
      {"spaces around a piece are stripped", " 1 . 2 ", "1.2", 0},
      {"a piece without a leading digit reads 0", "1.-5", "1.0", 0},
      {"reading stops at the first non-digit", "1.5-3", "1.5", 0},
      {"leading zeros do not count", "1.000005", "1.5", 0},
      {"a letter between digits ends the number", "1.2b7", "1.2", 0},
      {"a text of letters only has no pieces", "ABC", "", 0},
      {"no pieces against one piece", "", "1", kOlder},
      // Components beyond 32 bits keep their value: no wrap to a small
      // number, no negative number.
      {"2^32 against 1", "1.4294967296", "1.1", '4' - '0'},
      {"2^31 against 1", "1.2147483648", "1.1", '2' - '0'},
      {"twenty digits against ten", "1.99999999999999999999", "1.4294967295", '9' - '4'},
      {"254 digits against 253", std::string(254, '9'), std::string(253, '9'), '9'},
      // Texts are cut to 254 characters; the most pieces a text can hold fit.
      {"a difference past 254 characters is not seen", ones + "9", ones + "1", 0},
      {"127 pieces against 126", ones, ones.substr(0, 252), '.'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text newText(c.newText), current(c.currentText);
    EXPECT_EQ(BiosVerCmp(newText.get(), current.get()), c.expected);
    EXPECT_EQ(newText.str(), c.newText) << "the caller's text is not changed";
  }
  EXPECT_TRUE(LogHas("===> BiosVerCmp ["));
  EXPECT_TRUE(LogHas("<=== BiosVerCmp\n"));
}

// ---------------------------------------------------------------------------
// Character mask.

TEST_F(VersionPolicyTest, CharacterMaskRules) {
  constexpr EFI_STATUS kInvalid = kPolicyVersionFormatInvalid;
  struct Case {
    const char* name;
    const char* format;
    const char* newText;
    const char* currentText;
    EFI_STATUS expected;
    const char* formatAfter;  // Format as the call leaves it
  };
  const Case cases[] = {
      // A leading run of D compares the last characters; the versions'
      // characters behind the moved span stay and take part.
      {"leading D run", "DDNN", "AB12", "CD11", '2' - '1', "NNNN"},
      {"leading D run, shorter new version", "DDNN", "B12", "AB12", '2' - '1', "NNNN"},
      {"leading D run, older", "DDNN", "ZZ10", "AA11", kOlder, "NNNN"},
      {"only D: the whole texts", "DDD", "abc", "abd", kOlder, "DDD"},
      {"only D: longer than the format", "DDD", "abcd", "abc", kInvalid, "DDD"},
      {"X masks", "XN", "A1", "B1", 0, "XN"},
      {"dot masks", ".N", "A1", "B1", 0, ".N"},
      {"T is case-insensitive", "TN", "a1", "A1", 0, "TN"},
      {"N is exact", "NN", "a1", "A1", 'a' - 'A', "NN"},
      {"an unknown mask character", "ZN", "a1", "a1", kInvalid, "ZN"},
      {"a version longer than the format", "NNTD", "12a", "12345", kInvalid, "NNTD"},
      {"a version shorter than the span", "XXNN", "AB12", "C1", kInvalid, "XXNN"},
      {"an empty format", "", "1", "1", kInvalid, ""},
      {"an empty format and empty versions", "", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text format(c.format), newText(c.newText), current(c.currentText);
    EXPECT_EQ(BiosVerFmtCmp(format.get(), newText.get(), current.get()), c.expected);
    EXPECT_EQ(format.str(), c.formatAfter);
    EXPECT_EQ(newText.str(), c.newText);
    EXPECT_EQ(current.str(), c.currentText);
  }
  EXPECT_TRUE(LogHas("<=== BiosVerFmtCmp (version length invalid)\n"));
  EXPECT_TRUE(LogHas("<=== BiosVerFmtCmp (VersionFormat invalid)\n"));
}

// ---------------------------------------------------------------------------
// VersionCmp: the firmware's verdict, then the local rule.

TEST_F(VersionPolicyTest, TheFirmwareJudgesTheVersionFirst) {
  struct Case {
    const char* name;
    std::optional<uint8_t> verdict;  // 45h answer; none: not supported
    std::string newText;
    EFI_STATUS expected;
    bool asked;  // the firmware received the version
    const char* leave;
  };
  const Case cases[] = {
      {"allowed, then older by the local rule", 1, "1.00", kOlder, true, "VersionCmp"},
      {"allowed, then newer", 1, "1.02", '2' - '1', true, "VersionCmp"},
      {"refused although newer", 0, "1.02", kPolicyFirmwareRefusedVersion, true,
       "VersionCmp (BIOS refused the new version)"},
      {"45h not supported", std::nullopt, "1.02", kPolicyFirmwareCheckFailed, false,
       "VersionCmp (SMI_CheckCondData fail)"},
      {"an empty version is asked about too", 1, "", kPolicyVersionNotComparable, true,
       "VersionCmp (version not comparable)"},
      {"a version too long for the record", 1, std::string(113, '1'), kPolicyFirmwareCheckFailed,
       false, "VersionCmp (SMI_CheckCondData fail)"},
      {"the longest version the record holds", 1, std::string(112, '1'), 1, true, "VersionCmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config;
    if (c.verdict) config.conditionCheck = sim::vfw::ConditionCheckConfig{*c.verdict};
    Boot(config);
    Settings();
    g_sFunctionalSwitch.VersionCheckByBios = 1;
    Text newText(c.newText), current("1.01");
    EXPECT_EQ(VersionCmp(newText.get(), current.get()), c.expected);
    ASSERT_EQ(Platform().ConditionRequests().size(), c.asked ? 1u : 0u);
    if (c.asked) {
      const auto& request = Platform().ConditionRequests()[0];
      EXPECT_EQ(request.dataType, 4);
      EXPECT_EQ(request.dataFormat, 1);
      EXPECT_EQ(std::string(request.data.begin(), request.data.end()), c.newText);
    }
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.leave + "\n")) << Log();
  }

  // Without VersionCheckByBios the firmware is not asked.
  PlatformConfig config;
  config.conditionCheck = sim::vfw::ConditionCheckConfig{0};
  Boot(config);
  Settings();
  Text newText("1.02"), current("1.01");
  EXPECT_EQ(VersionCmp(newText.get(), current.get()), EFI_STATUS{1});
  EXPECT_EQ(Platform().CallCount(0x45), 0u);
}

TEST_F(VersionPolicyTest, TheMaskComesFromAWorkCopyOfVersionFormat) {
  Settings();
  g_sFunctionalSwitch.EnableVersionFormat = 1;
  SetIniText(g_sIniSettings.szVersionFormat, "DDNN");
  Text newText("AB12"), current("CD11");
  EXPECT_EQ(VersionCmp(newText.get(), current.get()), EFI_STATUS{1});
  EXPECT_STREQ(reinterpret_cast<const char*>(g_sIniSettings.szVersionFormat), "DDNN");

  // The numeric rule calls 1.2 and 1.02 equal; the mask does not.
  SetIniText(g_sIniSettings.szVersionFormat, "NNNN");
  Text a("1.20"), b("1.02");
  EXPECT_EQ(VersionCmp(a.get(), b.get()), EFI_STATUS{'2' - '0'});
  g_sFunctionalSwitch.EnableVersionFormat = 0;
  Text c("1.2"), d("1.02");
  EXPECT_EQ(VersionCmp(c.get(), d.get()), kPolicySameVersion);
}

// ---------------------------------------------------------------------------
// Model comparison.

TEST_F(VersionPolicyTest, ModelNamesAndTheModelList) {
  constexpr INT64 kNone = kPolicyNoMatchIndex;
  constexpr EFI_STATUS kMismatch = kPolicyModelMismatch;
  constexpr EFI_STATUS kNotListed = kPolicyModelNotListed;
  struct Case {
    const char* name;
    UINT8 multi;  // MultiModelName: on means 1
    const char* list;
    const char* newModel;
    const char* currentModel;
    EFI_STATUS expected;
    INT64 match;
    const char* leave;
  };
  const Case cases[] = {
      {"same names", false, "", "VFW-PLAIN", "VFW-PLAIN", 0, kNone, "PlatformCmp (0)\n"},
      {"different names", false, "", "VFW-OTHER", "VFW-PLAIN", kMismatch, kNone,
       "PlatformCmp (3)\n"},
      {"names differ in case", false, "", "vfw-plain", "VFW-PLAIN", kMismatch, kNone,
       "PlatformCmp (3)\n"},
      {"no list without MultiModelName", false, "VFW-PLAIN", "X", "VFW-PLAIN", kMismatch, kNone,
       "PlatformCmp (3)\n"},
      {"MultiModelName 2 is off", 2, "VFW-PLAIN", "X", "VFW-PLAIN", kMismatch, kNone,
       "PlatformCmp (3)\n"},
      {"first entry", true, "AA,BB", "", "AA", 0, 0, "PlatformCmp"},
      {"gaps, no match", true, ",AA,,,BB,", "CC", "CC", kNotListed, 4, "PlatformCmp"},
      {"gaps, match", true, ",AA,,,BB", "CC", "AA", 0, 1, "PlatformCmp"},
      {"the list is case-sensitive", true, "AA", "aa", "aa", kNotListed, 0, "PlatformCmp"},
      {"the twentieth entry", true, ",,,,,,,,,,,,,,,,,,,20", "", "20", 0, 19, "PlatformCmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings();
    ClearLog();
    g_sFunctionalSwitch.MultiModelName = c.multi;
    List(c.list);
    Text newModel(c.newModel), current(c.currentModel);
    INT64 match = 777;
    EXPECT_EQ(PlatformCmp(newModel.get(), current.get(), &match), c.expected);
    EXPECT_EQ(match, c.match);
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.leave + "\n")) << Log();
    EXPECT_EQ(PlatformCmp(newModel.get(), current.get(), nullptr), c.expected);
  }
}

// ---------------------------------------------------------------------------
// GetPlatformChkStatus: messages, the display version from the list, Orla.

TEST_F(VersionPolicyTest, ModelCheckMessagesAndTheListedVersion) {
  const std::string mismatch = "Model name not match.\r\n";
  const std::string notListed = "No matched ID in [Platform_Check].\r\n";
  struct Case {
    const char* name;
    uint16_t vendor;
    bool multi;
    uint32_t versionFlag;
    std::string list, versions;
    const char* displayModel;
    bool pass;
    std::string console;
    std::string displayVersion;  // after the call; "OLD" before it
  };
  const uint16_t plain = kVendorIdDefault, orla = kVendorIdOrla;
  const Case cases[] = {
      {"same name", plain, false, 1, "", "", "VFW-PLAIN", true, "", "OLD"},
      {"other name", plain, false, 1, "", "", "VFW-OTHER", false, mismatch, "OLD"},
      {"listed, flag 1", plain, true, 1, "AA,VFW-PLAIN", "V1,V2", "ZZ", true, "", "V2"},
      {"listed, flag 0", plain, true, 0, "AA,VFW-PLAIN", "V1,V2", "ZZ", true, "", "OLD"},
      {"not listed, flag 1: the last entry", plain, true, 1, "AA,BB", "V1,V2", "VFW-PLAIN", false,
       notListed, "V2"},
      {"empty list", plain, true, 1, "", "V1", "VFW-PLAIN", false, notListed, "OLD"},
      {"a long version entry is cut", plain, true, 1, "VFW-PLAIN", std::string(80, 'v'), "", true,
       "", std::string(63, 'v')},
      // Orla decides itself (its box: tests/image/oem_prompts_test.cpp) and the
      // list's version is not shown.
      {"Orla, listed", orla, true, 1, "VFW-PLAIN", "V1", "", true, "", "OLD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config = Running(u"VFW-PLAIN", u"1.00");
    config.interface.vendorId = c.vendor;
    Boot(config);
    Settings();
    g_sFunctionalSwitch.MultiModelName = c.multi ? 1 : 0;
    g_sIniSettings.dwPlatformVersionFlag = c.versionFlag;
    List(c.list, c.versions);
    testtext::SetText(m_wcDispPlatformNew, kDisplayStringChars, c.displayModel);
    testtext::SetText(m_wcDispVersionNew, kDisplayStringChars, "OLD");
    NewConsole();

    EXPECT_EQ(GetPlatformChkStatus(), c.pass ? TRUE : FALSE);
    EXPECT_EQ(NewConsole(), c.console);
    EXPECT_EQ(Narrow(m_wcDispVersionNew), c.displayVersion);
    EXPECT_TRUE(LogHas("===> GetPlatformChkStatus ["));
  }
}

// ---------------------------------------------------------------------------
// CheckNewRomFVPlatformInfo over images with a BVDT.

void NoSetup() {}
void AllowSame() {
  g_sFunctionalSwitch.AllowSameVersionUpdate = 1;
}
void NoModelCheck() {
  g_sFunctionalSwitch.CheckModelName = 0;
}
void NoVersionCheck() {
  g_sFunctionalSwitch.CheckVersion = 0;
}
void NoChecks() {
  g_sFunctionalSwitch.CheckModelName = 0;
  g_sFunctionalSwitch.CheckVersion = 0;
}
void ShortFormat() {
  g_sFunctionalSwitch.EnableVersionFormat = 1;
  SetIniText(g_sIniSettings.szVersionFormat, "NN");
}
void ByBios() {
  g_sFunctionalSwitch.VersionCheckByBios = 1;
  SetIniText(g_sIniSettings.szCheckByBiosErrorMessage, "Not %s with this BIOS.");
}

TEST_F(VersionPolicyTest, ImageChecksStatusesAndMessages) {
  const std::string older = "The version of ROM file is not newer than current BIOS.\r\n";
  const std::string same = "The version of ROM file is the same as current BIOS.\r\n";
  const std::string format = "The version format in [BIOSVersionFormat] invalid.\r\n";
  const ImageShape image;
  struct Case {
    const char* name;
    ImageShape image;
    const char16_t* running;  // version
    void (*setup)();
    std::optional<uint8_t> verdict;  // 45h answer; none: not supported
    EFI_STATUS expected;
    std::string console;
    const char* leave;
  };
  const char* pass = "CheckNewRomFVPlatformInfo";
  const auto none = std::nullopt;
  const Case cases[] = {
      {"newer", image, u"1.00", NoSetup, none, 0, "", pass},
      {"older", image.Version("0.99"), u"1.00", NoSetup, none, kOlder, older,
       "CheckNewRomFVPlatformInfo (1)"},
      {"same", image.Version("1.00"), u"1.00", NoSetup, none, kPolicySameVersion, same,
       "CheckNewRomFVPlatformInfo (7)"},
      {"same, allowed", image.Version("1.00"), u"1.00", AllowSame, none, 0, "", pass},
      {"other model", image.Model("VFW-OTHER"), u"1.00", NoSetup, none, kOlder,
       "Model name not match.\r\n", "CheckNewRomFVPlatformInfo (1)"},
      {"other model, no model check", image.Model("VFW-OTHER"), u"1.00", NoModelCheck, none, 0, "",
       pass},
      {"older, no version check", image.Version("0.99"), u"1.00", NoVersionCheck, none, 0, "",
       pass},
      {"no BVDT", image.Bvdt(std::nullopt), u"1.00", NoSetup, none, kPolicyNoBvdt, "",
       "CheckNewRomFVPlatformInfo (2)"},
      {"no BVDT, no checks", image.Bvdt(std::nullopt), u"1.00", NoChecks, none, 0, "", pass},
      {"running version N/A", image.Version("0.01"), u"N/A", NoSetup, none, 0, "", pass},
      {"version format invalid", image, u"1.00", ShortFormat, none, kPolicyVersionFormatInvalid,
       format, "CheckNewRomFVPlatformInfo (8)"},
      {"the firmware check fails", image, u"1.00", ByBios, none, kPolicyFirmwareCheckFailed,
       "OLMIC 45h fail.\r\n", "CheckNewRomFVPlatformInfo (11)"},
      // The message is text, never a format.
      {"the firmware refuses", image, u"1.00", ByBios, 0, kPolicyFirmwareRefusedVersion,
       "Not %s with this BIOS.\r\n", "CheckNewRomFVPlatformInfo (12)"},
      {"the firmware allows", image, u"1.00", ByBios, 1, 0, "", pass},
      // Without the version marker the new version is empty: not comparable.
      {"no version marker", image.Version("0.50").NoVersionMarker(), u"1.00", NoSetup, none, 0, "",
       pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config = Running(u"VFW-PLAIN", c.running);
    if (c.verdict) config.conditionCheck = sim::vfw::ConditionCheckConfig{*c.verdict};
    Boot(config);
    Settings();
    c.setup();
    NewConsole();
    std::vector<uint8_t> bytes = BuildImage(c.image);
    EXPECT_EQ(CheckNewRomFVPlatformInfo(Bytes(bytes), static_cast<UINT32>(bytes.size())),
              c.expected);
    EXPECT_EQ(NewConsole(), c.console);
    EXPECT_TRUE(LogHas("===> CheckNewRomFVPlatformInfo ["));
    EXPECT_TRUE(LogHas(std::string("<=== ") + c.leave + "\n")) << Log();
  }
}

TEST_F(VersionPolicyTest, TheDisplayStringsComeFromTheBvdt) {
  Boot(Running(u"VFW-PLAIN", u"1.00"));
  const ImageShape image;
  struct Case {
    const char* name;
    ImageShape image;
    const char* before;  // both display strings before the call
    EFI_STATUS expected;
    std::string model, version;
  };
  const Case cases[] = {
      {"both fields", image, "OLD", 0, "VFW-PLAIN", "1.01"},
      // Without the model marker the earlier display model is the new model.
      {"no model marker, the earlier model fits", image.Model("VFW-OTHER").NoModelMarker(),
       "VFW-PLAIN", 0, "VFW-PLAIN", "1.01"},
      {"no model marker, the earlier model differs", image.NoModelMarker(), "OLD", kOlder, "OLD",
       "1.01"},
      {"no version marker", image.Version("9.99").NoVersionMarker(), "OLD", 0, "VFW-PLAIN", "OLD"},
      {"a long model name is cut to 63 characters", image.Model(std::string(100, 'M')), "OLD",
       kOlder, std::string(63, 'M'), "1.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings();
    testtext::SetText(m_wcDispPlatformNew, kDisplayStringChars, c.before);
    testtext::SetText(m_wcDispVersionNew, kDisplayStringChars, c.before);
    std::vector<uint8_t> bytes = BuildImage(c.image);
    EXPECT_EQ(CheckNewRomFVPlatformInfo(Bytes(bytes), static_cast<UINT32>(bytes.size())),
              c.expected);
    EXPECT_EQ(Narrow(m_wcDispPlatformNew), c.model);
    EXPECT_EQ(Narrow(m_wcDispVersionNew), c.version);
  }

  // With both checks off nothing is read from the image.
  Settings();
  NoChecks();
  testtext::SetText(m_wcDispPlatformNew, kDisplayStringChars, "OLD");
  std::vector<uint8_t> bytes = BuildImage(image);
  EXPECT_EQ(CheckNewRomFVPlatformInfo(Bytes(bytes), static_cast<UINT32>(bytes.size())), 0u);
  EXPECT_EQ(Narrow(m_wcDispPlatformNew), "OLD");
  EXPECT_TRUE(LogHas("Check Platform (0)\r\nCheck Version  (0)\r\n"));
}

// ---------------------------------------------------------------------------
// The image marker rule.

TEST_F(VersionPolicyTest, ImageMarkerRule) {
  constexpr EFI_STATUS kMissing = kPolicyImageMarkerMissing;
  constexpr size_t kSize = 0x2000;
  const std::optional<size_t> absent;
  struct Case {
    const char* name;
    uint8_t minor;      // interface 0x18xx
    uint8_t antiTheft;  // CL of 1Ch
    bool updateEc, updateEcWithPercentage;
    std::optional<size_t> marker;
    UINT32 romSize;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"0x1805: not applied", 0x05, 0x80, false, false, absent, kSize, 0},
      {"0x1806, flag set, no marker", 0x06, 0x80, false, false, absent, kSize, kMissing},
      {"0x1808, enrolled and passed", 0x08, 0xC7, false, false, absent, kSize, kMissing},
      {"0x1806, flag set, marker", 0x06, 0x80, false, false, 0x1F00, kSize, 0},
      {"a marker in the last bytes", 0x06, 0x80, false, false, kSize - 4, kSize, 0},
      {"a marker past RomSize", 0x06, 0x80, false, false, 0x1F00, 0x1F03, kMissing},
      {"no anti-theft feature: flag clear", 0x06, 0x00, false, false, absent, kSize, 0},
      {"EC update", 0x06, 0x80, true, false, absent, kSize, 0},
      {"EC update with percentage", 0x06, 0x80, false, true, absent, kSize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config;
    config.interface.majorVersion = 0x18;
    config.interface.minorVersion = c.minor;
    config.identity.antiTheft = c.antiTheft;
    Boot(config);
    Settings();
    NoChecks();  // the rule alone decides
    g_sFunctionalSwitch.UpdateEc = c.updateEc ? 1 : 0;
    g_sFunctionalSwitch.UpdateEcWithPercentage = c.updateEcWithPercentage ? 1 : 0;
    std::vector<uint8_t> bytes = BuildImage(ImageShape().Size(kSize).Bvdt(absent).Marker(c.marker));
    EXPECT_EQ(CheckNewRomFVPlatformInfo(Bytes(bytes), c.romSize), c.expected);
    if (c.expected == kMissing) {
      EXPECT_TRUE(LogHas("<=== CheckNewRomFVPlatformInfo (6)\n")) << Log();
      EXPECT_FALSE(LogHas("Check Platform (")) << "the rule comes first";
    }
    EXPECT_EQ(NewConsole(), "");
  }
}

// ---------------------------------------------------------------------------
// Images whose BVDT lies at their end: nothing past the last byte is read
// (the images are host buffers of exactly their size, so AddressSanitizer
// sees any read past them).

TEST_F(VersionPolicyTest, ABvdtAtTheImageEnd) {
  Boot(Running(u"VFW-PLAIN", u"0.50"));
  const std::vector<uint8_t> record = [] {
    std::vector<uint8_t> full = BuildImage(ImageShape().Size(64).Bvdt(0));
    return full;
  }();
  struct Case {
    const char* name;
    size_t tail;  // bytes of the record at the image's end
    bool checkModel;
    EFI_STATUS expected;
    std::string model, version;  // display strings afterwards ("OLD" before)
  };
  const Case cases[] = {
      // The markers lie past the end: no model (the earlier one stays), no
      // version (not comparable).
      {"only the signature", 5, false, 0, "OLD", "OLD"},
      {"only the signature, model check", 5, true, kOlder, "OLD", "OLD"},
      {"up to the version marker", 14, false, 0, "OLD", ""},
      {"a version cut by the end", 17, false, 0, "OLD", "1.0"},
      {"up to the model marker", 39, true, kOlder, "", "1.01"},
      {"a model name cut by the end", 44, true, kOlder, "VFW-P", "1.01"},
      {"a model name ending with the image", 48, true, 0, "VFW-PLAIN", "1.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings();
    g_sFunctionalSwitch.CheckModelName = c.checkModel ? 1 : 0;
    testtext::SetText(m_wcDispPlatformNew, kDisplayStringChars, "OLD");
    testtext::SetText(m_wcDispVersionNew, kDisplayStringChars, "OLD");
    std::vector<uint8_t> image(0x100, 0xFF);
    std::copy(record.begin(), record.begin() + c.tail, image.end() - c.tail);
    EXPECT_EQ(CheckNewRomFVPlatformInfo(Bytes(image), static_cast<UINT32>(image.size())),
              c.expected);
    EXPECT_EQ(Narrow(m_wcDispPlatformNew), c.model);
    EXPECT_EQ(Narrow(m_wcDispVersionNew), c.version);
  }

  // No image at all, an empty one, or a BVDT past RomSize.
  Settings();
  EXPECT_EQ(CheckNewRomFVPlatformInfo(nullptr, 0x1000), kPolicyNoBvdt);
  std::vector<uint8_t> image = BuildImage(ImageShape().Size(0x2000).Bvdt(0x1000));
  EXPECT_EQ(CheckNewRomFVPlatformInfo(Bytes(image), 0x1004), kPolicyNoBvdt);
  EXPECT_EQ(CheckNewRomFVPlatformInfo(Bytes(image), 0), kPolicyNoBvdt);
}

// ---------------------------------------------------------------------------
// The sample BIOS with the sample Platform.ini: its model list holds the
// sample platform, and VersionFormat XXXXNNNN compares the last four
// characters of the version "TK4N0103": its own neighbours compare as they
// should.

TEST_F(VersionPolicyTest, TheSampleImageWithTheSampleSettings) {
  struct Case {
    const char* name;
    const char16_t* model;
    const char16_t* version;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"an older running BIOS", u"K4N-QEMU-Q35", u"TK4N0099", 0},
      {"the version just before", u"K4N-QEMU-Q35", u"TK4N0102", 0},
      {"the same version", u"K4N-QEMU-Q35", u"TK4N0103", kPolicySameVersion},
      {"the same digits, other masked characters", u"K4N-QEMU-Q35", u"AAAA0103",
       kPolicySameVersion},
      {"the version just after", u"K4N-QEMU-Q35", u"TK4N0104", kOlder},
      {"a newer running BIOS", u"K4N-QEMU-Q35", u"TK4N0200", kOlder},
      {"another platform", u"K4N-OTHER", u"TK4N0099", kOlder},
  };
  std::vector<uint8_t> image = samples::MakeBiosImage();
  const std::string ini = samples::MakePlatformIni();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(Running(c.model, c.version));
    std::vector<CHAR8> text(ini.begin(), ini.end());
    UINT32 size = static_cast<UINT32>(text.size());
    LoadOption(text.data(), &size);
    ASSERT_STREQ(reinterpret_cast<const char*>(g_sIniSettings.szVersionFormat), "XXXXNNNN");
    FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
    sw.CheckModelName = 1;
    sw.CheckVersion = 1;
    sw.MultiModelName = 1;
    sw.EnableVersionFormat = 1;
    sw.AllowSameVersionUpdate = 0;
    sw.VersionCheckByBios = 0;
    ResetBvdtState();
    EXPECT_EQ(CheckNewRomFVPlatformInfo(Bytes(image), static_cast<UINT32>(image.size())),
              c.expected);
    EXPECT_EQ(Narrow(m_wcDispPlatformNew), std::string(samples::kModelName));
    EXPECT_EQ(Narrow(m_wcDispVersionNew), std::string(samples::kBiosVersion));
  }
}

}  // namespace
