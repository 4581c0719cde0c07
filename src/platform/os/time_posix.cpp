/*
 * Reads the monotonic clock for elapsed time, which setting the system date does not move, and the
 * real-time clock for the UTC time of day.
 */
#include <time.h>

#include <cerrno>

#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

std::uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

// Both timers wrap at 32 bits as their Win32 originals do.
std::uint32_t TickCount() { return static_cast<std::uint32_t>(MonotonicMs()); }

std::uint32_t MsTimer() { return static_cast<std::uint32_t>(MonotonicMs()); }

std::int64_t UtcMsOfDay() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The remainder drops whole days: 90061 s leaves 3661 s, giving 3661000 ms plus the fraction.
  return static_cast<std::int64_t>(ts.tv_sec % 86400) * 1000 +
         ts.tv_nsec / 1000000;
}

void SleepMs(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000),
                static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into left, so an interrupted sleep resumes instead of
  // starting over.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vellumtide
