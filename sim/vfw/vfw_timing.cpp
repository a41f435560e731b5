#include "sim/vfw/vfw_timing.h"

namespace sim::vfw {

uint64_t TransferMicroseconds(uint64_t bytes, uint64_t bytesPerSecond) {
  if (bytesPerSecond == 0 || bytes == 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 1000000u;
  const unsigned __int128 us = (scaled + bytesPerSecond - 1) / bytesPerSecond;
  return us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us);
}

TimingEstimate Estimate(const SpiTiming& timing, uint64_t calls, const FlashCounters& work) {
  TimingEstimate e;
  e.calls = calls;
  e.work = work;
  e.callMicroseconds = calls * timing.callOverheadMicroseconds;
  e.eraseMicroseconds = work.erases * timing.eraseMicrosecondsPerBlock;
  e.programMicroseconds = TransferMicroseconds(work.programmedBytes, timing.programBytesPerSecond);
  e.readMicroseconds = TransferMicroseconds(work.readBytes, timing.readBytesPerSecond);
  return e;
}

}  // namespace sim::vfw
