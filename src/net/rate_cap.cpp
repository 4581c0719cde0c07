#include "net/rate_cap.h"

#include <algorithm>

namespace vellumtide {

namespace {

// What may be saved up while nobody reads: 50 ms of the rate (at least one
// receive buffer), so that samples of a second keep to the limit.
constexpr double kBurstSeconds = 0.05;
constexpr double kMinBurstBytes = 16 * 1024;

}  // namespace

void RateCap::SetRate(std::int64_t bytesPerSecond, Clock::time_point now) {
  if (bytesPerSecond == rate_) return;
  rate_ = std::max<std::int64_t>(bytesPerSecond, 0);
  balance_ = 0;
  last_ = now;
}

void RateCap::Refill(Clock::time_point now) {
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  const double burst =
      std::max(static_cast<double>(rate_) * kBurstSeconds, kMinBurstBytes);
  balance_ = std::min(balance_ + seconds * static_cast<double>(rate_), burst);
}

bool RateCap::Take(std::size_t bytes, Clock::time_point now) {
  if (rate_ <= 0) return true;
  Refill(now);
  if (balance_ <= 0) return false;
  balance_ -= static_cast<double>(bytes);
  return true;
}

}  // namespace vellumtide
