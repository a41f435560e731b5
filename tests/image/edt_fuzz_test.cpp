// Fuzzing of EDT update commands: queueing (SetCommand_Edt) and sending
// (ProcUpdCommand_Edt) on a virtual platform that takes extra data. Each
// command is queued from a buffer of exactly its length and compared with
// a model of the command syntax written from the format (type digit 4 to
// 9 or a to c, format code f:, s:, w: or dw:, at most 127 characters, text
// values of 8-bit characters, nine entries); what reaches the firmware is
// compared with the model's data blocks (the text's bytes, hexadecimal
// values little-endian, the file's content) in order, up to the first
// command that cannot be built.
//
// An input is a list of commands in UTF-16LE, separated by LF. The current
// directory holds one file, "edt.bin".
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

#include "image/edt.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/smi_port.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"
#include "tests/support/wide_text.h"

namespace {

using testfuzz::Rng;
using Bytes = std::vector<uint8_t>;

const std::string kFileContent = std::string("EDT\x01\x02\x00\xFF", 7);

using Rig = testfuzz::PlatformRig;

// A fresh platform for each input: the firmware keeps every record it
// took, and memory that grows from input to input makes the fuzzer look for
// leaks after each one. A small part keeps the platform cheap to build.
void NewPlatform(Rig& r) {
  sim::vfw::PlatformConfig c;
  c.flash.size = sim::vfw::kMinFlashSize;
  c.extraData = sim::vfw::ExtraDataConfig{0x20000};
  r.Install(std::move(c));
  if (!FindSMICommadPort()) __builtin_trap();
}

Rig& SharedRig() {
  static Rig* rig = [] {
    auto* r = new Rig();
    NewPlatform(*r);
    r->bed.fs().WriteHostFile("edt.bin", kFileContent);
    return r;
  }();
  NewPlatform(*rig);
  return *rig;
}

// ---------------------------------------------------------------------------
// The model.

using testtext::HexValue;

struct Queued {
  uint8_t type;
  std::u16string format, value;
};

// Whether the command is queued (the queue holding Count entries), and
// the command as the queue keeps it (its first six characters lower case).
bool ModelQueue(std::u16string& command, size_t count, Queued* queued) {
  if (command.size() < 6) return false;
  for (size_t i = 0; i < 6; ++i)
    if (command[i] >= 'A' && command[i] <= 'Z') command[i] = static_cast<char16_t>(command[i] + 32);
  const char16_t t = command[3];
  uint8_t type = 0;
  if (t >= '4' && t <= '9') type = static_cast<uint8_t>(t - '0');
  if (t >= 'a' && t <= 'c') type = static_cast<uint8_t>(t - 'a' + 10);
  if (type == 0) return false;
  std::u16string format;
  for (const char16_t* f : {u"f:", u"s:", u"w:", u"dw:"})
    if (command.compare(4, std::char_traits<char16_t>::length(f), f) == 0) format = f;
  if (format.empty() || command.size() >= kEdtCommandChars) return false;
  const std::u16string value = command.substr(4 + format.size());
  if (format == u"s:")
    for (char16_t c : value)
      if (c > 0xFF) return false;
  if (count >= kEdtQueueEntries) return false;
  *queued = {type, format, value};
  return true;
}

// The data block of a queued command, or false when it cannot be built;
// *Known false when the model cannot tell (a file other than edt.bin).
bool ModelBlock(const Queued& q, Bytes* block, bool* known) {
  *known = true;
  if (q.value.empty()) return false;
  if (q.format == u"s:") {
    for (char16_t c : q.value) block->push_back(static_cast<uint8_t>(c));
  } else if (q.format == u"w:" || q.format == u"dw:") {
    const uint32_t v = HexValue(q.value);
    for (size_t i = 0; i < (q.format == u"w:" ? 2u : 4u); ++i)
      block->push_back(static_cast<uint8_t>(v >> (8 * i)));
  } else if (q.value == u"edt.bin") {
    block->assign(kFileContent.begin(), kFileContent.end());
  } else {
    *known = false;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// One list of commands. Returns an empty string or what went wrong.

std::string CheckCommands(const std::vector<std::u16string>& commands) {
  Rig& rig = SharedRig();
  ResetEdtState();
  std::vector<Queued> queue;
  for (std::u16string command : commands) {
    command = command.substr(0, command.find(u'\0'));
    // Exactly the command and its terminator on the heap.
    std::unique_ptr<CHAR16[]> text(new CHAR16[command.size() + 1]);
    for (size_t i = 0; i < command.size(); ++i) text[i] = command[i];
    text[command.size()] = 0;
    std::u16string expected = command;
    Queued q{};
    const bool modelQueued = ModelQueue(expected, queue.size(), &q);
    const bool queued = SetCommand_Edt(text.get());
    if (queued != modelQueued)
      return queued ? "queued a command the model refuses" : "refused a command";
    if (std::u16string(text.get(), text.get() + command.size()) != expected)
      return "the command was changed beyond its first six characters' case";
    if (queued) queue.push_back(q);
  }
  if (m_dwEdtCommandCount != queue.size()) return "the queue's count differs";
  for (size_t i = 0; i < kEdtQueueEntries; ++i) {
    const CHAR16* entry = m_wcEdtCommands[i];
    size_t length = 0;
    while (length < kEdtCommandChars && entry[length] != 0) ++length;
    if (length == kEdtCommandChars) return "a queue entry is not terminated";
    if (i >= queue.size() && length != 0) return "an entry beyond the count";
  }
  if (bool(GetEnableStatus_Edt()) != !queue.empty()) return "the enable status differs";

  const size_t before = rig.platform->ExtraData().size();
  const bool sent = ProcUpdCommand_Edt();
  rig.bed.conOut().ClearTranscript();
  rig.platform->ClearCalls();
  const auto& records = rig.platform->ExtraData();
  size_t r = before;
  for (const Queued& q : queue) {
    Bytes block;
    bool known = true;
    if (!ModelBlock(q, &block, &known)) {
      if (!known) return "";  // the run's outcome from here on is the file system's
      if (sent) return "reported success past a command that cannot be built";
      return r == records.size() ? "" : "records sent past a command that cannot be built";
    }
    if (r >= records.size()) return "a command's block did not reach the firmware";
    if (records[r].type != q.type || records[r].data != block)
      return "a block differs from the model";
    ++r;
  }
  if (r != records.size()) return "more records than commands";
  if (!sent) return "a run of sound commands failed";
  return "";
}

std::vector<std::u16string> CommandsOf(const uint8_t* data, size_t size) {
  std::vector<std::u16string> commands(1);
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == u'\n')
      commands.emplace_back();
    else
      commands.back() += c;
  }
  return commands;
}

std::string CheckInput(const uint8_t* data, size_t size) {
  return CheckCommands(CommandsOf(data, size));
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("edt", CheckInput(data, size));
}

#else

namespace {

std::u16string RandomCommand(Rng& rng) {
  static const char16_t* const kHeads[] = {u"edt", u"EDT", u"xyz", u"ed", u""};
  static const char16_t* const kTypes[] = {u"4", u"9", u"a", u"C", u"3", u"d", u"0"};
  static const char16_t* const kFormats[] = {u"f:", u"s:", u"w:", u"dw:", u"DW:",
                                             u"S:", u"d:", u"x:", u"w",   u""};
  static const char16_t* const kValues[] = {u"edt.bin",      u"missing.bin", u"1234", u"ffffffff",
                                            u"123456789",    u"zz",          u"",     u"text",
                                            u"\u00e9\u00ff", u"\u0100",      u" 1"};
  std::u16string c = kHeads[rng.Below(std::size(kHeads))];
  c += kTypes[rng.Below(std::size(kTypes))];
  c += kFormats[rng.Below(std::size(kFormats))];
  c += kValues[rng.Below(std::size(kValues))];
  if (rng.OneIn(10)) c += std::u16string(110 + rng.Below(30), u'v');  // around the length limit
  return c;
}

TEST(EdtFuzzTest, GeneratedCommandsMatchTheModel) {
  Rng rng(0x5EED0ED7);
  for (int i = 0; i < 1500; ++i) {
    std::vector<std::u16string> commands(rng.Below(12));
    for (auto& c : commands) c = RandomCommand(rng);
    ASSERT_EQ(CheckCommands(commands), "") << "case " << i;
  }
}

TEST(EdtFuzzTest, SeedCorpusMatchesTheModel) {
  const auto files = testfuzz::ReadCorpus("edt_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckInput(f.bytes.data(), f.bytes.size()), "") << f.name;
}

// Lists at the edges: 126 and 127 characters, a full queue and one more, an
// empty value before sound commands.
TEST(EdtFuzzTest, EdgeListsMatchTheModel) {
  const std::vector<std::vector<std::u16string> > cases = {
      {u"edt5s:" + std::u16string(120, u'a'), u"edt5s:" + std::u16string(121, u'a'),
       u"edt5s:" + std::u16string(122, u'a')},
      std::vector<std::u16string>(10, u"edt4w:1"),
      {u"edt6s:", u"edt7dw:12345678"},
      {u"EDTAF:edt.bin", u"edtbdw:FFFFFFFFF"},
      {u"edt4", u"edt4s", u"edt4s:"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckCommands(c), "") << c.size() << " commands";
}

}  // namespace

#endif
