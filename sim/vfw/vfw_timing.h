// Timing model of the virtual platform's SPI flash part: how long the
// erases, programs and reads that the firmware carried out would take on a
// real part behind a chipset SPI controller, plus a fixed cost per SMI.
// Nothing waits: the estimate is computed from counters.
#pragma once

#include <cstdint>

namespace sim::vfw {

struct SpiTiming {
  // One erase of one erase block (a 4 KiB sector erase takes some 45 ms on
  // a common SPI NOR part; 64 KiB block erases take longer).
  uint64_t eraseMicrosecondsPerBlock = 45000;
  // Page programming, about 0.65 ms per 256-byte page.
  uint64_t programBytesPerSecond = 400000;
  // Reads through the controller's hardware sequencer.
  uint64_t readBytesPerSecond = 5000000;
  // Entry into and exit from SMM for one call.
  uint64_t callOverheadMicroseconds = 20;
};

// What the part did so far.
struct FlashCounters {
  uint64_t erases = 0;           // block erases
  uint64_t programmedBytes = 0;  // bytes programmed
  uint64_t readBytes = 0;        // bytes read from the part
};

struct TimingEstimate {
  uint64_t calls = 0;
  FlashCounters work;
  uint64_t callMicroseconds = 0;
  uint64_t eraseMicroseconds = 0;
  uint64_t programMicroseconds = 0;
  uint64_t readMicroseconds = 0;
  uint64_t TotalMicroseconds() const {
    return callMicroseconds + eraseMicroseconds + programMicroseconds + readMicroseconds;
  }
};

// Time for `bytes` at `bytesPerSecond`, rounded up to whole microseconds; a
// rate of 0 counts as no cost (the validation of a platform refuses it).
uint64_t TransferMicroseconds(uint64_t bytes, uint64_t bytesPerSecond);

TimingEstimate Estimate(const SpiTiming& timing, uint64_t calls, const FlashCounters& work);

}  // namespace sim::vfw
