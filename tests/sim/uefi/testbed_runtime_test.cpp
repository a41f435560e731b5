// The test bed's virtual clock and runtime services table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/uefi/clock.h"
#include "sim/uefi/runtime_services.h"
#include "sim/uefi/testbed.h"
#include "sim/uefi/variable_store.h"
#include "tests/support/testbed_fixture.h"

namespace {

EFI_TIME Time(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
              unsigned second, uint32_t nanosecond = 0) {
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(year);
  t.Month = static_cast<UINT8>(month);
  t.Day = static_cast<UINT8>(day);
  t.Hour = static_cast<UINT8>(hour);
  t.Minute = static_cast<UINT8>(minute);
  t.Second = static_cast<UINT8>(second);
  t.Nanosecond = nanosecond;
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

std::string Text(const EFI_TIME& t) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%09u tz%d dl%u", t.Year, t.Month,
                t.Day, t.Hour, t.Minute, t.Second, t.Nanosecond, t.TimeZone, t.Daylight);
  return text;
}

constexpr uint64_t kSecond = 1000 * 1000;

struct CarryCase {
  const char* what;
  EFI_TIME start;
  uint64_t advance;  // microseconds
  EFI_TIME expected;
};

class ClockCarryTest : public ::testing::TestWithParam<CarryCase> {};

TEST_P(ClockCarryTest, ElapsedTimeCarriesIntoTheCalendar) {
  const CarryCase& c = GetParam();
  sim::Clock clock;
  clock.AdvanceMicroseconds(5 * kSecond);  // time before SetTime does not count
  clock.SetTime(c.start);
  EXPECT_EQ(Text(clock.GetTime()), Text(c.start)) << c.what;
  clock.AdvanceMicroseconds(c.advance);
  EXPECT_EQ(Text(clock.GetTime()), Text(c.expected)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Calendar, ClockCarryTest,
    ::testing::Values(CarryCase{"month end", Time(2026, 1, 31, 23, 59, 59), 2 * kSecond,
                                Time(2026, 2, 1, 0, 0, 1)},
                      CarryCase{"into Feb 29 of a leap year", Time(2024, 2, 28, 23, 59, 59),
                                2 * kSecond, Time(2024, 2, 29, 0, 0, 1)},
                      CarryCase{"out of Feb 29", Time(2024, 2, 29, 23, 59, 59), 2 * kSecond,
                                Time(2024, 3, 1, 0, 0, 1)},
                      CarryCase{"Feb 28 of a common year", Time(2023, 2, 28, 23, 59, 59),
                                2 * kSecond, Time(2023, 3, 1, 0, 0, 1)},
                      CarryCase{"a century is no leap year", Time(2100, 2, 28, 23, 59, 59), kSecond,
                                Time(2100, 3, 1, 0, 0, 0)},
                      CarryCase{"every 400th year is", Time(2000, 2, 28, 23, 59, 59), kSecond,
                                Time(2000, 2, 29, 0, 0, 0)},
                      CarryCase{"year end from the nanoseconds",
                                Time(2025, 12, 31, 23, 59, 59, 999999000), 1,
                                Time(2026, 1, 1, 0, 0, 0, 0)},
                      CarryCase{"minutes and hours", Time(2026, 6, 30, 12, 0, 0),
                                (36 * 3600 + 61) * kSecond, Time(2026, 7, 2, 0, 1, 1)},
                      CarryCase{"a whole leap year", Time(2024, 1, 1, 0, 0, 0),
                                366ULL * 86400 * kSecond, Time(2025, 1, 1, 0, 0, 0)},
                      CarryCase{"sub-second steps", Time(2026, 3, 1, 8, 0, 0, 250000000), 1500000,
                                Time(2026, 3, 1, 8, 0, 1, 750000000)}));

TEST(Clock, StartsAtAFixedDateAndKeepsTimeZoneAndDaylight) {
  sim::Clock clock;
  EXPECT_EQ(Text(clock.GetTime()), Text(Time(2026, 1, 1, 12, 0, 0)));
  EFI_TIME zoned = Time(2026, 7, 1, 23, 59, 59);
  zoned.TimeZone = -120;
  zoned.Daylight = EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT;
  clock.SetTime(zoned);
  clock.AdvanceMicroseconds(kSecond);
  const EFI_TIME t = clock.GetTime();
  EXPECT_EQ(t.TimeZone, -120);
  EXPECT_EQ(t.Daylight, EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT);
  EXPECT_EQ(t.Day, 2);
  EXPECT_EQ(clock.NowMicroseconds(), kSecond);
}

TEST(Clock, OnlyRealTimesAreValid) {
  struct Case {
    const char* what;
    EFI_TIME time;
    bool valid;
  };
  auto with = [](EFI_TIME t, const std::function<void(EFI_TIME&)>& change) {
    change(t);
    return t;
  };
  const EFI_TIME base = Time(2024, 2, 29, 23, 59, 59, 999999999);
  const Case cases[] = {
      {"Feb 29 of a leap year", base, true},
      {"Feb 29 of a common year", Time(2023, 2, 29, 0, 0, 0), false},
      {"Feb 29 of a century", Time(2100, 2, 29, 0, 0, 0), false},
      {"Feb 29 of a 400th year", Time(2000, 2, 29, 0, 0, 0), true},
      {"Apr 31", Time(2026, 4, 31, 0, 0, 0), false},
      {"month 13", Time(2026, 13, 1, 0, 0, 0), false},
      {"day 0", Time(2026, 1, 0, 0, 0, 0), false},
      {"hour 24", Time(2026, 1, 1, 24, 0, 0), false},
      {"second 60", Time(2026, 1, 1, 0, 0, 60), false},
      {"year 1899", Time(1899, 12, 31, 0, 0, 0), false},
      {"a whole second of nanoseconds", with(base, [](EFI_TIME& t) { t.Nanosecond = 1000000000; }),
       false},
      {"zone -1440", with(base, [](EFI_TIME& t) { t.TimeZone = -1440; }), true},
      {"zone 1441", with(base, [](EFI_TIME& t) { t.TimeZone = 1441; }), false},
      {"unknown daylight bit", with(base, [](EFI_TIME& t) { t.Daylight = 4; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::Clock::IsValid(c.time), c.valid) << c.what;
    sim::Clock clock;
    if (!c.valid) {
      EXPECT_THROW(clock.SetTime(c.time), std::invalid_argument) << c.what;
    }
  }
}

// --- the services table ---

class RuntimeTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    sim::FillRuntimeServices(rt_);
  }
  EFI_RUNTIME_SERVICES rt_{};
};

TEST_F(RuntimeTest, TheTestBedTableIsThisOne) {
  EXPECT_EQ(rt_.Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(rt_.Hdr.HeaderSize, sizeof(EFI_RUNTIME_SERVICES));
  EFI_RUNTIME_SERVICES* bed = Bed().RuntimeServices();
  EXPECT_EQ(bed->GetTime, rt_.GetTime);
  EXPECT_EQ(bed->GetVariable, rt_.GetVariable);
  EXPECT_EQ(bed->SetVariable, rt_.SetVariable);
  EXPECT_EQ(bed->GetNextVariableName, rt_.GetNextVariableName);
  EXPECT_EQ(bed->ResetSystem, rt_.ResetSystem);
}

TEST_F(RuntimeTest, GetTimeAndSetTimeUseTheVirtualClock) {
  Bed().clock().SetTime(Time(2026, 1, 31, 23, 59, 59));
  Bed().clock().AdvanceMicroseconds(2 * kSecond);  // what Stall does
  EFI_TIME now{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt_.GetTime(&now, &caps), EFI_SUCCESS);
  EXPECT_EQ(Text(now), Text(Time(2026, 2, 1, 0, 0, 1)));
  EXPECT_EQ(caps.Resolution, 1u);
  ASSERT_EQ(rt_.GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rt_.GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);

  EFI_TIME set = Time(2030, 5, 6, 7, 8, 9);
  ASSERT_EQ(rt_.SetTime(&set), EFI_SUCCESS);
  EXPECT_EQ(Text(Bed().clock().GetTime()), Text(set));
  EFI_TIME bad = Time(2030, 2, 30, 0, 0, 0);
  EXPECT_EQ(rt_.SetTime(&bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_.SetTime(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Text(Bed().clock().GetTime()), Text(set)) << "a refused time changes nothing";
}

TEST_F(RuntimeTest, VariableServicesReachTheStore) {
  EFI_GUID guid = {0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};
  CHAR16 name[] = {'V', 'a', 'r', 0};
  char data[] = "abc";
  ASSERT_EQ(rt_.SetVariable(name, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, data), EFI_SUCCESS);
  EXPECT_TRUE(Bed().variables().Exists(u"Var", guid));
  char out[3] = {};
  UINTN size = sizeof(out);
  UINT32 attributes = 0;
  ASSERT_EQ(rt_.GetVariable(name, &guid, &attributes, &size, out), EFI_SUCCESS);
  EXPECT_EQ(std::string(out, size), "abc");
  CHAR16 next[8] = {0};
  EFI_GUID nextGuid{};
  size = sizeof(next);
  ASSERT_EQ(rt_.GetNextVariableName(&size, next, &nextGuid), EFI_SUCCESS);
  EXPECT_EQ(next[0], 'V');
  EXPECT_EQ(std::memcmp(&nextGuid, &guid, sizeof(guid)), 0);
}

TEST_F(RuntimeTest, ResetSystemIsRecordedAndReturns) {
  EXPECT_FALSE(Bed().reset().happened);
  rt_.ResetSystem(EfiResetShutdown, EFI_ABORTED, 0, nullptr);
  EXPECT_TRUE(Bed().reset().happened);
  EXPECT_EQ(Bed().reset().type, EfiResetShutdown);
  EXPECT_EQ(Bed().reset().status, EFI_ABORTED);
}

TEST_F(RuntimeTest, ASecondResetIsReportedAndTheFirstCounts) {
  rt_.ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  EXPECT_TRUE(Bed().Errors().empty());
  rt_.ResetSystem(EfiResetCold, EFI_DEVICE_ERROR, 0, nullptr);
  EXPECT_EQ(TakeErrors().size(), 1u);
  EXPECT_EQ(Bed().reset().type, EfiResetWarm);
  EXPECT_EQ(Bed().reset().status, EFI_SUCCESS);
}

TEST_F(RuntimeTest, ServicesTheTestBedLacksAreReported) {
  EFI_RUNTIME_SERVICES& rt = rt_;
  BOOLEAN enabled = FALSE, pending = FALSE;
  EFI_TIME time{};
  UINT32 high = 0;
  UINT64 a = 0, b = 0, c = 0;
  EFI_RESET_TYPE type{};
  VOID* pointer = nullptr;
  const std::pair<const char*, std::function<EFI_STATUS()>> calls[] = {
      {"GetWakeupTime", [&] { return rt.GetWakeupTime(&enabled, &pending, &time); }},
      {"SetWakeupTime", [&] { return rt.SetWakeupTime(FALSE, nullptr); }},
      {"SetVirtualAddressMap", [&] { return rt.SetVirtualAddressMap(0, 0, 0, nullptr); }},
      {"ConvertPointer", [&] { return rt.ConvertPointer(0, &pointer); }},
      {"GetNextHighMonotonicCount", [&] { return rt.GetNextHighMonotonicCount(&high); }},
      {"UpdateCapsule", [&] { return rt.UpdateCapsule(nullptr, 0, 0); }},
      {"QueryCapsuleCapabilities",
       [&] { return rt.QueryCapsuleCapabilities(nullptr, 0, &a, &type); }},
      {"QueryVariableInfo", [&] { return rt.QueryVariableInfo(0, &a, &b, &c); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), EFI_UNSUPPORTED) << name;
    const std::vector<std::string> errors = TakeErrors();
    ASSERT_EQ(errors.size(), 1u) << name;
    EXPECT_NE(errors[0].find(name), std::string::npos) << name;
  }
}

}  // namespace
