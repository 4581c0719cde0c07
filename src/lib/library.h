// Start-up and shutdown of the service library, its lock and its clock.
#pragma once

#include <cstdint>
#include <mutex>

namespace vellumtide {

// Runs before every other module starts: takes the clock start and creates
// libraryLock.
void ServiceLibStart();
// Runs after every other module has shut down: deletes libraryLock, clears
// the log file name and discards the thread registry.
void ServiceLibShutdown();

// The library's re-entrant lock; always the innermost lock of the program.
std::recursive_mutex& LibraryLock();
using LibraryLockGuard = std::lock_guard<std::recursive_mutex>;

// Milliseconds since library start; 64-bit, never decreases, survives the
// 32-bit wrap of the platform timer.
std::int64_t ClockMs();

// Replaces the 32-bit millisecond timer behind ClockMs (nullptr restores the
// platform's). For tests of the wrap-around.
using MsTimerFn = std::uint32_t (*)();
void SetClockTimerForTest(MsTimerFn timer);

}  // namespace vellumtide
