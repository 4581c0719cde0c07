// What the Windows build's two waits really take: the request workers' 1 ms
// pause (Sleep(1)) and the window's 10 ms tick (SetTimer), each measured
// without and then with the program's 1 ms timer resolution
// (TimerResolution). A plain program, not Google Benchmark (which the
// MinGW build has not): run it under Wine or on Windows and read the table.
//   tests/wine-run build/windows-test/tests/win32_timer_bench.exe
// <windows.h> first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <cstdio>

#include "lib/timer_resolution.h"

namespace vellumtide {
namespace {

constexpr int kPauses = 500;
constexpr DWORD kTickMs = 10;
constexpr double kTickSeconds = 3.0;

double Now() {
  LARGE_INTEGER count;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(count.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

struct Pauses {
  double meanMs = 0;
  double maxMs = 0;
};

Pauses MeasureSleep1() {
  Pauses result;
  double total = 0;
  for (int i = 0; i < kPauses; ++i) {
    const double start = Now();
    Sleep(1);
    const double ms = (Now() - start) * 1000;
    total += ms;
    result.maxMs = std::max(result.maxMs, ms);
  }
  result.meanMs = total / kPauses;
  return result;
}

int gTicks = 0;

void CALLBACK CountTick(HWND, UINT, UINT_PTR, DWORD) { ++gTicks; }

// Ticks per second of a 10 ms thread timer, served by this thread's message
// loop as the window's timer is.
double MeasureTicks() {
  gTicks = 0;
  const UINT_PTR timer = SetTimer(nullptr, 0, kTickMs, CountTick);
  const double start = Now();
  MSG msg;
  while (Now() - start < kTickSeconds &&
         MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT) ==
             WAIT_OBJECT_0) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  const double seconds = Now() - start;
  KillTimer(nullptr, timer);
  return gTicks / seconds;
}

void Row(const char* what) {
  const Pauses pause = MeasureSleep1();
  const double ticks = MeasureTicks();
  std::printf("%-28s %10.3f %10.3f %12.1f\n", what, pause.meanMs, pause.maxMs,
              ticks);
}

}  // namespace
}  // namespace vellumtide

int main() {
  using vellumtide::Row;
  TIMECAPS caps{};
  timeGetDevCaps(&caps, sizeof caps);
  std::printf("timer periods: min %u ms, max %u ms\n", caps.wPeriodMin,
              caps.wPeriodMax);
  std::printf("%-28s %10s %10s %12s\n", "", "Sleep(1) ms", "max ms",
              "ticks/s (10ms)");
  Row("system default");
  {
    const vellumtide::TimerResolution resolution;
    std::printf("(TimerResolution asked for %u ms)\n", resolution.period());
    Row("with TimerResolution");
  }
  Row("after it is given back");
  return 0;
}
