// One bandwidth limit shared by every transfer of the transfer engine: a
// token bucket that the engine asks before it takes a delivery of body
// bytes. One thread at a time (the engine's); the time is handed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vellumtide {

class RateCap {
 public:
  using Clock = std::chrono::steady_clock;

  // bytesPerSecond 0 (or below): no limit. The balance starts empty, so a
  // new limit holds from its first second on.
  void SetRate(std::int64_t bytesPerSecond, Clock::time_point now);
  std::int64_t rate() const { return rate_; }

  // True when a delivery of bytes may be taken now, which it then uses up;
  // the balance may go below zero by one delivery, which later deliveries
  // wait for. Always true without a limit.
  bool Take(std::size_t bytes, Clock::time_point now);

 private:
  void Refill(Clock::time_point now);

  std::int64_t rate_ = 0;
  double balance_ = 0;
  Clock::time_point last_{};
};

}  // namespace vellumtide
