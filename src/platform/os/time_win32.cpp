// <windows.h> first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include "lib/platform_lib.h"

namespace vellumtide {

std::uint32_t TickCount() { return GetTickCount(); }

std::uint32_t MsTimer() { return timeGetTime(); }

std::int64_t UtcMsOfDay() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  return ((now.wHour * 60 + now.wMinute) * 60 + now.wSecond) * 1000LL +
         now.wMilliseconds;
}

void SleepMs(std::uint32_t ms) { Sleep(ms); }

}  // namespace vellumtide
