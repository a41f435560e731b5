// Command-line options against the firmware's filter table, the usage
// screen, the Platform.ini settings the filter forces, the filter block the
// core keeps and the protocol slots that use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "console/wait_key.h"
#include "core/module_state.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "settings/command_line_filter.h"
#include "settings/filter_block.h"
#include "settings/ini_settings.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Str;

using Table = std::vector<UINT8>;

Table AllPermitted() {
  return Table(8, 0xFF);
}

Table OnlyBit(int byte, int bit) {
  Table t(8, 0);
  t[byte] = static_cast<UINT8>(1 << bit);
  return t;
}

Table AllButBit(int byte, int bit) {
  Table t = AllPermitted();
  t[byte] = static_cast<UINT8>(~(1 << bit));
  return t;
}

std::vector<UINT8> FilterBlock(const Table& table, UINT32 lengthField) {
  std::vector<UINT8> block = {'$', 'C', 'M', 'D', 'F', 'I', 'L', 'T'};
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<UINT8>(lengthField >> (8 * i)));
  block.insert(block.end(), table.begin(), table.end());
  return block;
}

std::vector<UINT8> FilterBlock(const Table& table) {
  return FilterBlock(table, static_cast<UINT32>(12 + table.size()));
}

class CommandLineFilterTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    poolBefore_ = Bed().memory().LivePoolBlocks();
  }
  void TearDown() override {
    ResetModuleStates();
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    TestBedTest::TearDown();
  }

  struct Check {
    bool accepted;
    std::u16string error;
  };
  // ChkFilterTblArgv over a table (an empty one is no table), with the
  // command line in a buffer of exactly its size.
  Check Run(const Table& table, const std::u16string& commandLine) {
    std::vector<CHAR16> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    CHAR16 error[kFilterErrorChars + 4];
    for (CHAR16& c : error) c = u'#';
    Table copy = table;
    const BOOLEAN ok = ChkFilterTblArgv(copy.empty() ? nullptr : copy.data(),
                                        static_cast<UINT32>(copy.size()), line.data(), error);
    EXPECT_EQ(error[kFilterErrorChars], u'#') << "Error written past its 12 characters";
    return {ok == TRUE, ok ? u"" : Str(error)};
  }

 private:
  size_t poolBefore_ = 0;
};

TEST_F(CommandLineFilterTest, CommandLines) {
  struct Case {
    const char* name;
    Table table;
    std::u16string commandLine;
    bool accepted;
    std::u16string error;
  };
  Table byte2 = {0x00, 0x00, 0x01};
  Table fsa = OnlyBit(1, 3);
  Table all = OnlyBit(0, 0);
  const Case cases[] = {
      {"no table accepts anything", {}, u"-xyz /q -?", true, u""},
      {"permitted region", byte2, u"-BIOS", true, u""},
      {"region not permitted", byte2, u"-BIOS -gbe", false, u"-gbe"},
      {"slash form", all, u"/ALL", true, u""},
      {"only the first slash", all, u"//all", false, u"//all"},
      {"value cut after the colon", fsa, u"-E:100,200,FFFF0000", true, u""},
      {"refused token cut to 11", OnlyBit(0, 0), u"-E:100,200,FFFF0000", false, u"-E:100,200,"},
      {"unknown after known", all, u"-all -zzz", false, u"-zzz"},
      {"blank runs", all, u"   -all    -ALL  ", true, u""},
      {"empty line", all, u"", true, u""},
      {"only blanks", all, u"     ", true, u""},
      {"no prefix match", all, u"-al", false, u"-al"},
      {"no longer match", all, u"-allx", false, u"-allx"},
      {"long refused token", all, u"-averyverylongoption", false, u"-averyveryl"},
      {"one byte permits nothing later", Table{0xFF}, u"-all -fn", false, u"-fn"},
      {"help by letter", OnlyBit(6, 0), u"-h -? /H", true, u""},
      {"value of -ft:", OnlyBit(1, 1), u"-FT:20", true, u""},
      {"-ft without colon", OnlyBit(1, 1), u"-ft", false, u"-ft"},
      {"-pbi:", OnlyBit(1, 2), u"-pbi:x.bin", true, u""},
      // The tab is no separator: the whole token is unknown.
      {"tab", all, u"-all\t-all", false, u"-all\t-all"},
      // A character beyond 8 bits never stands for an option character,
      // nor ends the examined text.
      {"wide letter", all, u"-\u0161ll", false, u"-\u0161ll"},
      {"wide NUL byte", all, u"-all \u0100-zzz", false, u"\u0100-zzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Check check = Run(c.table, c.commandLine);
    EXPECT_EQ(check.accepted, c.accepted);
    EXPECT_EQ(check.error, c.error);
  }
}

// Every option and the bit that permits it: accepted with only that bit,
// refused with every bit but that one.
TEST_F(CommandLineFilterTest, OptionBits) {
  struct Option {
    const char16_t* token;
    int byte;
    int bit;
  };
  const Option options[] = {
      {u"-all", 0, 0},     {u"-b", 0, 1},    {u"-fm", 0, 2},    {u"-fv", 0, 3},
      {u"-fd", 0, 4},      {u"-fe", 0, 5},   {u"-fl", 0, 6},    {u"-fp", 0, 7},
      {u"-fn", 1, 0},      {u"-ft:1", 1, 1}, {u"-pbi:2", 1, 2}, {u"-e:1,2,3", 1, 3},
      {u"-unvs", 1, 5},    {u"-ufc", 1, 6},  {u"-alp", 1, 7},   {u"-bios", 2, 0},
      {u"-gbe", 2, 1},     {u"-me", 2, 2},   {u"-desc", 2, 3},  {u"-pdr", 2, 4},
      {u"-ec", 3, 1},      {u"-ecp", 3, 2},  {u"-ecb", 3, 3},   {u"-ecbp", 3, 4},
      {u"-ab", 4, 0},      {u"-ac", 4, 1},   {u"-acb", 4, 2},   {u"-mc", 4, 3},
      {u"-skipsbp", 4, 7}, {u"-h", 6, 0},    {u"-?", 6, 0},     {u"-g", 6, 2},
      {u"-u", 6, 3},       {u"-pq", 6, 5},   {u"-pr", 6, 6},    {u"-dc", 6, 7},
      {u"-n", 7, 0},       {u"-r", 7, 1},    {u"-s", 7, 2},
  };
  for (const Option& o : options) {
    const std::u16string token(o.token);
    SCOPED_TRACE(std::string(token.begin(), token.end()));
    EXPECT_TRUE(Run(OnlyBit(o.byte, o.bit), o.token).accepted);
    EXPECT_FALSE(Run(AllButBit(o.byte, o.bit), o.token).accepted);
  }
  // Options that do not exist, also where a bit is free.
  for (const char16_t* token : {u"-c", u"-di", u"-v", u"-rt:1,2", u"-vrt:3", u"-x"}) {
    EXPECT_FALSE(Run(AllPermitted(), token).accepted);
  }
}

// Tokens longer than the 128-byte work buffer are refused whole; the
// whole command line is examined, however long.
TEST_F(CommandLineFilterTest, LongInput) {
  const Table fsa = OnlyBit(1, 3);
  const std::u16string fits = u"-e:" + std::u16string(124, u'1');  // 127 characters
  EXPECT_TRUE(Run(fsa, fits).accepted);
  const Check tooLong = Run(fsa, fits + u"1");
  EXPECT_FALSE(tooLong.accepted);
  EXPECT_EQ(tooLong.error, u"-e:11111111");
  const Check huge = Run(fsa, std::u16string(5000, u'x'));
  EXPECT_FALSE(huge.accepted);
  EXPECT_EQ(huge.error, std::u16string(11, u'x'));

  const std::u16string line = u"-e:1 " + std::u16string(700, u' ') + u"-zzz";
  const Check tail = Run(fsa, line);
  EXPECT_FALSE(tail.accepted) << "a refused option beyond 511 characters is still found";
  EXPECT_EQ(tail.error, u"-zzz");
}

TEST_F(CommandLineFilterTest, NullArguments) {
  Table t = OnlyBit(0, 0);
  CHAR16 error[kFilterErrorChars] = {};
  EXPECT_TRUE(ChkFilterTblArgv(t.data(), 1, nullptr, error));
  CHAR16 line[] = {'-', 'x', 0};
  EXPECT_FALSE(ChkFilterTblArgv(t.data(), 1, line, nullptr));
  EXPECT_TRUE(ChkFilterTblArgv(nullptr, 8, line, error)) << "no table, no filtering";
}

TEST_F(CommandLineFilterTest, TableIsLoggedBeforeTheCheck) {
  SetEnableDbgLog(4);
  Table t = {0x01, 0x80};
  EXPECT_FALSE(Run(t, u"-all -zz").accepted);
  const std::string log = Bed().fs().ReadHostFile("TarvexFlash.Log");
  EXPECT_NE(log.find("===== Filter Table ===== \n0000:  01 80 "), std::string::npos) << log;
  EXPECT_NE(log.find("<=== ChkFilterTblArgv (Unknown option)\n"), std::string::npos) << log;
}

// ---- Usage screen ----

const char16_t* const kUsageLines[] = {
    u"-? , H            This flash utility help.",
    u"-AB               Check battery life percent.",
    u"-AC               Do not check ac plug in.",
    u"-ACB              Check AC plug-in & battery percentage.",
    u"-ALL              Flash all.",
    u"-B                Flash PEI volume.",
    u"-BIOS             Flash BIOS region.",
    u"-C                Clear CMOS.",
    u"-DC               Disable comparison in force flash process.",
    u"-DESC             Flash DESC region.",
    u"-DI               Disable ID display.",
    u"-E:Offset(Hex),Size(Hex),Address(Hex)\n\r                          Update fix size from "
    u"file offset to physical address.",
    u"-ECBP             Flash EC with BIOS with percentage",
    u"-ECB              Flash EC with BIOS",
    u"-ECP              Flash EC with percentage",
    u"-EC               Flash EC",
    u"-FD               Flash DXE.",
    u"-FE               Flash EC.",
    u"-FL               Flash Logo.",
    u"-FM               Flash CPU Microcode.",
    u"-FN               Flash OEM NVS.",
    u"-FP               Flash password.",
    u"-FT:Type          Flash OEM special type.",
    u"-FV               Flash Variable",
    u"-G                Save current BIOS to file.",
    u"-GbE              Flash GbE region.",
    u"-MC               Skip all platform model check.",
    u"-ME               Flash ME region.",
    u"-N                Do not reboot after flash.",
    u"-PDR              Flash Platform Data region.",
    u"-PQ               Query ROM protection MAP in current ROM.",
    u"-PR               Query region MAP in current ROM.",
    u"-R                Reboot after flash.",
    u"-RT:Times,Delay   When SMI error, retry how many times and\n\r                          "
    u"delay how many milliseconds between each retry.",
    u"-S                Shutdown after flash.",
    u"-U                Show confirm message.",
    u"-V                Verify file integrity.",
    u"-VRT:Times        When verify error, retry how many times.",
};
constexpr size_t kUsageCount = sizeof(kUsageLines) / sizeof(kUsageLines[0]);
// Entries without a filter bit (shown only without a table), by index.
const size_t kUnfiltered[] = {7, 10, 11, 33, 36, 37};

const std::u16string kPause = u"\r\n Press a key to continue";

// Text as the console receives it from Print: a line feed without a
// carriage return before it becomes CR LF.
std::u16string AsPrinted(const std::u16string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r')) out += u'\r';
    out += text[i];
  }
  return out;
}

// The screen of the given entries, with the pause before the entry at
// position pauseBefore of that list.
std::u16string Screen(const std::vector<size_t>& entries, size_t pauseBefore) {
  std::u16string s;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == pauseBefore) s += kPause;
    s += u"\r\n        " + std::u16string(kUsageLines[entries[i]]);
  }
  return AsPrinted(s + u"\r\n");
}

TEST_F(CommandLineFilterTest, UsageScreenWithoutTablePausesOnceBeforeFlashLogo) {
  ASSERT_EQ(kUsageCount, 38u);
  Bed().conIn().PushKeys(u"x");
  DisplayUsage(nullptr, 0);
  std::vector<size_t> all;
  for (size_t i = 0; i < kUsageCount; ++i) all.push_back(i);
  // 4 lines, one per entry and two for "-E:": 24 at entry 19 ("-FL").
  EXPECT_EQ(Bed().conOut().Transcript(), Screen(all, 18));
  EXPECT_EQ(Bed().conIn().KeysRead(), 1u);
  EXPECT_EQ(Bed().conIn().Pending(), 0u);
}

TEST_F(CommandLineFilterTest, UsageScreenWithTableShowsPermittedLinesOnly) {
  struct Case {
    const char* name;
    Table table;
    std::vector<size_t> shown;
    size_t pauseBefore;  // position in shown; shown.size() for none
    size_t keys;
  };
  std::vector<size_t> withBits;
  for (size_t i = 0; i < kUsageCount; ++i) {
    if (std::find(std::begin(kUnfiltered), std::end(kUnfiltered), i) == std::end(kUnfiltered))
      withBits.push_back(i);
  }
  const Case cases[] = {
      // 32 entries of one line each: the counter reaches 24 at the 20th.
      {"all bits", AllPermitted(), withBits, 19, 1},
      // Only byte 2: BIOS, DESC, GbE, ME, PDR.
      {"regions", Table{0x00, 0x00, 0x1F}, {6, 9, 25, 27, 29}, 5, 0},
      {"nothing permitted", Table{0x00}, {}, 0, 0},
      {"help only, beyond a short table",
       Table{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
       {0},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed().conOut().ClearTranscript();
    const size_t keysBefore = Bed().conIn().KeysRead();
    Bed().conIn().PushKeys(std::u16string(c.keys, u'k'));
    Table t = c.table;
    DisplayUsage(t.data(), static_cast<UINT32>(t.size()));
    EXPECT_EQ(Bed().conOut().Transcript(), Screen(c.shown, c.pauseBefore));
    EXPECT_EQ(Bed().conIn().KeysRead() - keysBefore, c.keys);
  }
  const std::u16string screen = Bed().conOut().Transcript();
  EXPECT_EQ(screen.find(u"-C    "), std::u16string::npos);
  EXPECT_EQ(screen.find(u"-V    "), std::u16string::npos);
}

// The wait polls until a key arrives, stalling between polls so that time
// passes, and takes exactly one key.
TEST_F(CommandLineFilterTest, WaitForAnyKeyPollsWithStalls) {
  Bed().conIn().SetPollLimits(5, 60ULL * 1000 * 1000);
  Bed().conIn().SetExhaustedHandler([this](const std::string&) { Bed().conIn().PushKeys(u"ab"); });
  const uint64_t start = Bed().clock().NowMicroseconds();
  WaitForAnyKey();
  EXPECT_GE(Bed().clock().NowMicroseconds() - start, 5000u);
  EXPECT_EQ(Bed().conIn().KeysRead(), 1u);
  EXPECT_EQ(Bed().conIn().Pending(), 1u);
  EXPECT_EQ(TakeErrors().size(), 1u) << "the test bed notes the empty polls";
}

// ---- Settings forced by the filter ----

TEST_F(CommandLineFilterTest, IniSettingsForcedByEachBit) {
  struct Probe {
    const char* name;
    std::function<UINT32&(INI_SETTINGS&)> number;  // set for UINT32 settings
    std::function<UINT8&(INI_SETTINGS&)> flag;     // set for UINT8 settings
    UINT32 unforced;
    UINT32 forced;
    std::vector<std::pair<int, int>> bits;
  };
#define N(f) [](INI_SETTINGS& s) -> UINT32& { return s.f; }, nullptr
#define F(f) nullptr, [](INI_SETTINGS& s) -> UINT8& { return s.f; }
#define T(t) nullptr, [](INI_SETTINGS& s) -> UINT8& { return s.byForceFlashType[t]; }
  const Probe probes[] = {
      {"ALL", F(byForceFlashAll), 1, 0, {{0, 0}}},
      {"type 00", T(0x00), 1, 0, {{0, 1}}},
      {"type 01", T(0x01), 1, 0, {{0, 2}}},
      {"type 02", T(0x02), 1, 0, {{0, 3}}},
      {"type 03", T(0x03), 1, 0, {{0, 4}}},
      {"type 04", T(0x04), 1, 0, {{0, 5}}},
      {"type 05", T(0x05), 1, 0, {{0, 6}}},
      {"type 0F", T(0x0F), 1, 0, {{0, 7}}},
      {"type 10", T(0x10), 1, 0, {{1, 0}}},
      {"type 06", T(0x06), 1, 0, {{1, 1}}},
      {"type 0E", T(0x0E), 1, 0, {{1, 1}}},
      {"type 11", T(0x11), 1, 0, {{1, 1}}},
      {"type FE", T(0xFE), 1, 0, {{1, 1}}},
      {"UpdateNvStorage", F(byUpdateNvStorage), 1, 0, {{1, 5}}},
      {"UpdateFactoryCopy", F(byUpdateFactoryCopy), 1, 0, {{1, 6}}},
      {"ALP", F(byForceFlashAlp), 1, 0, {{1, 7}}},
      {"BIOS", F(byRegionBios), 1, 0, {{2, 0}}},
      {"GbE", F(byRegionGbE), 1, 0, {{2, 1}}},
      {"ME", F(byRegionMe), 1, 0, {{2, 2}}},
      {"DESC", F(byRegionDesc), 1, 0, {{2, 3}}},
      {"Platform_Data", F(byRegionPlatformData), 1, 0, {{2, 4}}},
      {"Progress_Bar", F(byEcProgressBar), 0, 1, {{3, 2}, {3, 3}, {3, 4}}},
      {"SkipSecureBootProtectionCheck", F(bySkipSecureBootProtectionCheck), 1, 0, {{4, 7}}},
      {"BatteryCheck", N(dwBatteryCheck), 1, 0, {{5, 0}}},
      {"AC Flag", N(dwAcAdapterFlag), 0, 1, {{5, 1}}},
      {"Platform_Check Flag", N(dwPlatformCheckFlag), 1, 3, {{5, 2}}},
      {"PlatformVersion Flag", N(dwPlatformVersionFlag), 1, 0, {{5, 2}}},
      {"Bios_Version_Check Flag", N(dwBiosVersionCheckFlag), 0x10001, 2, {{5, 3}}},
      {"CheckByBios", F(byCheckByBios), 1, 0, {{5, 3}}},
      {"BIOSVFEnable", F(byBiosVfEnable), 1, 0, {{5, 3}}},
      {"Action", N(dwFlashCompleteAction), 0x100, 2, {{7, 3}}},
      {"Override", F(byEnableFlashSecureBiosOverride), 1, 0, {{7, 4}}},
      {"Override Action", N(dwFlashSecureBiosOverrideAction), 0x20003, 1, {{7, 4}}},
  };
#undef N
#undef F
#undef T
  const auto set = [](const Probe& p, INI_SETTINGS& s, UINT32 v) {
    if (p.number) {
      p.number(s) = v;
    } else {
      p.flag(s) = static_cast<UINT8>(v);
    }
  };
  const auto get = [](const Probe& p, INI_SETTINGS& s) -> UINT32 {
    return p.number ? p.number(s) : p.flag(s);
  };
  auto baseline = std::make_unique<INI_SETTINGS>();
  std::memset(baseline.get(), 0x5A, sizeof(INI_SETTINGS));
  std::memset(baseline->byForceFlashType, 0, sizeof(baseline->byForceFlashType));
  for (const Probe& p : probes) set(p, *baseline, p.unforced);
  auto work = std::make_unique<INI_SETTINGS>();

  for (int byte = 0; byte < 8; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("bit " + std::to_string(byte) + "." + std::to_string(bit));
      *work = *baseline;
      Table t = AllButBit(byte, bit);
      EXPECT_TRUE(ChkFilterTblIni(t.data(), static_cast<UINT32>(t.size()), work.get()));
      for (const Probe& p : probes) {
        const bool forcedHere =
            std::find(p.bits.begin(), p.bits.end(), std::make_pair(byte, bit)) != p.bits.end();
        EXPECT_EQ(get(p, *work), forcedHere ? p.forced : p.unforced) << p.name;
        set(p, *work, p.unforced);
      }
      // Nothing else was touched.
      EXPECT_EQ(std::memcmp(work.get(), baseline.get(), sizeof(INI_SETTINGS)), 0);
    }
  }

  // Without a table, or with every bit permitted, nothing is forced.
  for (const Table& t : {Table{}, AllPermitted()}) {
    *work = *baseline;
    Table copy = t;
    EXPECT_TRUE(ChkFilterTblIni(copy.empty() ? nullptr : copy.data(),
                                static_cast<UINT32>(copy.size()), work.get()));
    EXPECT_EQ(std::memcmp(work.get(), baseline.get(), sizeof(INI_SETTINGS)), 0);
  }
  // A table of one byte forces every row of bytes 1 to 7.
  *work = *baseline;
  Table one = {0xFF};
  ChkFilterTblIni(one.data(), 1, work.get());
  for (const Probe& p : probes) {
    const bool inByteZero = p.bits.front().first == 0;
    EXPECT_EQ(get(p, *work), inByteZero ? p.unforced : p.forced) << p.name;
  }
  EXPECT_TRUE(ChkFilterTblIni(one.data(), 1, nullptr));
}

// ---- The kept filter block and the protocol slots ----

TEST_F(CommandLineFilterTest, FilterBlockInTheAnswerBuffer) {
  struct Case {
    const char* name;
    UINT32 offset;
    UINT32 lengthField;
    bool kept;
  };
  const Case cases[] = {
      {"ends at the buffer's end", 100, 28, true},      {"one byte past the end", 100, 29, false},
      {"shorter than its header", 0, 11, false},        {"header only", 40, 12, true},
      {"header cut by the buffer end", 120, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFilterBlockState();
    std::vector<UINT8> buffer(128, 0);
    std::vector<UINT8> block = FilterBlock(Table(16, 0xA5), c.lengthField);
    for (size_t i = 0; i < block.size() && c.offset + i < buffer.size(); ++i)
      buffer[c.offset + i] = block[i];
    EXPECT_EQ(KeepFilterBlock(buffer.data(), 128) == TRUE, c.kept);
    EXPECT_EQ(g_pbyFilterBlock != nullptr, c.kept);
    UINT8* copy = nullptr;
    GetFilterTable(&copy);
    ASSERT_EQ(copy != nullptr, c.kept);
    if (copy == nullptr) continue;
    EXPECT_EQ(std::memcmp(copy, "$CMDFILT", 8), 0);
    EXPECT_EQ(FilterTableLength(copy), c.lengthField - 12);
    EXPECT_EQ(Bed().memory().PoolSize(copy), c.lengthField);
    for (UINT32 i = 0; i < c.lengthField - 12; ++i) EXPECT_EQ(copy[12 + i], 0xA5);
    gBS->FreePool(copy);
  }
}

TEST_F(CommandLineFilterTest, LaterBlockReplacesTheEarlierOne) {
  std::vector<UINT8> first = FilterBlock({0x01});
  ASSERT_TRUE(KeepFilterBlock(first.data(), static_cast<UINT32>(first.size())));
  // No block, and a malformed one: the earlier block stays.
  std::vector<UINT8> none(128, 0);
  EXPECT_FALSE(KeepFilterBlock(none.data(), 128));
  std::vector<UINT8> bad = FilterBlock({0x02}, 3);
  EXPECT_FALSE(KeepFilterBlock(bad.data(), static_cast<UINT32>(bad.size())));
  EXPECT_EQ(g_pbyFilterBlock[12], 0x01);
  std::vector<UINT8> second = FilterBlock({0x02, 0x03});
  ASSERT_TRUE(KeepFilterBlock(second.data(), static_cast<UINT32>(second.size())));
  EXPECT_EQ(g_pbyFilterBlock[12], 0x02);
  EXPECT_EQ(FilterTableLength(nullptr), 0u);
  UINT8* untouched = reinterpret_cast<UINT8*>(0x1);
  ResetFilterBlockState();
  GetFilterTable(&untouched);
  EXPECT_EQ(untouched, reinterpret_cast<UINT8*>(0x1)) << "no block leaves the pointer alone";
  GetFilterTable(nullptr);
}

TEST_F(CommandLineFilterTest, ProtocolSlotsUseTheKeptTable) {
  CHAR16 error[kFilterErrorChars] = {};
  CHAR16 gbe[] = {'-', 'g', 'b', 'e', 0};
  CHAR16 bios[] = {'-', 'b', 'i', 'o', 's', 0};
  // No block: every option passes and the whole screen is shown.
  EXPECT_TRUE(g_sFlashCoreProtocol.ChkFilterTblArgv(gbe, error));
  Bed().conIn().PushKeys(u"k");
  g_sFlashCoreProtocol.DisplayUsage();
  EXPECT_NE(Bed().conOut().Transcript().find(u"-C                Clear CMOS."),
            std::u16string::npos);

  std::vector<UINT8> block = FilterBlock({0x00, 0x00, 0x01});
  ASSERT_TRUE(KeepFilterBlock(block.data(), static_cast<UINT32>(block.size())));
  EXPECT_TRUE(g_sFlashCoreProtocol.ChkFilterTblArgv(bios, error));
  EXPECT_FALSE(g_sFlashCoreProtocol.ChkFilterTblArgv(gbe, error));
  EXPECT_EQ(Str(error), u"-gbe");
  Bed().conOut().ClearTranscript();
  g_sFlashCoreProtocol.DisplayUsage();
  EXPECT_EQ(Bed().conOut().Transcript(), Screen({6}, 1));
}

}  // namespace
