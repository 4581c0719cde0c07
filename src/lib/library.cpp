#include "lib/library.h"

#include <atomic>

#include "lib/library_internal.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

std::atomic<MsTimerFn> timerForTest{nullptr};

// Changed only under LibraryLock().
std::uint32_t clockStart = 0;
std::uint32_t lastReading = 0;
std::uint32_t wrapCount = 0;

std::uint32_t ReadTimer() {
  MsTimerFn timer = timerForTest.load();
  return timer != nullptr ? timer() : MsTimer();
}

}  // namespace

std::recursive_mutex& LibraryLock() {
  // Lives for the whole process, so code that runs before start-up or after
  // shutdown (static objects, stray workers) still finds a valid lock.
  static std::recursive_mutex lock;
  return lock;
}

void ServiceLibStart() {
  LibraryLockGuard guard(LibraryLock());
  clockStart = ReadTimer();
  lastReading = 0;
  wrapCount = 0;
  ResetLogState();
}

void ServiceLibShutdown() {
  LibraryLockGuard guard(LibraryLock());
  ResetLogState();
  DiscardThreadRegistry();
}

std::int64_t ClockMs() {
  LibraryLockGuard guard(LibraryLock());
  std::uint32_t t = ReadTimer();
  if (t < lastReading) ++wrapCount;
  lastReading = t;
  return (static_cast<std::int64_t>(wrapCount) << 32) +
         static_cast<std::int64_t>(t) - static_cast<std::int64_t>(clockStart);
}

void SetClockTimerForTest(MsTimerFn timer) { timerForTest.store(timer); }

}  // namespace vellumtide
