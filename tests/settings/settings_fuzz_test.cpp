// Deterministic fuzzing of the settings loader: a fixed-seed generator of
// mutated and random Platform.ini texts (huge lines, missing terminators,
// lone CRs, '=' storms, section headers without ']', numbered keys out of
// range, NUL and 8-bit bytes) fed to LoadOption from pool buffers of
// exactly their size, under AddressSanitizer. Each load must return, keep
// every stored text terminated inside its field and leave no pool behind.
// The command-line check gets the same treatment.
//
// Built with -DFLASH_LIBFUZZER (and -fsanitize=fuzzer) the file instead
// provides LLVMFuzzerTestOneInput, which feeds one input to the loader and
// to the command-line check.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>
#endif

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "core/module_state.h"
#include "console/efi_globals.h"
#include "settings/platform_policy.h"
#include "settings/command_line_filter.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"
#include "host/samples.h"
#include "tests/support/fuzz_rng.h"

namespace {

using testfuzz::Rng;

const char* const kSections[] = {
    "CommonFlash",
    "MULTI_FD",
    "AC_Adapter",
    "Platform_Check",
    "PlatformVersion",
    "Bios_Version_Check",
    "BIOSVersionFormat",
    "FlashComplete",
    "FlashSecureBIOSOverride",
    "ForceFlash",
    "Region",
    "UpdateEC",
    "UpdateOEMME",
    "Log_file",
    "Others",
    "FactoryCopy",
    "SecurityFlashFactoryUpdate",
    "EngineeringErrorDisable",
    "MessageStringTable",
    "Unknown",
};

const char* const kKeys[] = {
    "Flag",
    "SwitchString",
    "ErrorMsg0A",
    "ErrorMsg13",
    "ErrorMsg14",
    "ErrorMsgff",
    "FD#00",
    "FD#99",
    "FD#100",
    "FD#-1",
    "BatteryCheck",
    "BatteryBound",
    "LauncherAcWarning",
    "SecurityAcWarning",
    "PlatformName0",
    "PlatformName1",
    "PlatformName20",
    "PlatformName21",
    "Version1",
    "Version20",
    "Version99999999999",
    "CheckByBios",
    "CheckByBiosErrorMessage",
    "BIOSVFEnable",
    "VersionFormat",
    "Action",
    "Pause",
    "PauseWarning",
    "EnableFlashSecureBIOSOverride",
    "ALL",
    "BB_PEI",
    "Password",
    "Type#00",
    "Type#0f",
    "Type#fe",
    "Type#ff",
    "Type#100",
    "Type#",
    "ALP",
    "BIOS",
    "GbE",
    "ME",
    "DESC",
    "Platform_Data",
    "Progress_Bar",
    "EC_DockWarning",
    "Ignore_21h",
    "MEFileName",
    "Command",
    "FileName",
    "Level",
    "DisableCompare",
    "DisableVerify",
    "VerifyErrorRetry",
    "SMIErrorRetryDelay",
    "SMIErrorRetry",
    "DisableSecureCapsuleFlash",
    "Restore",
    "UpdateNvStorage",
    "UpdateFactoryCopy",
    "SkipSecureBootProtectionCheck",
    "",
};

const char* const kValues[] = {
    "0",   "1",       "2",        "3",          "4",
    "9",   "255",     "300",      "4294967295", "99999999999999999999999",
    "-1",  "0x10",    "abc",      "2,0",        "\"quoted\"",
    "\"",  "\"\"",    "=",        "==",         "a=b=c",
    " 1 ", "Log.Txt", "XXXXNNXX", "",
};

std::string Case(Rng& rng, const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (rng.OneIn(3)) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return out;
}

std::string Junk(Rng& rng, size_t length) {
  static const char kAlphabet[] = "=[]; \r\n\t\"#%abcXYZ019\0\xff\x80";
  std::string s;
  for (size_t i = 0; i < length; ++i) s += kAlphabet[rng.Below(sizeof(kAlphabet) - 1)];
  return s;
}

std::string LineEnd(Rng& rng) {
  switch (rng.Below(6)) {
    case 0:
      return "\r";  // a lone CR
    case 1:
      return "\n";
    case 2:
      return "";  // runs into the next line
    default:
      return "\r\n";
  }
}

// One line of a generated text.
std::string Fragment(Rng& rng) {
  const std::string section = kSections[rng.Below(std::size(kSections))];
  const std::string key = kKeys[rng.Below(std::size(kKeys))];
  const std::string value = kValues[rng.Below(std::size(kValues))];
  switch (rng.Below(24)) {
    case 0:
      return "[" + Case(rng, section);  // header without ']'
    case 1:
      return std::string(1 + rng.Below(300), '=');  // '=' storm
    case 2:
      return Case(rng, key) + std::string(rng.Below(5), ' ') + std::string(1 + rng.Below(4), '=') +
             std::string(rng.Below(5), ' ') + value;
    case 3:
      return ";" + Case(rng, key) + "=" + value;
    case 4:
      return std::string(rng.Below(8), ' ') + ";[" + section + "]";
    case 5:
      return "[" + std::string(100 + rng.Below(60), 's') + "]";  // around a pattern's limit
    case 6:
      return std::string(100 + rng.Below(60), 'k') + "=1";
    case 7:
      if (!rng.OneIn(4)) return Case(rng, key) + "=" + value;
      return Case(rng, key) + "=" + std::string(900 + rng.Below(400), 'v');  // around a line
    case 8:
      return Junk(rng, rng.Below(80));
    case 9:
    case 10:
      return "[" + Case(rng, section) + "]";
    default:
      return Case(rng, key) + "=" + value;
  }
}

// The generators below feed the GoogleTest cases only, not the fuzzer entry.
[[maybe_unused]] std::string RandomText(Rng& rng) {
  std::string text;
  const size_t lines = rng.Below(50);
  for (size_t i = 0; i < lines; ++i) text += Fragment(rng) + LineEnd(rng);
  return text;
}

// The sample file with a handful of byte-level mutations.
[[maybe_unused]] std::string MutatedSample(Rng& rng, const std::string& sample) {
  std::string text = sample;
  const size_t mutations = 1 + rng.Below(12);
  for (size_t m = 0; m < mutations && !text.empty(); ++m) {
    const size_t at = rng.Below(text.size());
    switch (rng.Below(7)) {
      case 0:
        text[at] = static_cast<char>(rng.Next());
        break;
      case 1:
        text.erase(at, rng.Below(64));
        break;
      case 2:
        text.insert(at, Fragment(rng) + LineEnd(rng));
        break;
      case 3: {
        const size_t length = rng.Below(256);
        text.insert(at, text.substr(at, length));
        break;
      }
      case 4:
        text.resize(at);  // a cut anywhere, terminator gone
        break;
      case 5:
        text[at] = "=[];\r\n\0"[rng.Below(7)];
        break;
      default:
        text.insert(at, std::string(1 + rng.Below(16), '\r'));
        break;
    }
  }
  return text;
}

// Texts that stress one limit each.
[[maybe_unused]] std::string HugeText(Rng& rng) {
  switch (rng.Below(6)) {
    case 0:  // one huge line, no line end at all
      return "[Region]\nBIOS=" + std::string(20000 + rng.Below(50000), '1');
    case 1:  // a huge line with a key in it
      return "[Others]\n" + std::string(40000, ' ') + "SMIErrorRetry=" + std::string(30000, '9') +
             "\n";
    case 2:  // nothing but '='
      return std::string(30000 + rng.Below(30000), '=');
    case 3:  // nothing but CRs, then one LF
      return std::string(30000, '\r') + "\n";
    case 4: {  // many short lines
      std::string text;
      while (text.size() < 60000) text += Fragment(rng) + "\n";
      return text;
    }
    default: {  // very many comment lines
      std::string text;
      while (text.size() < 50000) text += ";c\n";
      return text + "[CommonFlash]\nSwitchString=x";
    }
  }
}

// A NUL within each text field of the settings and the switch's log name:
// nothing was stored past a field's end.
bool FieldsTerminated(std::string* which) {
  const INI_SETTINGS& s = g_sIniSettings;
  const auto ok = [](const CHAR8* field) {
    return std::memchr(field, 0, kIniTextBytes) != nullptr;
  };
  const CHAR8* singles[] = {s.szSwitchString,       s.szLauncherAcWarning,
                            s.szSecurityAcWarning,  s.szCheckByBiosErrorMessage,
                            s.szVersionFormat,      s.szPauseWarning,
                            s.szEcDockWarning,      s.szUpdateOemMeFileName,
                            s.szUpdateOemMeCommand, s.szLogFileName};
  for (const CHAR8* f : singles) {
    if (!ok(f)) return *which = "text field", false;
  }
  for (const auto& f : s.szErrorMsg) {
    if (!ok(f)) return *which = "ErrorMsg", false;
  }
  for (const auto& f : s.szMultiFd) {
    if (!ok(f)) return *which = "FD#", false;
  }
  for (const auto& f : s.szPlatformName) {
    if (!ok(f)) return *which = "PlatformName", false;
  }
  for (const auto& f : s.szPlatformVersion) {
    if (!ok(f)) return *which = "Version", false;
  }
  const auto* name = reinterpret_cast<const UINT8*>(g_sFunctionalSwitch.LogFileName);
  bool terminated = false;
  for (size_t i = 0; i + 1 < 512; i += 2)
    terminated = terminated || (name[i] == 0 && name[i + 1] == 0);
  if (!terminated) return *which = "LogFileName", false;
  return true;
}

// Flags hold 0 or 1 and the level at most 4, whatever the text said.
bool ValuesInRange(std::string* which) {
  const INI_SETTINGS& s = g_sIniSettings;
  const UINT8 flags[] = {s.byCommonFlash,
                         s.byCheckByBios,
                         s.byBiosVfEnable,
                         s.byFlashCompletePause,
                         s.byEnableFlashSecureBiosOverride,
                         s.byForceFlashAll,
                         s.byForceFlashAlp,
                         s.byRegionBios,
                         s.byRegionGbE,
                         s.byRegionMe,
                         s.byRegionDesc,
                         s.byRegionPlatformData,
                         s.byEcProgressBar,
                         s.byEcIgnore21h,
                         s.byDisableSecureCapsuleFlash,
                         s.byRestoreFactoryCopy,
                         s.byUpdateNvStorage,
                         s.byUpdateFactoryCopy,
                         s.bySkipSecureBootProtectionCheck};
  for (UINT8 f : flags) {
    if (f > 1) return *which = "flag", false;
  }
  for (UINT8 t : s.byForceFlashType) {
    if (t > 1) return *which = "type table", false;
  }
  if (s.dwLogLevel > 4) return *which = "level", false;
  return true;
}

// Loads Text from a pool buffer of exactly its size and checks what the
// loader keeps. Returns an empty string or what went wrong.
std::string FeedLoadOption(const std::string& text) {
  VOID* pool = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, text.empty() ? 1 : text.size(), &pool))) {
    return "no pool for the input";
  }
  std::memcpy(pool, text.data(), text.size());
  UINT32 size = static_cast<UINT32>(text.size());
  LoadOption(static_cast<CHAR8*>(pool), &size);

  std::string problem;
  std::string which;
  if (size > text.size()) {
    problem = "the normalized text grew";
  } else if (g_pbyIniBuffer == nullptr || g_dwIniBufferSize != size) {
    problem = "the kept text is not the normalized one";
  } else if (std::memcmp(g_pbyIniBuffer, pool, size) != 0 || g_pbyIniBuffer[size] != 0) {
    problem = "the kept text differs or is not terminated";
  } else if (!FieldsTerminated(&which)) {
    problem = which + " not terminated";
  } else if (!ValuesInRange(&which)) {
    problem = which + " out of range";
  }
  gBS->FreePool(pool);
  return problem;
}

// The command-line check over a wide text of exactly its size; the Error
// buffer is guarded on both sides.
std::string FeedCommandLine(const std::u16string& line, const std::vector<UINT8>& table) {
  std::vector<CHAR16> text(line.begin(), line.end());
  text.push_back(0);
  CHAR16 error[kFilterErrorChars + 2];
  for (CHAR16& c : error) c = 0xBEEF;
  std::vector<UINT8> copy = table;
  const BOOLEAN ok = ChkFilterTblArgv(copy.empty() ? nullptr : copy.data(),
                                      static_cast<UINT32>(copy.size()), text.data(), error + 1);
  if (error[0] != 0xBEEF || error[kFilterErrorChars + 1] != 0xBEEF) return "Error overrun";
  if (!ok) {
    bool terminated = false;
    for (UINT32 i = 1; i <= kFilterErrorChars; ++i) terminated = terminated || error[i] == 0;
    if (!terminated) return "Error not terminated";
  }
  return "";
}

[[maybe_unused]] std::u16string RandomCommandLine(Rng& rng) {
  static const char16_t* const kTokens[] = {
      u"-all", u"/ALL", u"-e:1,2,3", u"-E:",   u"-ft:", u"-?",       u"-h",     u"-zzz",   u"//",
      u"-",    u":",    u"/",        u"-bios", u"-GbE", u"-skipsbp", u"\u0161", u"\u0100", u"\t"};
  std::u16string line;
  const size_t tokens = rng.Below(40);
  for (size_t i = 0; i < tokens; ++i) {
    if (rng.OneIn(10)) {
      line += std::u16string(rng.Below(400), static_cast<char16_t>(u'a' + rng.Below(26)));
    } else {
      line += kTokens[rng.Below(std::size(kTokens))];
    }
    line += std::u16string(rng.Below(3), u' ');
    if (rng.OneIn(20)) line += static_cast<char16_t>(1 + rng.Below(0xFFFE));
  }
  return line;
}

std::vector<UINT8> RandomTable(Rng& rng) {
  std::vector<UINT8> table(rng.Below(10));
  for (UINT8& b : table) b = static_cast<UINT8>(rng.Next());
  return table;
}

// A filter block with a random table kept for the next loads, or none.
[[maybe_unused]] void KeepRandomFilter(Rng& rng) {
  ResetFilterBlockState();
  if (rng.OneIn(2)) return;
  const std::vector<UINT8> table = RandomTable(rng);
  std::vector<UINT8> block = {'$', 'C', 'M', 'D', 'F', 'I', 'L', 'T'};
  const UINT32 length = static_cast<UINT32>(12 + table.size());
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<UINT8>(length >> (8 * i)));
  block.insert(block.end(), table.begin(), table.end());
  KeepFilterBlock(block.data(), static_cast<UINT32>(block.size()));
}

void ResetModules() {
  ResetModuleStates();
}

// "DriverInit" as far as the settings go.
void StartDriver() {
  InitialFunctionalSwitch(TRUE);
  ResetIniSettings();
}

}  // namespace

#ifdef FLASH_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::TestBed* bed = new sim::TestBed();  // one bed for the whole run
  (void)bed;
  ResetModules();
  StartDriver();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!FeedLoadOption(text).empty()) __builtin_trap();
  // The same bytes as a command line (pairs of bytes as characters) over
  // a table taken from the first byte.
  std::u16string line;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    line += c;
  }
  std::vector<UINT8> table(size > 0 ? (data[0] % 9) : 0, size > 1 ? data[1] : 0);
  if (!FeedCommandLine(line, table).empty()) __builtin_trap();
  ResetModules();
  return 0;
}

#else

namespace {

class SettingsFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<sim::TestBed>();
    ResetModules();
    poolBefore_ = bed_->memory().LivePoolBlocks();
    StartDriver();
  }
  void TearDown() override {
    ResetModules();
    EXPECT_EQ(bed_->memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    for (const std::string& error : bed_->Errors()) ADD_FAILURE() << "test bed error: " << error;
    bed_.reset();
  }

  // Feeds Count texts from Make; every 40 texts the driver starts afresh,
  // in between the loads build on each other (and the kept buffer grows).
  template <typename Make>
  void Run(uint64_t seed, size_t count, Make make) {
    Rng rng(seed);
    size_t failures = 0;
    for (size_t i = 0; i < count && failures < 5; ++i) {
      if (i % 40 == 0) {
        ResetModules();
        StartDriver();
        KeepRandomFilter(rng);
        if (rng.OneIn(4)) SetEnableDbgLog(static_cast<UINT8>(rng.Below(6)));
      }
      const std::string text = make(rng);
      const std::string problem = FeedLoadOption(text);
      if (!problem.empty()) {
        ++failures;
        ADD_FAILURE() << "text " << i << " of seed " << seed << " (" << text.size()
                      << " bytes): " << problem;
      }
    }
    ResetModules();
    EXPECT_EQ(bed_->memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
  }

  std::unique_ptr<sim::TestBed> bed_;
  size_t poolBefore_ = 0;
};

TEST_F(SettingsFuzzTest, MutatedSampleFiles) {
  const std::string sample = samples::MakePlatformIni();
  Run(0x5EED0001, 1200, [&](Rng& rng) { return MutatedSample(rng, sample); });
}

TEST_F(SettingsFuzzTest, RandomTexts) {
  Run(0x5EED0002, 1500, [](Rng& rng) { return RandomText(rng); });
}

TEST_F(SettingsFuzzTest, HugeAndDegenerateTexts) {
  Run(0x5EED0003, 60, [](Rng& rng) { return HugeText(rng); });
  // The smallest texts, byte by byte.
  const std::string tiny[] = {"",
                              std::string(1, '\0'),
                              "\n",
                              "\r",
                              "=",
                              "[",
                              "]",
                              ";",
                              "[]\n",
                              "[a\n",
                              "=\n",
                              ";\n",
                              "\r\n",
                              "a=\n",
                              "[CommonFlash]"};
  for (const std::string& t : tiny) EXPECT_EQ(FeedLoadOption(t), "");
}

TEST_F(SettingsFuzzTest, CommandLines) {
  Rng rng(0x5EED0004);
  for (size_t i = 0; i < 3000; ++i) {
    const std::string problem = FeedCommandLine(RandomCommandLine(rng), RandomTable(rng));
    ASSERT_EQ(problem, "") << "command line " << i;
  }
}

}  // namespace

#endif
