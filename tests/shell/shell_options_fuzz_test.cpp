// Fuzzing of the shell tool's command line: the option line handed to the
// core's filter check (BuildShellOptionLine) and the options read into the
// switch (ApplyShellOptions), from arguments in heap buffers of exactly
// their length. The option line is compared with a model (the typed tokens
// that are options of the filter, in order, blank-separated, at most 511
// characters and the buffer's size), and the two halves must agree with
// the core: a command line the tool accepts gives an option line that the
// core's check accepts with every feature permitted (unless an argument
// holds a blank, which the line cannot carry). A refused command
// line leaves the switch and the command untouched and says why in one
// terminated line; nothing is written past the switch or the error line.
//
// An input is the arguments (after the program name) in UTF-16LE,
// separated by LF.
//
// Built with -DFLASH_LIBFUZZER the file provides LLVMFuzzerTestOneInput;
// otherwise a fixed-seed run, the seed corpus and the edge cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "settings/command_line_filter.h"
#include "shell/shell_options.h"
#include "sim/uefi/testbed.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"

namespace {

using testfuzz::Rng;

using testfuzz::SharedBed;

constexpr uint8_t kGuard = 0xE7;
constexpr size_t kGuardBytes = 16;

// The token as the filter matches it, or nothing when it can be no option.
bool MatchForm(const std::u16string& token, std::u16string* form) {
  if (token.size() > 127) return false;
  form->clear();
  for (char16_t c : token) {
    if (c > 0xFF) return false;
    *form += (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c - 'A' + 'a') : c;
  }
  const size_t slash = form->find(u'/');
  if (slash != std::u16string::npos) (*form)[slash] = u'-';
  const size_t colon = form->find(u':');
  if (colon != std::u16string::npos) form->resize(colon + 1);
  return true;
}

bool IsFileToken(const std::u16string& t) {
  return t.empty() || (t[0] != u'-' && t[0] != u'/');
}

bool IsFrontEndOption(const std::u16string& t) {
  std::u16string form;
  return MatchForm(t, &form) &&
         (form == u"-forceit" || form == u"-forcetype" || form == u"-nopause");
}

// The option line, or false when it does not fit.
bool ModelLine(const std::vector<std::u16string>& args, size_t lineChars, std::u16string* line) {
  line->clear();
  if (lineChars == 0) return false;  // not even room for the terminator
  for (const std::u16string& t : args) {
    if (IsFileToken(t) || IsFrontEndOption(t)) continue;
    const std::u16string next = line->empty() ? t : *line + u" " + t;
    if (next.size() > 511 || next.size() >= lineChars) return false;
    *line = next;
  }
  return true;
}

// Heap copies of the arguments, each exactly its length, and Argv over them.
struct Argv {
  explicit Argv(const std::vector<std::u16string>& args) {
    texts.emplace_back(new CHAR16[15]);
    std::memcpy(texts.back().get(), u"FlashShell.efi", 15 * sizeof(CHAR16));
    for (const std::u16string& a : args) {
      texts.emplace_back(new CHAR16[a.size() + 1]);
      for (size_t i = 0; i < a.size(); ++i) texts.back()[i] = a[i];
      texts.back()[a.size()] = 0;
    }
    for (auto& t : texts) pointers.push_back(t.get());
  }
  std::vector<std::unique_ptr<CHAR16[]>> texts;
  std::vector<CHAR16*> pointers;
};

std::string CheckLine(const std::vector<std::u16string>& args, size_t lineChars,
                      std::u16string* built) {
  Argv argv(args);
  std::vector<CHAR16> line(lineChars + 2, 0xBEEF);
  const bool ok =
      BuildShellOptionLine(argv.pointers.size(), argv.pointers.data(), line.data() + 1, lineChars);
  if (line[0] != 0xBEEF || line[lineChars + 1] != 0xBEEF) return "the option line overran";
  std::u16string expected;
  if (ok != ModelLine(args, lineChars, &expected))
    return ok ? "built a line the model cannot fit" : "refused a line that fits";
  if (!ok && lineChars > 0 && line[1] != 0) return "a refused line not emptied";
  if (!ok) return "";
  std::u16string got;
  for (size_t i = 1; i <= lineChars && line[i] != 0; ++i) got += line[i];
  if (got.size() >= lineChars) return "the option line is not terminated";
  if (got != expected) return "the option line differs from the model";
  *built = got;
  return "";
}

std::string CheckArgs(const std::vector<std::u16string>& args, bool* accepted = nullptr) {
  SharedBed();
  for (const std::u16string& a : args)
    if (a.find(u'\0') != std::u16string::npos) return "";  // no such argument reaches the tool
  std::u16string built;
  std::string problem = CheckLine(args, 512, &built);
  if (problem.empty()) {
    std::u16string small;
    problem = CheckLine(args, args.size() % 40, &small);
  }
  if (!problem.empty()) return problem;

  Argv argv(args);
  // The switch and the command inside guard bytes; both start from a pattern.
  std::vector<uint8_t> sw(sizeof(FUNCTIONAL_SWITCH) + 2 * kGuardBytes, kGuard);
  for (size_t i = 0; i < sizeof(FUNCTIONAL_SWITCH); ++i)
    sw[kGuardBytes + i] = static_cast<uint8_t>(i * 31 + 7);
  const std::vector<uint8_t> swBefore = sw;
  SHELL_COMMAND command;
  std::memset(&command, 0x3C, sizeof(command));
  SHELL_COMMAND commandBefore = command;
  std::vector<CHAR16> error(kShellErrorChars + 2, 0xBEEF);
  const bool ok = ApplyShellOptions(argv.pointers.size(), argv.pointers.data(),
                                    reinterpret_cast<FUNCTIONAL_SWITCH*>(sw.data() + kGuardBytes),
                                    &command, error.data() + 1);
  if (accepted != nullptr) *accepted = ok;
  for (size_t i = 0; i < kGuardBytes; ++i)
    if (sw[i] != kGuard || sw[sw.size() - 1 - i] != kGuard) return "written outside the switch";
  if (error[0] != 0xBEEF || error[kShellErrorChars + 1] != 0xBEEF) return "the error line overran";
  size_t errorLength = 0;
  while (errorLength < kShellErrorChars && error[1 + errorLength] != 0) ++errorLength;
  if (errorLength == kShellErrorChars) return "the error line is not terminated";
  if (!ok) {
    if (sw != swBefore) return "a refused command line changed the switch";
    if (std::memcmp(&command, &commandBefore, sizeof(command)) != 0)
      return "a refused command line changed the command";
    if (errorLength == 0) return "a refusal without a reason";
    return "";
  }
  if (errorLength != 0) return "an error line on success";
  // The input file is the one argument that is no option.
  size_t files = 0;
  const CHAR16* file = nullptr;
  for (size_t i = 0; i < args.size(); ++i)
    if (IsFileToken(args[i])) ++files, file = argv.pointers[i + 1];
  if (files > 1) return "accepted two input files";
  if (command.FileName != file) return "the input file is not the file argument";
  if (bool(command.ShowUsage) && args.empty() == false) {
    bool usage = false;
    for (const std::u16string& a : args) {
      std::u16string form;
      usage = usage || (MatchForm(a, &form) && (form == u"-h" || form == u"-?"));
    }
    if (!usage) return "usage shown without -h or -?";
  }
  // What the tool accepts, the core's check accepts when every bit is
  // permitted, except the options of the usage that have no bit (-C, -DI,
  // -RT:, -VRT:), which any filter table refuses; an option holding a
  // blank would reach the core as pieces, so the tool refuses it.
  bool bitless = false;
  for (const std::u16string& a : args) {
    if (!IsFileToken(a) && a.find(u' ') != std::u16string::npos)
      return "an option holding a blank was accepted";
    std::u16string form;
    if (!IsFileToken(a) && MatchForm(a, &form))
      bitless = bitless || form == u"-c" || form == u"-di" || form == u"-rt:" || form == u"-vrt:";
  }
  std::vector<CHAR16> line(built.begin(), built.end());
  line.push_back(0);
  UINT8 all[8];
  std::memset(all, 0xFF, sizeof(all));
  CHAR16 refused[kFilterErrorChars];
  const bool permitted = ChkFilterTblArgv(all, sizeof(all), line.data(), refused) == TRUE;
  if (!permitted && !bitless) return "the core's check refuses an option the tool accepted";
  if (permitted && bitless) return "a filter table permits an option that has no bit";
  // Without a table every option passes.
  if (!ChkFilterTblArgv(all, 0, line.data(), refused)) return "no table, yet an option refused";
  return "";
}

std::vector<std::u16string> ArgsOf(const uint8_t* data, size_t size) {
  std::vector<std::u16string> args;
  if (size < 2) return args;
  args.emplace_back();
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == u'\n')
      args.emplace_back();
    else
      args.back() += c;
  }
  return args;
}

std::string CheckInput(const uint8_t* data, size_t size) {
  return CheckArgs(ArgsOf(data, size));
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("shell options", CheckInput(data, size));
}

#else

namespace {

std::u16string RandomArg(Rng& rng) {
  static const char16_t* const kArgs[] = {u"-bios",
                                          u"/BIOS",
                                          u"-me",
                                          u"-gbe",
                                          u"-all",
                                          u"-ft:1",
                                          u"-ft:FE",
                                          u"-ft:FF",
                                          u"-ft:0x10",
                                          u"-ft:",
                                          u"-ft:1 2",
                                          u"-e:1,2,3",
                                          u"-E:0x1,0x2,0x3",
                                          u"-e:1,2",
                                          u"-e:1,2,3,",
                                          u"-e:1,,3",
                                          u"-e:1,2, 3",
                                          u"-pbi:x",
                                          u"-r",
                                          u"-n",
                                          u"-s",
                                          u"-ec",
                                          u"-ecb",
                                          u"-ecbp",
                                          u"-ac",
                                          u"-acb",
                                          u"-h",
                                          u"-?",
                                          u"-g",
                                          u"-forceit",
                                          u"-FORCETYPE",
                                          u"-nopause",
                                          u"bios.bin",
                                          u"other.bin",
                                          u"",
                                          u"-",
                                          u"/",
                                          u"-zz",
                                          u"-bios x",
                                          u"-\u0101",
                                          u"-skipsbp",
                                          u"-dc",
                                          u"-u",
                                          u"-pq",
                                          u"-pr",
                                          u"-unvs",
                                          u"-ufc",
                                          u"-alp",
                                          u"-c",
                                          u"-DI",
                                          u"-rt:3,100",
                                          u"-RT:1",
                                          u"-vrt:2",
                                          u"-v"};
  if (rng.OneIn(15)) return u"-pbi:" + std::u16string(100 + rng.Below(450), u'x');  // long tokens
  return kArgs[rng.Below(std::size(kArgs))];
}

TEST(ShellOptionsFuzzTest, GeneratedCommandLinesAgreeWithTheModelAndTheCore) {
  Rng rng(0x5EED5E11);
  bool accepted = false, refused = false;
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::u16string> args(rng.Below(8));
    for (auto& a : args) a = RandomArg(rng);
    bool ok = false;
    ASSERT_EQ(CheckArgs(args, &ok), "") << "case " << i;
    (ok ? accepted : refused) = true;
  }
  EXPECT_TRUE(accepted && refused) << "the generator reaches both outcomes";
}

TEST(ShellOptionsFuzzTest, SeedCorpusAgreesWithTheModelAndTheCore) {
  const auto files = testfuzz::ReadCorpus("shell_options_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckInput(f.bytes.data(), f.bytes.size()), "") << f.name;
}

// Lines around the 511 characters the filter examines, and values the two
// halves might read differently.
TEST(ShellOptionsFuzzTest, EdgeCommandLinesAgree) {
  // Prefix, then n times c (appended: GCC 12 at -O3 warns falsely about
  // "literal" + std::u16string).
  const auto token = [](std::u16string prefix, size_t n, char16_t c) {
    prefix.append(n, c);
    return prefix;
  };
  const std::vector<std::vector<std::u16string>> cases = {
      {},
      {token(u"-pbi:", 506, u'x')},
      {token(u"-pbi:", 507, u'x')},
      {u"-bios", token(u"-pbi:", 500, u'x')},
      {u"-e:1,2,\t3"},
      {token(u"-ft:", 130, u'0') + u"1"},
      {token(u"-", 126, u'a')},
      {u"/bios/", u"bios.bin"},
      // Found by fuzzing: an ignored -pbi: value with a blank in it (refused).
      {token(token(u"-pbi:", 23, u'x') + u" ", 10, u'x')},
      {u"-pbi:x -all"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckArgs(c), "") << c.size() << " arguments";
}

}  // namespace

#endif
