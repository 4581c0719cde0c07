// The system timer's resolution for the program's life. Windows builds only.
#pragma once

namespace vellumtide {

// Asks Windows for its finest timer resolution (1 ms where the machine has
// it) while the object lives and gives it back on destruction. Without it,
// Sleep(1) and a 10 ms SetTimer wait for the system tick, 15.6 ms by default:
// the request workers' 1 ms pause after each chunk would take ~15.6 ms and
// the window would tick 64 times a second instead of 100. One per program,
// on the main thread, before the first pause.
class TimerResolution {
 public:
  TimerResolution();
  ~TimerResolution();
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

  // The period asked for in ms; 0 when Windows refused.
  unsigned period() const { return period_; }

 private:
  unsigned period_ = 0;
};

}  // namespace vellumtide
