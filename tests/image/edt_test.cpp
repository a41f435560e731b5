// EDT update commands through their named entries on the virtual firmware:
// the four formats and the bytes the firmware receives, the queue and its
// limits, malformed commands refused with nothing sent, and the sending
// stopping at the first command that cannot be built or is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/named_entries.h"
#include "image/edt.h"
#include "tests/support/smi_test_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Str;
using testtext::Wide;

using sim::vfw::ExtraDataRecord;
using sim::vfw::PlatformConfig;

typedef BOOLEAN(EFIAPI* SET_COMMAND)(CHAR16* Command);
typedef BOOLEAN(EFIAPI* NO_ARGUMENT)();

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

struct Sent {
  uint8_t type;
  std::vector<uint8_t> data;
};

const std::string kWarnType = "Warning - Type code error. (0x4-0xC)\r\n";
const std::string kWarnFormat = "Warning - Format code error.\r\n";
const std::string kWarnLong = "Warning - Command too long. (at most 127 characters)\r\n";
const std::string kWarnText = "Warning - Value error. (characters 0x1-0xFF)\r\n";
// As the console shows them: Print writes an LF without a CR before it as
// CR LF.
const std::string kBlankLines = "\r\n\r\n\r\n";
const std::string kCompleted = "\r                           Update Progress: Completed  \r\n";

std::string TypeLine(int type) {
  char line[64];
  std::snprintf(line, sizeof(line), "\r                           Update type - 0x%x  \r\n", type);
  return line;
}

class EdtTest : public smitest::SmiTest {
 protected:
  void SetUp() override {
    SmiTest::SetUp();
    PlatformConfig config;
    config.extraData = sim::vfw::ExtraDataConfig{0x20000};
    UsePlatform(config);
    set_ = reinterpret_cast<SET_COMMAND>(GetNamedEntry(WSTR("SetCommand_Edt")));
    enabled_ = reinterpret_cast<NO_ARGUMENT>(GetNamedEntry(WSTR("GetEnableStatus_Edt")));
    process_ = reinterpret_cast<NO_ARGUMENT>(GetNamedEntry(WSTR("ProcUpdCommand_Edt")));
    ASSERT_NE(set_, nullptr);
    ASSERT_NE(enabled_, nullptr);
    ASSERT_NE(process_, nullptr);
  }

  // Queues a command through the named entry; the text as the core left
  // it in the caller's buffer goes to *After.
  bool Queue(const std::u16string& command, std::u16string* after = nullptr) {
    std::vector<CHAR16> text = Wide(command);
    const bool queued = set_(text.data()) != FALSE;
    if (after != nullptr) *after = Str(text.data());
    return queued;
  }
  bool Enabled() { return enabled_() != FALSE; }
  bool Process() { return process_() != FALSE; }

  // The blocks the firmware took, in order, with the 41h and 42h values
  // every EDT block must carry.
  std::vector<Sent> Received() {
    std::vector<Sent> out;
    for (const ExtraDataRecord& r : Platform().ExtraData()) {
      EXPECT_EQ(r.parameter, 0xFF) << "41h parameter of type " << int{r.type};
      EXPECT_EQ(r.flag, 0) << "42h flag of type " << int{r.type};
      EXPECT_EQ(r.index, 0) << "42h index of type " << int{r.type};
      out.push_back({r.type, r.data});
    }
    return out;
  }

  void WriteFile(const std::string& name, const std::string& bytes) {
    Bed().fs().WriteHostFile(name, bytes);
  }

  SET_COMMAND set_ = nullptr;
  NO_ARGUMENT enabled_ = nullptr;
  NO_ARGUMENT process_ = nullptr;
};

void ExpectSent(const std::vector<Sent>& got, const std::vector<Sent>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].data, want[i].data);
  }
}

// One full queue of every format and type code, sent in the order given.
TEST_F(EdtTest, EveryFormatReachesTheFirmwareAsItsBytes) {
  std::string file(0x3001, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + (i >> 8));
  WriteFile("A.BIN", file);
  struct Case {
    std::u16string command;
    uint8_t type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {u"EDT4F:A.BIN", 0x4, Bytes(file)},
      {u"edt9dw:80", 0x9, {0x80, 0, 0, 0}},
      {u"edt5w:12345", 0x5, {0x45, 0x23}},  // the low 16 bits
      {u"edtCDW:DEADbeef", 0xC, {0xEF, 0xBE, 0xAD, 0xDE}},
      {u"edtbw:f", 0xB, {0x0F, 0x00}},
      {u"edtas:Hi there", 0xA, Bytes("Hi there")},
      {u"edt7s:a:b", 0x7, Bytes("a:b")},                 // only the format's ':' ends the code
      {u"edt8s:caf\u00e9", 0x8, {'c', 'a', 'f', 0xE9}},  // one byte per character
      {u"e:t6w:1", 0x6, {0x01, 0x00}},  // the value follows the format code, not the first ':'
  };
  std::vector<Sent> want;
  for (const Case& c : cases) {
    std::u16string after;
    ASSERT_TRUE(Queue(c.command, &after)) << std::string(c.command.begin(), c.command.end());
    want.push_back({c.type, c.data});
  }

  Bed().conOut().ClearTranscript();
  ASSERT_TRUE(Process());
  ExpectSent(Received(), want);
  std::string console = kBlankLines;
  for (const Case& c : cases) console += TypeLine(c.type);
  EXPECT_EQ(Console(), console + kCompleted);
  EXPECT_EQ(Platform().CallCount(0x41), 9u);
  EXPECT_EQ(Platform().CallCount(0x42), 9u);
}

// Hexadecimal values are read as the settings reader reads them: a value
// with any character that is not a hex digit is 0, and of more than 8
// digits the last 8 count.
TEST_F(EdtTest, HexadecimalValuesFollowTheSettingsReader) {
  struct Case {
    std::u16string command;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {u"edt5dw:0x10", {0, 0, 0, 0}},  // the prefix makes the value 0
      {u"edt5w:12g", {0, 0}},
      {u"edt5w:1 2", {0, 0}},
      {u"edt5dw:123456789", {0x89, 0x67, 0x45, 0x23}},
  };
  std::vector<Sent> want;
  for (const Case& c : cases) {
    Bed().conOut().ClearTranscript();
    ASSERT_TRUE(Queue(c.command)) << std::string(c.command.begin(), c.command.end());
    EXPECT_EQ(Console(), "") << "no warning";
    want.push_back({0x5, c.data});
  }
  ASSERT_TRUE(Process());
  ExpectSent(Received(), want);
}

TEST_F(EdtTest, QueuedCommandIsLowerCasedInPlaceAndLogged) {
  WriteFile("A.BIN", "xyz");
  std::u16string after;
  ASSERT_TRUE(Queue(u"EDT4F:A.BIN", &after));
  EXPECT_EQ(after, u"edt4f:A.BIN") << "only the first 6 characters change";
  ASSERT_TRUE(Queue(u"EDT5W:AbC", &after));
  EXPECT_EQ(after, u"edt5w:AbC");
  EXPECT_TRUE(LogHas("raw command (EDT4F:A.BIN)\r\n"));

  ASSERT_TRUE(Process());
  EXPECT_TRUE(LogHas("command (edt4f:A.BIN)\r\nvalue   (A.BIN)\r\n\r\n"));
  // The hexadecimal reader works on a copy: the queued text keeps its case.
  EXPECT_TRUE(LogHas("command (edt5w:AbC)\r\nvalue   (AbC)\r\n\r\n"));
  EXPECT_TRUE(LogHas("===> ProcUpdCommand_Edt ["));
  EXPECT_TRUE(LogHas("<=== ProcUpdCommand_Edt\n"));
  ExpectSent(Received(), {{0x4, Bytes("xyz")}, {0x5, {0xBC, 0x0A}}});
}

TEST_F(EdtTest, MalformedCommandsAreRefusedWithTheirWarningAndNothingQueued) {
  struct Case {
    const char* what;
    std::u16string command;
    std::string console;
  };
  const Case cases[] = {
      {"type below 4", u"edt3f:A.BIN", kWarnType},
      {"type above C", u"edtdf:A.BIN", kWarnType},
      {"type not a digit", u"edt-s:x", kWarnType},
      {"unknown format", u"edt4x:1", kWarnFormat},
      {"format without ':'", u"edt4f-A.BIN", kWarnFormat},
      {"d without w", u"edt4d:1", kWarnFormat},
      {"dw without ':'", u"edt4dw", kWarnFormat},
      {"five characters", u"edt4f", ""},
      {"empty", u"", ""},
      {"character above 0xFF", u"edt6s:\u0141x", kWarnText},
      {"128 characters", u"edt4s:" + std::u16string(122, u'x'), kWarnLong},
      {"far too long", u"edt4f:" + std::u16string(1000, u'n'), kWarnLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bed().conOut().ClearTranscript();
    EXPECT_FALSE(Queue(c.command));
    EXPECT_EQ(Console(), c.console);
  }
  EXPECT_FALSE(set_(nullptr));
  EXPECT_EQ(m_dwEdtCommandCount, 0u);
  EXPECT_FALSE(Enabled());

  Bed().conOut().ClearTranscript();
  EXPECT_TRUE(Process());
  EXPECT_EQ(Console(), kBlankLines + kCompleted);
  EXPECT_EQ(Platform().CallCount(0x41), 0u);
  EXPECT_EQ(Platform().CallCount(0x42), 0u);
}

TEST_F(EdtTest, QueueHoldsNineCommandsOf127Characters) {
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(LogHas("Command EDT (disable)\r\n"));
  const std::u16string longest = u"edt4s:" + std::u16string(121, u'q');  // 127 characters
  ASSERT_EQ(longest.size(), 127u);
  ASSERT_TRUE(Queue(longest));
  for (int i = 1; i < 9; ++i)
    ASSERT_TRUE(Queue(u"edt5w:" + std::u16string(1, static_cast<char16_t>(u'0' + i))));
  EXPECT_TRUE(Enabled());
  EXPECT_TRUE(LogHas("Command EDT (enable)\r\n"));

  Bed().conOut().ClearTranscript();
  EXPECT_FALSE(Queue(u"edt6dw:1")) << "a tenth command";
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(m_dwEdtCommandCount, 9u);

  ASSERT_TRUE(Process());
  std::vector<Sent> want = {{0x4, std::vector<uint8_t>(121, 'q')}};
  for (uint8_t i = 1; i < 9; ++i) want.push_back({0x5, {i, 0}});
  ExpectSent(Received(), want);

  // The queue stays after sending: a second run sends the same again.
  ASSERT_TRUE(Process());
  EXPECT_EQ(Platform().ExtraData().size(), 18u);

  // A driver's reset (its Unload) empties it.
  ResetModuleStates();
  SetEnableDbgLog(4);
  EXPECT_FALSE(Enabled());
  EXPECT_EQ(m_wcEdtCommands[0][0], 0);
}

// The first command that cannot be built or that the firmware refuses
// ends the sending: those before it stay sent, those after it are not.
TEST_F(EdtTest, SendingStopsAtTheFirstFailingCommand) {
  WriteFile("EMPTY.BIN", "");
  struct Case {
    const char* what;
    std::u16string failing;
    uint8_t fault41, fault42;  // status injected on the failing command's call
    std::string console;       // printed for the failing command after its type line
    std::string trace;
  };
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;  // one attempt a call
  const Case cases[] = {
      {"empty value", u"edt6s:", 0, 0, "", "<=== ProcUpdCommand_Edt (Build data block fail)\n"},
      {"empty hex value", u"edt6dw:", 0, 0, "",
       "<=== ProcUpdCommand_Edt (Build data block fail)\n"},
      {"missing file", u"edt6f:NOPE.BIN", 0, 0, "\rLoad file (NOPE.BIN) fail.\r\n",
       "<=== ProcUpdCommand_Edt (Build data block fail)\n"},
      // The firmware takes no block of size 0.
      {"empty file", u"edt6f:EMPTY.BIN", 0, 0, "",
       "<=== ProcUpdCommand_Edt (FuncOlmic_41h fail)\n"},
      {"41h refused", u"edt6w:1", 0x01, 0, "", "<=== ProcUpdCommand_Edt (FuncOlmic_41h fail)\n"},
      {"42h refused", u"edt6w:1", 0, 0x01, "", "<=== ProcUpdCommand_Edt (FuncOlmic_42h fail)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetEdtState();
    Platform().ClearCalls();
    Platform().ClearFaults();
    const size_t before = Platform().ExtraData().size();
    ASSERT_TRUE(Queue(u"edt4w:1234"));
    ASSERT_TRUE(Queue(c.failing));
    ASSERT_TRUE(Queue(u"edt5w:1"));
    // Calls count from 1 for each function: the failing command's is the
    // second.
    if (c.fault41 != 0) Platform().InjectFault(0x41, c.fault41, 2);
    if (c.fault42 != 0) Platform().InjectFault(0x42, c.fault42, 2);
    Bed().conOut().ClearTranscript();
    ClearLog();

    EXPECT_FALSE(Process());
    const std::vector<ExtraDataRecord>& got = Platform().ExtraData();
    ASSERT_EQ(got.size(), before + 1) << "only the command before the failing one is sent";
    EXPECT_EQ(got.back().type, 0x4);
    EXPECT_EQ(got.back().data, (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(Console(), kBlankLines + TypeLine(4) + TypeLine(6) + c.console);
    EXPECT_TRUE(LogHas(c.trace)) << Log();
    EXPECT_EQ(Platform().CallCount(0x42), c.fault42 != 0 ? 2u : 1u);
  }
}

TEST_F(EdtTest, FailedAllocationSendsNothingAndLeavesNothing) {
  ASSERT_TRUE(Queue(u"edt4dw:1"));
  FailPool();
  EXPECT_FALSE(Process());
  RestoreAllocations();
  EXPECT_EQ(Platform().CallCount(0x41), 0u);
  EXPECT_EQ(Platform().CallCount(0x42), 0u);
}

}  // namespace
