// Fuzzing of the core's command-line check against the firmware's filter
// table (ChkFilterTblArgv). Each answer is compared with a model: the
// options and the filter bit each one needs, the token rules (blank
// separated, lower case, the first '/' taken as '-', a value after the
// first ':' ignored, nothing above 8 bits, no token over 127 characters)
// and the first refused token reported, cut to 11 characters, in an Error
// buffer guarded on both sides.
//
// An input is: a byte with the table's length (0 to 9), the table, then the
// command line, read both as UTF-16LE and as one character per byte.
//
// Built with -DFLASH_LIBFUZZER the file provides LLVMFuzzerTestOneInput;
// otherwise a fixed-seed run, the seed corpus and the edge cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#endif

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "settings/command_line_filter.h"
#include "sim/uefi/testbed.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"

namespace {

using testfuzz::Rng;

using testfuzz::SharedBed;

// ---------------------------------------------------------------------------
// The model: every option the check knows and the table bit it needs.

struct ModelOption {
  const char16_t* name;  // lower case; a name ending in ':' takes a value
  unsigned byte, bit;
};

const ModelOption kModelOptions[] = {
    {u"-all", 0, 0},  {u"-b", 0, 1},   {u"-fm", 0, 2},   {u"-fv", 0, 3},      {u"-fd", 0, 4},
    {u"-fe", 0, 5},   {u"-fl", 0, 6},  {u"-fp", 0, 7},   {u"-fn", 1, 0},      {u"-ft:", 1, 1},
    {u"-pbi:", 1, 2}, {u"-e:", 1, 3},  {u"-unvs", 1, 5}, {u"-ufc", 1, 6},     {u"-alp", 1, 7},
    {u"-bios", 2, 0}, {u"-gbe", 2, 1}, {u"-me", 2, 2},   {u"-desc", 2, 3},    {u"-pdr", 2, 4},
    {u"-ec", 3, 1},   {u"-ecp", 3, 2}, {u"-ecb", 3, 3},  {u"-ecbp", 3, 4},    {u"-ab", 4, 0},
    {u"-ac", 4, 1},   {u"-acb", 4, 2}, {u"-mc", 4, 3},   {u"-skipsbp", 4, 7}, {u"-h", 6, 0},
    {u"-?", 6, 0},    {u"-g", 6, 2},   {u"-u", 6, 3},    {u"-pq", 6, 5},      {u"-pr", 6, 6},
    {u"-dc", 6, 7},   {u"-n", 7, 0},   {u"-r", 7, 1},    {u"-s", 7, 2},
};

const ModelOption* ModelFind(const std::u16string& token) {
  if (token.size() > 127) return nullptr;
  std::u16string work;
  for (char16_t c : token) {
    if (c > 0xFF) return nullptr;
    work += (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c - 'A' + 'a') : c;
  }
  const size_t slash = work.find(u'/');
  if (slash != std::u16string::npos) work[slash] = u'-';
  const size_t colon = work.find(u':');
  if (colon != std::u16string::npos) work.resize(colon + 1);
  // A NUL inside the narrow copy (a character 0x100 has none; 0 ends the
  // line) cannot occur: the token holds no 0.
  for (const ModelOption& o : kModelOptions)
    if (work == o.name) return &o;
  return nullptr;
}

// TRUE, or FALSE and the first refused token.
bool ModelCheck(const std::vector<uint8_t>& table, const std::u16string& line,
                std::u16string* refused) {
  if (table.empty()) return true;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && line[i] == u' ') ++i;
    if (i >= line.size()) return true;
    const size_t start = i;
    while (i < line.size() && line[i] != u' ') ++i;
    const std::u16string token = line.substr(start, i - start);
    const ModelOption* o = ModelFind(token);
    if (o == nullptr || o->byte >= table.size() || ((table[o->byte] >> o->bit) & 1) == 0) {
      *refused = token.substr(0, kFilterErrorChars - 1);
      return false;
    }
  }
}

// ---------------------------------------------------------------------------
// One check. Returns an empty string or what went wrong.

std::string CheckLine(const std::vector<uint8_t>& table, std::u16string line) {
  line = line.substr(0, line.find(u'\0'));  // what a NUL-terminated line holds
  std::vector<CHAR16> text(line.begin(), line.end());
  text.push_back(0);
  std::vector<UINT8> copy = table;
  constexpr CHAR16 kGuard = 0xBEEF;
  CHAR16 error[kFilterErrorChars + 2];
  for (CHAR16& c : error) c = kGuard;
  const bool ok = ChkFilterTblArgv(copy.empty() ? nullptr : copy.data(),
                                   static_cast<UINT32>(copy.size()), text.data(), error + 1);
  if (error[0] != kGuard || error[kFilterErrorChars + 1] != kGuard) return "Error overrun";
  if (copy != table) return "the table changed";
  if (std::u16string(text.begin(), text.end() - 1) != line) return "the command line changed";
  std::u16string refused;
  if (ok != ModelCheck(table, line, &refused))
    return ok ? "accepted a line the model refuses" : "refused a line the model accepts";
  if (ok) {
    for (UINT32 i = 1; i <= kFilterErrorChars; ++i)
      if (error[i] != kGuard) return "Error written on success";
    return "";
  }
  std::u16string reported;
  for (UINT32 i = 1; i <= kFilterErrorChars && error[i] != 0; ++i) reported += error[i];
  if (reported.size() >= kFilterErrorChars) return "Error not terminated";
  if (reported != refused) return "Error names another token than the first refused one";
  return "";
}

std::string CheckInput(const uint8_t* data, size_t size) {
  SharedBed();
  if (size == 0) return CheckLine({}, u"");
  const size_t length = std::min<size_t>(data[0] % 10, size - 1);
  const std::vector<uint8_t> table(data + 1, data + 1 + length);
  const uint8_t* rest = data + 1 + length;
  const size_t restSize = size - 1 - length;
  std::u16string wide, narrow;
  for (size_t i = 0; i + 1 < restSize; i += 2)
    wide += static_cast<char16_t>(rest[i] | rest[i + 1] << 8);
  for (size_t i = 0; i < restSize; ++i) narrow += static_cast<char16_t>(rest[i]);
  std::string problem = CheckLine(table, wide);
  if (problem.empty()) problem = CheckLine(table, narrow);
  return problem;
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("command line", CheckInput(data, size));
}

#else

namespace {

std::u16string RandomLine(Rng& rng) {
  static const char16_t* const kTokens[] = {
      u"-all",   u"/ALL",     u"-e:1,2,3", u"-E:",  u"-ft:3", u"-?",    u"-h",   u"-zzz",
      u"//",     u"-",        u":",        u"/",    u"-bios", u"-GbE",  u"/b/",  u"-skipsbp",
      u"-pbi:x", u"-ecbp",    u"-ec",      u"-N",   u"-r",    u"/s:",   u"-S",   u"\u0161",
      u"\u012d", u"-\u0101l", u"\t",       u"-ac:", u"-acb",  u"-unvs", u"-ufc", u"-alp"};
  std::u16string line;
  const size_t tokens = rng.Below(12);
  for (size_t i = 0; i < tokens; ++i) {
    if (rng.OneIn(12)) {
      // around the token limit
      line += u"-";
      line += std::u16string(120 + rng.Below(16), u'x');
    } else {
      line += kTokens[rng.Below(std::size(kTokens))];
    }
    line += std::u16string(1 + rng.Below(3), u' ');
  }
  return line;
}

std::vector<uint8_t> RandomTable(Rng& rng) {
  std::vector<uint8_t> table(rng.Below(10));
  for (uint8_t& b : table) b = rng.OneIn(3) ? 0xFF : rng.Byte();
  return table;
}

TEST(CommandLineFuzzTest, GeneratedLinesMatchTheModel) {
  Rng rng(0x5EEDC0DE);
  SharedBed();
  for (int i = 0; i < 5000; ++i) {
    const std::vector<uint8_t> table = RandomTable(rng);
    const std::u16string line = RandomLine(rng);
    ASSERT_EQ(CheckLine(table, line), "") << "case " << i;
  }
}

TEST(CommandLineFuzzTest, SeedCorpusMatchesTheModel) {
  const auto files = testfuzz::ReadCorpus("command_line_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckInput(f.bytes.data(), f.bytes.size()), "") << f.name;
}

// Lines at the edges of the token rules, over a table that permits all.
TEST(CommandLineFuzzTest, EdgeLinesMatchTheModel) {
  SharedBed();
  const std::vector<uint8_t> all(8, 0xFF);
  const std::u16string lines[] = {
      u"",
      u"   ",
      u"-" + std::u16string(126, u'a'),
      u"-" + std::u16string(127, u'a'),
      u"-e:" + std::u16string(200, u'1'),
      u"/e/:1",
      u"-e/:1",
      u"-b\u0100",
      u"-\u0142",
      u"-bios -gbe -me -desc -pdr -skipsbp",
      u"-bios -nope",
      u"-A:LL",
  };
  for (const std::u16string& line : lines) EXPECT_EQ(CheckLine(all, line), "");
}

}  // namespace

#endif
