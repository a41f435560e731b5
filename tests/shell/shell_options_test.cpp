// The shell tool's command line: which token is the input file, the option
// line handed to the core's filter check, and the switch fields each
// accepted option sets. Every case compares the whole switch record, so an
// option that touches a field it should not is caught as well.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "settings/command_line_filter.h"
#include "shell/shell_options.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Str;

using Edit = std::function<void(FUNCTIONAL_SWITCH&)>;
using CommandEdit = std::function<void(SHELL_COMMAND&)>;

// An argument vector the functions may read: Argv[0] is the program, the
// strings live as long as the vector.
class Args {
 public:
  explicit Args(const std::vector<std::u16string>& tokens) {
    strings_.push_back(u"FlashShell.efi");
    strings_.insert(strings_.end(), tokens.begin(), tokens.end());
    for (std::u16string& s : strings_) argv_.push_back(reinterpret_cast<CHAR16*>(s.data()));
  }
  UINTN Argc() const { return argv_.size(); }
  CHAR16** Argv() { return argv_.data(); }
  const CHAR16* At(size_t i) const { return argv_.at(i); }

 private:
  std::vector<std::u16string> strings_;
  std::vector<CHAR16*> argv_;
};

// Two starting records: all zero bytes, so that a field set to 1 shows, and
// every byte 0xA5, so that a field set to 0 or 1 shows too.
FUNCTIONAL_SWITCH Baseline(UINT8 fill) {
  FUNCTIONAL_SWITCH sw;
  std::memset(&sw, fill, sizeof(sw));
  sw.Revision = kFunctionalSwitchRevision;
  return sw;
}

// A command record the call must overwrite on success and keep on failure.
SHELL_COMMAND StaleCommand() {
  SHELL_COMMAND command;
  std::memset(&command, 0x5A, sizeof(command));
  return command;
}

// The offsets at which two records differ, for a readable failure.
std::string Differences(const FUNCTIONAL_SWITCH& a, const FUNCTIONAL_SWITCH& b) {
  std::string out;
  const auto* pa = reinterpret_cast<const UINT8*>(&a);
  const auto* pb = reinterpret_cast<const UINT8*>(&b);
  for (size_t i = 0; i < sizeof(FUNCTIONAL_SWITCH); ++i) {
    if (pa[i] != pb[i]) {
      out +=
          " @" + std::to_string(i) + ": " + std::to_string(pa[i]) + " vs " + std::to_string(pb[i]);
    }
  }
  return out;
}

bool SameSwitch(const FUNCTIONAL_SWITCH& a, const FUNCTIONAL_SWITCH& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

bool SameCommand(const SHELL_COMMAND& a, const SHELL_COMMAND& b) {
  return a.FileName == b.FileName && a.ShowUsage == b.ShowUsage && a.SaveBios == b.SaveBios &&
         a.Forceit == b.Forceit && a.Forcetype == b.Forcetype && a.Nopause == b.Nopause &&
         a.HideIdentity == b.HideIdentity && a.AlpNote == b.AlpNote;
}

struct Outcome {
  bool ok;
  std::u16string error;
  FUNCTIONAL_SWITCH sw;
  SHELL_COMMAND command;
};

Outcome Apply(Args& args, const FUNCTIONAL_SWITCH& start) {
  Outcome out{};
  out.sw = start;
  out.command = StaleCommand();
  CHAR16 error[kShellErrorChars + 4];
  for (CHAR16& c : error) c = u'#';
  out.ok = ApplyShellOptions(args.Argc(), args.Argv(), &out.sw, &out.command, error) == TRUE;
  EXPECT_EQ(error[kShellErrorChars], u'#') << "Error written past its room";
  const std::u16string text = Str(error);
  EXPECT_LT(text.size(), kShellErrorChars);
  EXPECT_EQ(text.find(u'\n'), std::u16string::npos) << "one line only";
  out.error = text;
  return out;
}

// A refused command line: the error names what is wrong and neither record
// has changed, whatever the options before the fault had set.
void ExpectRefused(const std::vector<std::u16string>& tokens, const std::u16string& inError) {
  for (UINT8 fill : {UINT8{0x00}, UINT8{0xA5}}) {
    Args args(tokens);
    const FUNCTIONAL_SWITCH start = Baseline(fill);
    const Outcome out = Apply(args, start);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.rfind(u"Error: ", 0), 0u)
        << std::string(out.error.begin(), out.error.end());
    EXPECT_NE(out.error.find(inError), std::u16string::npos)
        << "error '" << std::string(out.error.begin(), out.error.end()) << "' lacks '"
        << std::string(inError.begin(), inError.end()) << "'";
    EXPECT_TRUE(SameSwitch(out.sw, start)) << Differences(out.sw, start);
    EXPECT_TRUE(SameCommand(out.command, StaleCommand())) << "command changed on failure";
  }
}

// Every option alone: the fields it sets and nothing else, from both
// starting records; the front-end's record of the command likewise.
TEST(ShellOptionsTest, EachOptionSetsItsFieldsAndNothingElse) {
  struct Case {
    std::u16string token;
    Edit edit;
    CommandEdit command;
  };
  auto type = [](int t) { return [t](FUNCTIONAL_SWITCH& s) { s.ForceFlashType[t] = 1; }; };
  const Edit none = [](FUNCTIONAL_SWITCH&) {};
  const CommandEdit plain = [](SHELL_COMMAND&) {};
  const std::vector<Case> cases = {
      {u"-all", [](auto& s) { s.ForceFlashAll = 1; }, plain},
      {u"-b", type(0x00), plain},
      {u"-fm", type(0x01), plain},
      {u"-fv", type(0x02), plain},
      {u"-fd", type(0x03), plain},
      {u"-fe", type(0x04), plain},
      {u"-fl", type(0x05), plain},
      {u"-fp", type(0x0F), plain},
      {u"-fn", type(0x10), plain},
      {u"-ft:20", type(0x20), plain},
      {u"-pbi:x.bin", none, plain},
      {u"-e:1000,2000,FFF00000",
       [](auto& s) {
         s.UpdateFSA = 1;
         s.UpdateOffset = 0x1000;
         s.UpdateSize = 0x2000;
         s.UpdateAddress = 0xFFF00000;
       },
       plain},
      {u"-unvs", [](auto& s) { s.UpdateNvStorage = 1; }, plain},
      {u"-ufc", [](auto& s) { s.UpdateFactoryCopy = 1; }, plain},
      // The core computes ForceFlashAlp: the tool only says so.
      {u"-alp", none, [](auto& c) { c.AlpNote = TRUE; }},
      {u"-bios", [](auto& s) { s.Bios = 1; }, plain},
      {u"-gbe", [](auto& s) { s.GbE = 1; }, plain},
      {u"-me", [](auto& s) { s.ME = 1; }, plain},
      {u"-desc", [](auto& s) { s.DESC = 1; }, plain},
      {u"-pdr", [](auto& s) { s.PlatformData = 1; }, plain},
      {u"-ec", [](auto& s) { s.UpdateEc = 1; }, plain},
      {u"-ecp", [](auto& s) { s.UpdateEcWithPercentage = 1; }, plain},
      {u"-ecb", [](auto& s) { s.UpdateEcWithBios = 1; }, plain},
      {u"-ecbp", [](auto& s) { s.UpdateEcWithBiosAndPercentage = 1; }, plain},
      {u"-ab", [](auto& s) { s.CheckDC = 1; }, plain},
      {u"-ac", [](auto& s) { s.CheckAC = 0; }, plain},
      {u"-acb",
       [](auto& s) {
         s.CheckAC = 1;
         s.CheckDC = 1;
       },
       plain},
      {u"-mc", [](auto& s) { s.SkipModelCheck = 1; }, plain},
      {u"-skipsbp", [](auto& s) { s.SkipSecureBootProtectionCheck = 1; }, plain},
      {u"-h", none, [](auto& c) { c.ShowUsage = TRUE; }},
      {u"-?", none, [](auto& c) { c.ShowUsage = TRUE; }},
      {u"-g", none, [](auto& c) { c.SaveBios = TRUE; }},
      {u"-u", [](auto& s) { s.Confirm = 1; }, plain},
      {u"-pq", [](auto& s) { s.QueryProtectMap = 1; }, plain},
      {u"-pr", [](auto& s) { s.QueryRegionMap = 1; }, plain},
      {u"-dc", [](auto& s) { s.CompareBeforeWrite = 0; }, plain},
      {u"-n", [](auto& s) { s.Reboot = 0; }, plain},
      {u"-r", [](auto& s) { s.Reboot = 1; }, plain},
      {u"-s", [](auto& s) { s.Shutdown = 1; }, plain},
      {u"-forceit", none, [](auto& c) { c.Forceit = TRUE; }},
      {u"-forcetype", none, [](auto& c) { c.Forcetype = TRUE; }},
      {u"-nopause", none, [](auto& c) { c.Nopause = TRUE; }},
      // The usage lines without a filter bit.
      {u"-c", [](auto& s) { s.ClearCMOS = 1; }, plain},
      {u"-DI", none, [](auto& c) { c.HideIdentity = TRUE; }},
      {u"-rt:3,250",
       [](auto& s) {
         s.SMIErrorRetryCount = 3;
         s.SMIErrorRetryDelay = 250000;  // microseconds
       },
       plain},
      {u"-RT:0,0",
       [](auto& s) {
         s.SMIErrorRetryCount = 0;
         s.SMIErrorRetryDelay = 0;
       },
       plain},
      {u"-rt:255,4294967",
       [](auto& s) {
         s.SMIErrorRetryCount = 255;
         s.SMIErrorRetryDelay = 4294967000u;
       },
       plain},
      {u"-vrt:7", [](auto& s) { s.VerifyErrorRetryCount = 7; }, plain},
  };
  for (const Case& c : cases) {
    for (UINT8 fill : {UINT8{0x00}, UINT8{0xA5}}) {
      SCOPED_TRACE(std::string(c.token.begin(), c.token.end()) + " from fill " +
                   std::to_string(fill));
      Args args({c.token});
      const FUNCTIONAL_SWITCH start = Baseline(fill);
      const Outcome out = Apply(args, start);
      ASSERT_TRUE(out.ok) << std::string(out.error.begin(), out.error.end());
      EXPECT_TRUE(out.error.empty());
      FUNCTIONAL_SWITCH expected = start;
      c.edit(expected);
      EXPECT_TRUE(SameSwitch(out.sw, expected)) << Differences(out.sw, expected);
      SHELL_COMMAND command{};
      c.command(command);
      EXPECT_TRUE(SameCommand(out.command, command));
    }
  }
}

// The options are found in any case and in the '/' form, and several on
// one line all take effect.
TEST(ShellOptionsTest, OptionsCombineInAnyCaseAndSlashForm) {
  Args args({u"/BIOS", u"-Me", u"\\EFI\\a.bin", u"-E:0x10,0X20,fffff000", u"/FT:0xfe", u"-N", u"-S",
             u"-ACB", u"-Ab", u"/-u"});
  const FUNCTIONAL_SWITCH start = Baseline(0);
  // "/-u" becomes "--u", which is no option: the whole line is refused.
  Outcome out = Apply(args, start);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.error.find(u"'/-u'"), std::u16string::npos);

  Args good({u"/BIOS", u"-Me", u"\\EFI\\a.bin", u"-E:0x10,0X20,fffff000", u"/FT:0xfe", u"-N", u"-S",
             u"-ACB", u"-Ab"});
  out = Apply(good, start);
  ASSERT_TRUE(out.ok) << std::string(out.error.begin(), out.error.end());
  FUNCTIONAL_SWITCH expected = start;
  expected.Bios = 1;
  expected.ME = 1;
  expected.UpdateFSA = 1;
  expected.UpdateOffset = 0x10;
  expected.UpdateSize = 0x20;
  expected.UpdateAddress = 0xFFFFF000;
  expected.ForceFlashType[0xFE] = 1;
  expected.Reboot = 0;
  expected.Shutdown = 1;
  expected.CheckAC = 1;
  expected.CheckDC = 1;
  EXPECT_TRUE(SameSwitch(out.sw, expected)) << Differences(out.sw, expected);
  EXPECT_EQ(out.command.FileName, good.At(3));
  EXPECT_FALSE(out.command.ShowUsage);
}

TEST(ShellOptionsTest, FixedRangeAndTypeValues) {
  struct Case {
    std::u16string token;
    bool ok;
    UINT32 offset, size, address;
  };
  const Case ranges[] = {
      {u"-e:1000,2000,FFF00000", true, 0x1000, 0x2000, 0xFFF00000},
      {u"-E:0,0,0", true, 0, 0, 0},
      {u"/e:0x0,0X10,ffffffff", true, 0, 0x10, 0xFFFFFFFF},
      {u"-e:00000001,2,3", true, 1, 2, 3},
      {u"-e:", false, 0, 0, 0},
      {u"-e:1,2", false, 0, 0, 0},
      {u"-e:1,2,", false, 0, 0, 0},
      {u"-e:1,2,3,", false, 0, 0, 0},
      {u"-e:1,2,3,4", false, 0, 0, 0},
      {u"-e:1,,3", false, 0, 0, 0},
      {u"-e:,2,3", false, 0, 0, 0},
      {u"-e:123456789,1,1", false, 0, 0, 0},  // more than 32 bits
      {u"-e:1,0x,1", false, 0, 0, 0},
      {u"-e:1,0x123456789,1", false, 0, 0, 0},
      {u"-e:g,1,1", false, 0, 0, 0},
      {u"-e:-1,2,3", false, 0, 0, 0},
      {u"-e:1;2;3", false, 0, 0, 0},
      {u"-e:1,2,3h", false, 0, 0, 0},
  };
  for (const Case& c : ranges) {
    SCOPED_TRACE(std::string(c.token.begin(), c.token.end()));
    if (!c.ok) {
      ExpectRefused({u"-bios", c.token}, u"malformed option '" + c.token + u"'");
      continue;
    }
    Args args({c.token});
    const Outcome out = Apply(args, Baseline(0));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.sw.UpdateFSA, 1);
    EXPECT_EQ(static_cast<UINT32>(out.sw.UpdateOffset), c.offset);
    EXPECT_EQ(static_cast<UINT32>(out.sw.UpdateSize), c.size);
    EXPECT_EQ(static_cast<UINT32>(out.sw.UpdateAddress), c.address);
  }

  struct TypeCase {
    std::u16string token;
    int type;  // -1: refused
  };
  const TypeCase types[] = {
      {u"-ft:0", 0x00}, {u"-FT:20", 0x20}, {u"/ft:0xFE", 0xFE},   {u"-ft:000000fe", 0xFE},
      {u"-ft:FF", -1},  {u"-ft:100", -1},  {u"-ft:FFFFFFFF", -1}, {u"-ft:", -1},
      {u"-ft:0x", -1},  {u"-ft:zz", -1},   {u"-ft:1,2", -1},      {u"-ft:1000000000", -1},
  };
  for (const TypeCase& c : types) {
    SCOPED_TRACE(std::string(c.token.begin(), c.token.end()));
    if (c.type < 0) {
      ExpectRefused({c.token}, u"malformed option '" + c.token + u"'");
      continue;
    }
    Args args({c.token});
    const FUNCTIONAL_SWITCH start = Baseline(0);
    const Outcome out = Apply(args, start);
    ASSERT_TRUE(out.ok);
    FUNCTIONAL_SWITCH expected = start;
    expected.ForceFlashType[c.type] = 1;
    EXPECT_TRUE(SameSwitch(out.sw, expected)) << Differences(out.sw, expected);
  }
}

// The retry options take decimal numbers that fit their fields; -V is
// refused, since with it the core refuses every image.
TEST(ShellOptionsTest, RetryValuesAndTheRefusedVerifyOption) {
  const std::u16string malformed[] = {
      u"-rt:",          u"-rt:3",           u"-rt:3,",    u"-rt:,5",   u"-rt:256,1",
      u"-rt:1,4294968", u"-rt:0x3,1",       u"-rt:3,1,2", u"-rt:-1,5", u"-vrt:",
      u"-vrt:x",        u"-vrt:4294967296", u"-vrt:1,2",
  };
  for (const std::u16string& token : malformed) {
    SCOPED_TRACE(std::string(token.begin(), token.end()));
    ExpectRefused({u"-bios", token}, u"malformed option '" + token + u"'");
  }
  ExpectRefused({u"-all", u"-V"}, u"'-V' is not supported");
}

// An error line shows a long token cut, never past its room.
TEST(ShellOptionsTest, LongTokensInErrorsAreCut) {
  const std::u16string longValue = u"-e:" + std::u16string(120, u'1');
  ExpectRefused({longValue}, u"malformed option '-e:111");
  // Beyond what the filter examines, a token is no option at all.
  ExpectRefused({longValue + std::u16string(10, u'1')}, u"unknown option '-e:111");
  const std::u16string longFile(300, u'f');
  ExpectRefused({longFile, longFile}, u"more than one input file ('fff");
}

TEST(ShellOptionsTest, DuplicatesAndContradictionsAreRefused) {
  struct Case {
    std::vector<std::u16string> tokens;
    std::u16string inError;
  };
  const Case refused[] = {
      {{u"-all", u"-all"}, u"given twice ('-all', '-all')"},
      {{u"-all", u"/ALL"}, u"given twice ('-all', '/ALL')"},
      {{u"-e:1,2,3", u"-bios", u"-E:4,5,6"}, u"given twice ('-e:1,2,3', '-E:4,5,6')"},
      {{u"-ft:20", u"-ft:21"}, u"given twice"},
      {{u"-pbi:a", u"-pbi:b"}, u"given twice"},
      {{u"-forceit", u"-FORCEIT"}, u"given twice"},
      {{u"-r", u"-n"}, u"options '-r' and '-n' contradict"},
      {{u"-n", u"-r"}, u"options '-r' and '-n' contradict"},
      {{u"-s", u"-r"}, u"options '-r' and '-s' contradict"},
      {{u"-ac", u"-acb"}, u"options '-ac' and '-acb' contradict"},
      {{u"-ec", u"-ecp"}, u"contradict"},
      {{u"-ec", u"-ecb"}, u"contradict"},
      {{u"-ec", u"-ecbp"}, u"contradict"},
      {{u"-ecp", u"-ecb"}, u"contradict"},
      {{u"-ecp", u"-ecbp"}, u"contradict"},
      {{u"-ecb", u"-ecbp"}, u"contradict"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.tokens.front().begin(), c.tokens.front().end()));
    ExpectRefused(c.tokens, c.inError);
  }

  // Combinations that mean one thing are accepted.
  const std::vector<std::vector<std::u16string>> accepted = {
      {u"-s", u"-n"}, {u"-ab", u"-acb"}, {u"-ab", u"-ac"}, {u"-h", u"-?"}, {u"-fd", u"-ft:3"},
  };
  for (const auto& tokens : accepted) {
    Args args(tokens);
    EXPECT_TRUE(Apply(args, Baseline(0)).ok)
        << std::string(tokens.front().begin(), tokens.front().end());
  }
}

TEST(ShellOptionsTest, InputFileIsTheTokenWithoutOptionPrefix) {
  struct Case {
    std::vector<std::u16string> tokens;
    int file;  // index in tokens, -1 for none
    bool showUsage;
  };
  const Case cases[] = {
      {{u"\\EFI\\a.bin"}, 0, false},
      {{u"a.bin", u"-all"}, 0, false},
      {{u"-all", u"fs0:\\a.bin"}, 1, false},
      {{u"/all"}, -1, false},
      {{u"-ALL"}, -1, false},
      {{u"-?", u"a.bin"}, 1, true},
      {{u"-H"}, -1, true},
      {{}, -1, true},
  };
  for (const Case& c : cases) {
    Args args(c.tokens);
    const Outcome out = Apply(args, Baseline(0));
    ASSERT_TRUE(out.ok) << std::string(out.error.begin(), out.error.end());
    EXPECT_EQ(out.command.FileName, c.file < 0 ? nullptr : args.At(c.file + 1));
    EXPECT_EQ(out.command.ShowUsage, c.showUsage ? TRUE : FALSE);
  }

  ExpectRefused({u"a.bin", u"-all", u"\\EFI\\b.bin"},
                u"more than one input file ('a.bin', "
                u"'\\EFI\\b.bin')");
  ExpectRefused({u"-all", u""}, u"empty argument");
  // The core would check "-pbi:x" and "-all" apart, and the tool apply neither.
  ExpectRefused({u"-pbi:x -all"}, u"an option holds a blank ('-pbi:x -all')");

  // No program name at all reads as no argument.
  FUNCTIONAL_SWITCH sw = Baseline(0);
  SHELL_COMMAND command = StaleCommand();
  CHAR16 error[kShellErrorChars];
  ASSERT_TRUE(ApplyShellOptions(0, nullptr, &sw, &command, error));
  EXPECT_TRUE(command.ShowUsage);
  EXPECT_EQ(command.FileName, nullptr);
}

// An option is mapped exactly when the core's filter check, permitting
// everything, knows it: the same token means the same option in both
// places, so nothing the filter let through is dropped here.
class ShellOptionsFilterTest : public TestBedTest {};

TEST_F(ShellOptionsFilterTest, AnOptionIsKnownExactlyWhenTheFilterKnowsIt) {
  const std::vector<std::u16string> tokens = {
      u"-all",
      u"/ALL",
      u"-B",
      u"-fm",
      u"-FV",
      u"-fd",
      u"-fe",
      u"-fl",
      u"-fp",
      u"-fn",
      u"-ft:1",
      u"/FT:1",
      u"-pbi:",
      u"-PBI:x",
      u"-e:1,2,3",
      u"/E:1,2,3",
      u"-unvs",
      u"-ufc",
      u"-alp",
      u"-bios",
      u"-GbE",
      u"-me",
      u"-desc",
      u"-pdr",
      u"-ec",
      u"-ecp",
      u"-ecb",
      u"-ecbp",
      u"-ab",
      u"-ac",
      u"-acb",
      u"-mc",
      u"-skipsbp",
      u"-h",
      u"/?",
      u"-g",
      u"-u",
      u"-pq",
      u"-pr",
      u"-dc",
      u"-n",
      u"-r",
      u"/S",
      // Neither place knows these.
      u"-xyz",
      u"-al",
      u"-allx",
      u"-e",
      u"-ft",
      u"-pbi",
      u"//all",
      u"-/all",
      u"-a/ll",
      u"-",
      u"/",
      u"--all",
      u"-bios:",
      u"-e\x0100:1,2,3",
      u"-" + std::u16string(126, u'a'),
      u"-pbi:" + std::u16string(123, u'x'),
  };
  std::vector<UINT8> table(8, 0xFF);
  // The usage lines without a filter bit: the tool maps them, and with any
  // filter table the core's check refuses them (-V is refused by both).
  for (const std::u16string token : {u"-c", u"-di", u"-rt:1,2", u"-vrt:1", u"-v"}) {
    SCOPED_TRACE(std::string(token.begin(), token.end()));
    std::u16string line = token;
    CHAR16 filterError[kFilterErrorChars];
    EXPECT_FALSE(ChkFilterTblArgv(table.data(), static_cast<UINT32>(table.size()),
                                  reinterpret_cast<CHAR16*>(line.data()), filterError));
    Args args({token});
    EXPECT_EQ(Apply(args, Baseline(0)).ok, token != u"-v");
  }
  for (const std::u16string& token : tokens) {
    SCOPED_TRACE(std::string(token.begin(), token.end()));
    std::u16string line = token;
    CHAR16 filterError[kFilterErrorChars];
    const bool filterKnows =
        ChkFilterTblArgv(table.data(), static_cast<UINT32>(table.size()),
                         reinterpret_cast<CHAR16*>(line.data()), filterError) == TRUE;
    Args args({token});
    const Outcome out = Apply(args, Baseline(0));
    EXPECT_EQ(out.ok, filterKnows) << std::string(out.error.begin(), out.error.end());
    if (!out.ok) {
      EXPECT_NE(out.error.find(u"unknown option"), std::u16string::npos);
    }
  }
  // The longest token the filter still examines is an option in both places.
  const std::u16string longest = u"-pbi:" + std::u16string(122, u'x');
  ASSERT_EQ(longest.size(), 127u);
  Args args({longest});
  EXPECT_TRUE(Apply(args, Baseline(0)).ok);
}

TEST(ShellOptionLineTest, TypedOptionsInOrderWithoutFileAndFrontEndOptions) {
  struct Case {
    std::vector<std::u16string> tokens;
    std::u16string line;
  };
  const Case cases[] = {
      {{}, u""},
      {{u"a.bin"}, u""},
      {{u"-ALL", u"\\EFI\\a.bin", u"/E:1,2,3", u"-xyz"}, u"-ALL /E:1,2,3 -xyz"},
      {{u"-forceit", u"-bios", u"/NOPAUSE", u"-ForceType", u"-me"}, u"-bios -me"},
      // A second file is left out as well: its own error is clearer than
      // an unknown option.
      {{u"a.bin", u"-r", u"b.bin"}, u"-r"},
      // Only exact front-end options are left out; the filter sees the rest.
      {{u"-forceit:1", u"-nopausex"}, u"-forceit:1 -nopausex"},
  };
  for (const Case& c : cases) {
    Args args(c.tokens);
    CHAR16 line[600];
    for (CHAR16& ch : line) ch = u'#';
    ASSERT_TRUE(BuildShellOptionLine(args.Argc(), args.Argv(), line, 600));
    EXPECT_EQ(Str(line), c.line);
  }
}

// The filter examines at most 511 characters: a longer line is refused
// rather than checked in part, and so is one that does not fit the buffer.
TEST(ShellOptionLineTest, RefusesALineTheFilterWouldCut) {
  // "-pbi:" values make tokens of any length; 5 tokens of 100 and one of
  // 6 with their blanks make exactly 511.
  std::vector<std::u16string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(u"-pbi:" + std::u16string(95, u'0' + i));
  tokens.push_back(u"-bios");  // 5 * 100 + 5 blanks + 5 = 510
  tokens.push_back(u"-r");     // + blank + 2 = 513: too long
  std::vector<std::u16string> fits(tokens.begin(), tokens.end() - 1);
  fits.back() = u"-bios1";  // 511

  CHAR16 line[1024];
  Args exact(fits);
  ASSERT_TRUE(BuildShellOptionLine(exact.Argc(), exact.Argv(), line, 1024));
  EXPECT_EQ(Str(line).size(), 511u);
  // The same line needs 512 characters with its terminator.
  EXPECT_FALSE(BuildShellOptionLine(exact.Argc(), exact.Argv(), line, 511));
  EXPECT_EQ(line[0], 0) << "a refused line is left empty";
  EXPECT_TRUE(BuildShellOptionLine(exact.Argc(), exact.Argv(), line, 512));

  Args tooLong(tokens);
  for (CHAR16& ch : line) ch = u'#';
  EXPECT_FALSE(BuildShellOptionLine(tooLong.Argc(), tooLong.Argv(), line, 1024));
  EXPECT_EQ(line[0], 0);

  Args single({u"-pbi:" + std::u16string(507, u'x')});  // 512 characters in one token
  EXPECT_FALSE(BuildShellOptionLine(single.Argc(), single.Argv(), line, 1024));

  Args small({u"-all", u"-bios"});
  CHAR16 tiny[6];
  EXPECT_FALSE(BuildShellOptionLine(small.Argc(), small.Argv(), tiny, 6));
  EXPECT_EQ(tiny[0], 0);
  EXPECT_FALSE(BuildShellOptionLine(small.Argc(), small.Argv(), nullptr, 0));
}

}  // namespace
