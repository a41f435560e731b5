#include "sim/uefi/clock.h"

#include <stdexcept>

namespace sim {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr uint32_t kNanosecondsPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date. Counts in eras of
// 400 years (146097 days) from a year that starts in March, so that the
// leap day is the last day of the counted year.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;                          // 0..399
  const unsigned monthFromMarch = month > 2 ? month - 3 : month + 9;   // 0..11
  const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;  // 0..365
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;  // 0..146096
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;  // 0..11
  day = static_cast<unsigned>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  month = static_cast<unsigned>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

Clock::Clock() {
  base_.Year = 2026;
  base_.Month = 1;
  base_.Day = 1;
  base_.Hour = 12;
  base_.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
}

void Clock::AdvanceMicroseconds(uint64_t microseconds) {
  nowMicroseconds_ += microseconds;
}

void Clock::SetTime(const EFI_TIME& time) {
  if (!IsValid(time)) throw std::invalid_argument("Clock::SetTime: time out of range");
  base_ = time;
  base_.Pad1 = 0;
  base_.Pad2 = 0;
  baseMicroseconds_ = nowMicroseconds_;
}

EFI_TIME Clock::GetTime() const {
  const uint64_t elapsed = nowMicroseconds_ - baseMicroseconds_;
  uint64_t nanoseconds = base_.Nanosecond + (elapsed % kMicrosecondsPerSecond) * 1000;
  const int64_t carrySeconds = static_cast<int64_t>(nanoseconds / kNanosecondsPerSecond);
  nanoseconds %= kNanosecondsPerSecond;

  int64_t total = DaysFromCivil(base_.Year, base_.Month, base_.Day) * kSecondsPerDay +
                  base_.Hour * 3600 + base_.Minute * 60 + base_.Second +
                  static_cast<int64_t>(elapsed / kMicrosecondsPerSecond) + carrySeconds;
  const int64_t days = total / kSecondsPerDay;  // the base is after 1900, so total > 0
  int64_t secondOfDay = total % kSecondsPerDay;

  EFI_TIME result = base_;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  result.Year = static_cast<UINT16>(year);
  result.Month = static_cast<UINT8>(month);
  result.Day = static_cast<UINT8>(day);
  result.Hour = static_cast<UINT8>(secondOfDay / 3600);
  secondOfDay %= 3600;
  result.Minute = static_cast<UINT8>(secondOfDay / 60);
  result.Second = static_cast<UINT8>(secondOfDay % 60);
  result.Nanosecond = static_cast<UINT32>(nanoseconds);
  return result;
}

bool Clock::IsLeapYear(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned Clock::DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

bool Clock::IsValid(const EFI_TIME& time) {
  if (time.Year < 1900 || time.Year > 9999) return false;
  if (time.Month < 1 || time.Month > 12) return false;
  if (time.Day < 1 || time.Day > DaysInMonth(time.Year, time.Month)) return false;
  if (time.Hour > 23 || time.Minute > 59 || time.Second > 59) return false;
  if (time.Nanosecond >= kNanosecondsPerSecond) return false;
  if (time.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (time.TimeZone < -1440 || time.TimeZone > 1440))
    return false;
  if ((time.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) != 0) return false;
  return true;
}

}  // namespace sim
