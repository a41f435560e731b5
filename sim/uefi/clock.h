// The test bed's virtual clock. Nothing sleeps: Stall advances the clock by
// the requested time, and GetTime reports the calendar time that was set
// plus the virtual time that has passed since.
#pragma once

#include <cstdint>

#include "uefi.h"

namespace sim {

class Clock {
 public:
  // Starts at 2026-01-01 12:00:00, time zone unspecified, no daylight flags.
  Clock();

  void AdvanceMicroseconds(uint64_t microseconds);
  // Virtual time since the clock was made; SetTime does not change it.
  uint64_t NowMicroseconds() const { return nowMicroseconds_; }

  // Sets the calendar time from now on. Throws std::invalid_argument for a
  // time that IsValid refuses (the runtime SetTime checks first).
  void SetTime(const EFI_TIME& time);
  // The set time plus the virtual time elapsed since, carried through
  // seconds, minutes, hours, days, months and years (leap years included).
  // TimeZone and Daylight are those of the set time.
  EFI_TIME GetTime() const;

  // The field ranges a firmware accepts in SetTime: year 1900 to 9999, a day
  // that exists in its month, hours, minutes, seconds and nanoseconds in
  // range, a time zone of -1440 to 1440 minutes or unspecified, and only the
  // two defined daylight bits.
  static bool IsValid(const EFI_TIME& time);
  static bool IsLeapYear(unsigned year);
  static unsigned DaysInMonth(unsigned year, unsigned month);

 private:
  uint64_t nowMicroseconds_ = 0;
  EFI_TIME base_{};
  uint64_t baseMicroseconds_ = 0;  // nowMicroseconds_ when base_ was set
};

}  // namespace sim
