// The debug log: levels, trace lines, the file it goes to, the hex dump and
// the time stamps.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "console/efi_globals.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "tests/support/driver_state_fixture.h"

namespace {

constexpr const char* kDefaultLog = "TarvexFlash.Log";

// The log tests set the clock for the trace lines and time stamps.
class LogTest : public DriverStateTest {
 protected:
  void SetClock(UINT16 year, UINT8 month, UINT8 day, UINT8 hour, UINT8 minute, UINT8 second) {
    EFI_TIME t{};
    t.Year = year;
    t.Month = month;
    t.Day = day;
    t.Hour = hour;
    t.Minute = minute;
    t.Second = second;
    t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
    Bed().clock().SetTime(t);
  }
};

TEST_F(LogTest, LevelThreeWritesTraceLinesButNoMessages) {
  SetClock(2026, 3, 4, 12, 34, 56);
  SetEnableDbgLog(3);
  TraceEnter(WSTR("LoadOption"));
  LogMessage(4, WSTR("Allocate memory\n"));
  TraceLeave(WSTR("LoadOption (Already initialed)"));
  EXPECT_EQ(Read(kDefaultLog),
            "===> LoadOption [12:34:56] \n<=== LoadOption (Already initialed)\n");
}

// What each configured level lets through, and the level kept.
TEST_F(LogTest, LevelDecidesWhatIsWritten) {
  struct Case {
    UINT8 level;
    UINT8 kept;
    bool trace;
    bool message;
  };
  const Case cases[] = {
      {0, 0, false, false}, {1, 1, false, false}, {2, 2, true, false}, {3, 3, true, false},
      {4, 4, true, true},   {5, 4, true, true},   {9, 4, true, true},  {255, 4, true, true},
  };
  SetClock(2026, 1, 1, 8, 0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    ResetLogState();
    SetEnableDbgLog(c.level);
    EXPECT_EQ(m_byDebugLogLevel, c.kept);
    TraceEnter(WSTR("Op"));
    LogMessage(4, WSTR("value %d\r\n"), 7);
    std::string expected;
    if (c.trace) expected += "===> Op [08:00:01] \n";
    if (c.message) expected += "value 7\r\n";
    if (expected.empty()) {
      EXPECT_FALSE(Exists(kDefaultLog));
    } else {
      EXPECT_EQ(Read(kDefaultLog), expected);
    }
  }
}

TEST_F(LogTest, OnlyTheFirstSetEnableDbgLogCounts) {
  SetEnableDbgLog(9);
  LogMessage(4, WSTR("one\r\n"));
  SetEnableDbgLog(2);  // neither lowers the level nor empties the log
  EXPECT_EQ(m_byDebugLogLevel, 4);
  LogMessage(4, WSTR("two\r\n"));
  EXPECT_EQ(Read(kDefaultLog), "one\r\ntwo\r\n");
}

TEST_F(LogTest, TurningOnStartsAnEmptyLogAndEarlierMessagesAreLost) {
  Write(kDefaultLog, "left by an earlier run\r\n");
  LogMessage(4, WSTR("before\r\n"));
  TraceEnter(WSTR("Before"));
  EXPECT_EQ(Read(kDefaultLog), "left by an earlier run\r\n");
  SetEnableDbgLog(4);
  EXPECT_FALSE(Exists(kDefaultLog));
  LogMessage(4, WSTR("after\r\n"));
  EXPECT_EQ(Read(kDefaultLog), "after\r\n");
}

TEST_F(LogTest, LogGoesToTheShellCurrentDirectory) {
  Write("EFI/TOOLS/keep.txt", "x");
  SetShellCurDir(WSTR("fs0:\\EFI\\TOOLS"));
  SetEnableDbgLog(4);
  LogMessage(4, WSTR("here\r\n"));
  EXPECT_EQ(Read("EFI/TOOLS/TarvexFlash.Log"), "here\r\n");
  EXPECT_FALSE(Exists(kDefaultLog));
}

TEST_F(LogTest, WideCharactersAreStoredAsTheirLowByte) {
  SetEnableDbgLog(4);
  const CHAR16 text[] = {0x0141, 'b', 0x20AC, 0};
  LogMessage(4, WSTR("%s|\x0142\r\n"), text);
  EXPECT_EQ(Read(kDefaultLog), std::string("\x41\x62\xAC|\x42\r\n"));
}

TEST_F(LogTest, LongMessageIsCutAt8191Characters) {
  SetEnableDbgLog(4);
  std::vector<CHAR16> text(9000, 'a');
  text.push_back(0);
  LogMessage(4, WSTR("%s"), text.data());
  LogMessage(4, WSTR("|next"));
  EXPECT_EQ(Read(kDefaultLog), std::string(8191, 'a') + "|next");
}

TEST_F(LogTest, MessageIsLostWhenTheFileCannotBeWritten) {
  SetEnableDbgLog(4);
  LogMessage(4, WSTR("kept\r\n"));
  Bed().fs().SetWriteProtected(true);
  LogMessage(4, WSTR("lost\r\n"));
  Bed().fs().SetWriteProtected(false);
  LogMessage(4, WSTR("again\r\n"));
  EXPECT_EQ(Read(kDefaultLog), "kept\r\nagain\r\n");
}

TEST_F(LogTest, SetLogFileNameMovesTheLog) {
  SetEnableDbgLog(4);
  LogMessage(4, WSTR("first\r\n"));

  SetLogFileName(WSTR("TarvexFlash.Log"));  // the current name: nothing happens
  SetLogFileName(nullptr);
  SetLogFileName(WSTR(""));
  EXPECT_EQ(Read(kDefaultLog), "first\r\n");

  SetLogFileName(WSTR("moved.log"));
  EXPECT_FALSE(Exists(kDefaultLog));
  LogMessage(4, WSTR("second\r\n"));
  EXPECT_EQ(Read("moved.log"), "first\r\nsecond\r\n");
  EXPECT_FALSE(Exists(kDefaultLog));
}

TEST_F(LogTest, MovedLogReplacesALongerFileOfTheNewName) {
  SetEnableDbgLog(4);
  LogMessage(4, WSTR("log\r\n"));
  Write("other.log", std::string(200, 'z'));
  SetLogFileName(WSTR("other.log"));
  EXPECT_EQ(Read("other.log"), "log\r\n");
}

TEST_F(LogTest, MoveToTheSameFileUnderAnotherCaseKeepsTheContent) {
  SetEnableDbgLog(4);
  LogMessage(4, WSTR("content\r\n"));
  SetLogFileName(WSTR("TARVEXFLASH.LOG"));
  LogMessage(4, WSTR("more\r\n"));
  // The volume ignores case: whichever host name holds it, the log is whole.
  const std::string upper = Exists("TARVEXFLASH.LOG") ? Read("TARVEXFLASH.LOG") : "";
  const std::string lower = Exists(kDefaultLog) ? Read(kDefaultLog) : "";
  EXPECT_EQ(upper + lower, "content\r\nmore\r\n");
}

TEST_F(LogTest, FailedMoveKeepsTheLogUnderTheOldName) {
  SetEnableDbgLog(4);
  LogMessage(4, WSTR("precious\r\n"));
  Write("sub/blocker", "");
  SetLogFileName(WSTR("sub\\blocker\\new.log"));  // cannot be created
  EXPECT_EQ(Read(kDefaultLog), "precious\r\n");
}

TEST_F(LogTest, TooLongFileNameIsRefused) {
  SetEnableDbgLog(4);
  std::vector<CHAR16> name(512, 'n');
  name.push_back(0);
  SetLogFileName(name.data());
  LogMessage(4, WSTR("still here\r\n"));
  EXPECT_EQ(Read(kDefaultLog), "still here\r\n");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(m_wcLogFileName)), u"TarvexFlash.Log");
}

TEST_F(LogTest, NewNameBeforeTurningOnStartsAnEmptyLog) {
  // The settings loader's order: name first, then level.
  Write(kDefaultLog, "old default log\r\n");
  SetLogFileName(WSTR("custom.log"));
  EXPECT_EQ(Read("custom.log"), "old default log\r\n");
  SetEnableDbgLog(4);
  EXPECT_FALSE(Exists("custom.log"));
  LogMessage(4, WSTR("new\r\n"));
  EXPECT_EQ(Read("custom.log"), "new\r\n");
}

TEST_F(LogTest, LogDumpOfSeventeenBytes) {
  SetEnableDbgLog(4);
  const UINT8 data[17] = {'A', 'B', 'C',  'D',  'E',  'F',  'G', 'H', '{',
                          'z', ' ', 0x1F, 0x7F, 0x80, 0xFF, '0', 'Q'};
  LogDump(data, sizeof(data));
  const std::string expected =
      "0000:  41 42 43 44 45 46 47 48-7B 7A 20 1F 7F 80 FF 30     ABCDEFGH.z ....0\r\n"
      "0010:  51" +
      std::string(46, ' ') + "    Q\r\n";
  EXPECT_EQ(Read(kDefaultLog), expected);
}

// The expected row as the C library formats it.
std::string Row(unsigned offset, const std::vector<UINT8>& data) {
  std::string hex, text;
  for (size_t i = offset; i < offset + 16 && i < data.size(); ++i) {
    char b[4];
    std::snprintf(b, sizeof(b), "%02X%c", data[i], (i - offset) == 7 ? '-' : ' ');
    hex += b;
    text += (data[i] >= 0x20 && data[i] <= 0x7A) ? static_cast<char>(data[i]) : '.';
  }
  char line[128];
  std::snprintf(line, sizeof(line), "%04x:  %-48s    %s\r\n", offset, hex.c_str(), text.c_str());
  return line;
}

// 512 bytes: one empty line after each 256-byte block. 2060 bytes: the dump
// text is longer than two 4096-character chunks (and than one log message
// can hold) and its last row is short.
TEST_F(LogTest, LogDumpRowsBlocksAndChunks) {
  for (size_t length : {512u, 2060u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    ResetLogState();
    SetEnableDbgLog(4);
    std::vector<UINT8> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<UINT8>(i * 7 + 3);
    LogDump(data.data(), static_cast<UINT32>(length));
    std::string expected;
    for (unsigned offset = 0; offset < length; offset += 16) {
      expected += Row(offset, data);
      if ((offset + 16) % 256 == 0) expected += "\r\n";
    }
    EXPECT_EQ(Read(kDefaultLog), expected);
  }
  // Spot check of the oracle itself: row 16 starts the second block.
  std::vector<UINT8> zeros(32, 0);
  EXPECT_EQ(Row(16, zeros),
            "0010:  00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00     ................\r\n");
}

TEST_F(LogTest, LogDumpWritesNothingWhenEmptyOrBelowLevel) {
  const UINT8 data[4] = {1, 2, 3, 4};
  SetEnableDbgLog(4);
  LogDump(data, 0);
  LogDump(nullptr, 4);
  EXPECT_FALSE(Exists(kDefaultLog));
  ResetLogState();
  SetEnableDbgLog(3);
  LogDump(data, sizeof(data));
  EXPECT_FALSE(Exists(kDefaultLog));
}

TEST_F(LogTest, TimeStampForms) {
  SetClock(2024, 2, 29, 7, 8, 9);
  struct Case {
    BOOLEAN date;
    BOOLEAN time;
    const char16_t* expected;
  };
  const Case cases[] = {{TRUE, TRUE, u"2024/02/29 07:08:09"},
                        {TRUE, FALSE, u"2024/02/29"},
                        {FALSE, TRUE, u"07:08:09"},
                        {FALSE, FALSE, u""}};
  for (const Case& c : cases) {
    CHAR16* text = GetTimeStampString(c.date, c.time);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Bed().memory().PoolSize(text), std::optional<size_t>(64));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), c.expected);
    EXPECT_EQ(gBS->FreePool(text), EFI_SUCCESS);
  }
}

}  // namespace
