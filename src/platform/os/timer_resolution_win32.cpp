#include "lib/timer_resolution.h"

// <windows.h> first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <algorithm>

namespace vellumtide {

TimerResolution::TimerResolution() {
  TIMECAPS caps{};
  if (timeGetDevCaps(&caps, sizeof caps) != MMSYSERR_NOERROR) return;
  const unsigned period = std::max(1u, static_cast<unsigned>(caps.wPeriodMin));
  if (timeBeginPeriod(period) == TIMERR_NOERROR) period_ = period;
}

TimerResolution::~TimerResolution() {
  if (period_ != 0) timeEndPeriod(period_);
}

}  // namespace vellumtide
