// The completion call (16h): the action and clear-CMOS flag chosen from the
// switch and the common-flash answer, the record the firmware receives, and
// a firmware that fails or lacks the call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "smi/completion.h"
#include "smi/oem_calls.h"
#include "tests/support/smi_test_fixture.h"

namespace {

class CompletionTest : public smitest::SmiTest {};

TEST_F(CompletionTest, TheActionComesFromTheSwitchAndTheCommonFlashAnswer) {
  struct Case {
    const char* name;
    uint8_t abort, shutdown, reboot, clearCmos;
    bool checked;
    uint8_t allowed;
    uint16_t actionWord;
    uint8_t action, clear;
  };
  const Case cases[] = {
      {"nothing set", 0, 0, 0, 0, false, 0, 0, 0, 0},
      {"reboot", 0, 0, 1, 0, false, 0, 0, 2, 0},
      {"shutdown wins over reboot", 0, 1, 1, 0, false, 0, 0, 1, 0},
      {"abort ignores the switch", 1, 1, 1, 1, true, 1, 2, 0, 0},
      {"clear CMOS with the action", 0, 0, 1, 1, false, 0, 0, 2, 1},
      {"clear CMOS only for 1", 0, 0, 1, 2, false, 0, 0, 2, 0},
      {"answer 1: no action", 0, 0, 1, 0, true, 1, 1, 0, 0},
      {"answer 2: shutdown", 0, 0, 1, 0, true, 1, 2, 1, 0},
      {"answer 3: shutdown, not reboot", 0, 0, 1, 0, true, 1, 3, 1, 0},
      {"another answer leaves the action", 0, 0, 1, 0, true, 1, 7, 2, 0},
      {"a refusing answer does not override", 0, 0, 1, 0, true, 0, 1, 2, 0},
      {"an answer not checked does not override", 0, 0, 1, 0, false, 1, 1, 2, 0},
  };
  auto& platform = UsePlatform();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_sFunctionalSwitch.Shutdown = c.shutdown;
    g_sFunctionalSwitch.Reboot = c.reboot;
    g_sFunctionalSwitch.ClearCMOS = c.clearCmos;
    m_bCommonFlashChecked = c.checked ? TRUE : FALSE;
    m_sCommonFlashResult.Allowed = c.allowed;
    m_sCommonFlashResult.Action = c.actionWord;
    const uint64_t before = platform.CompletionCount();
    EXPECT_TRUE(FuncOlmic_16h(c.abort, 2));
    ASSERT_EQ(platform.CompletionCount(), before + 1);
    ASSERT_TRUE(platform.LastCompletion().has_value());
    EXPECT_EQ(platform.LastCompletion()->action, c.action);
    EXPECT_EQ(platform.LastCompletion()->clearCmos, c.clear);
    EXPECT_EQ(platform.LastCompletion()->completeStatus, 2);
  }
}

TEST_F(CompletionTest, TheRecordAndRegistersAreThoseOfTheContract) {
  std::string record;
  firmware.On(0x16, [&](sim::IoTrapFrame& f) {
    record.assign(reinterpret_cast<const char*>(f.rsi), 13);
    smitest::SetAl(f, 0);
  });
  g_sFunctionalSwitch.Shutdown = 1;
  g_sFunctionalSwitch.ClearCMOS = 1;
  EXPECT_TRUE(FuncOlmic_16h(0, 1));
  ASSERT_EQ(firmware.Count(0x16), 1u);
  EXPECT_EQ(firmware.Calls()[0].in.rcx, 0x0101u);  // CH clear CMOS, CL shutdown
  EXPECT_EQ(record, std::string("$FINISHI\x0D\0\0\0\x01", 13));
  EXPECT_TRUE(
      LogHas(" Olmic_16h \r\n----+-----------------\r\n 1 | Clear CMOS\r\n 1 | Action\r\n "
             "1 | Complete Status\r\n\r\n<=== Olmic_16h\n<=== FuncOlmic_16h\n"))
      << Log();
}

TEST_F(CompletionTest, FailuresNeverReachTheCaller) {
  struct Case {
    const char* name;
    uint8_t status;
    uint8_t count;
    bool olmic;
    uint64_t calls;
  };
  const Case cases[] = {
      {"not supported: success", 0xEF, 5, true, 6},
      {"another status: failure", 0x05, 2, false, 3},
      {"no attempt: failure", 0xEF, 255, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.ClearCalls();
    firmware.Status(0x16, c.status);
    g_sFunctionalSwitch.SMIErrorRetryCount = c.count;
    ClearLog();
    EXPECT_EQ(Olmic_16h(0, 2, 1), c.olmic);
    EXPECT_EQ(firmware.Count(0x16), c.calls);
    EXPECT_FALSE(LogHas("<=== Olmic_16h")) << "a trace leave after a failed completion";
    EXPECT_TRUE(FuncOlmic_16h(0, 1));
    EXPECT_TRUE(LogHas("<=== FuncOlmic_16h\n"));
  }
}

}  // namespace
