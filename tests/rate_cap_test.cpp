// The transfer engine's shared bandwidth limit, on a clock the test moves:
// what it lets through over time, not how long anything takes.
#include "net/rate_cap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace vellumtide {
namespace {

using Clock = RateCap::Clock;
using std::chrono::milliseconds;

constexpr std::size_t kDelivery = 16 * 1024;

// Offers deliveries every step for `span`, as many as the cap takes each
// time; the bytes it took.
std::int64_t Offer(RateCap& cap, Clock::time_point& now, milliseconds span,
                   milliseconds step = milliseconds(5)) {
  std::int64_t taken = 0;
  const Clock::time_point end = now + span;
  for (now += step; now <= end; now += step) {
    while (cap.Take(kDelivery, now)) taken += kDelivery;
  }
  now = end;
  return taken;
}

TEST(RateCapTest, WithoutALimitEverythingPasses) {
  RateCap cap;
  Clock::time_point now{};
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(cap.Take(1 << 20, now));
}

struct RateRow {
  std::int64_t rate;
  int seconds;
};

class RateCapRows : public ::testing::TestWithParam<RateRow> {};

TEST_P(RateCapRows, LetsThroughTheRateOverTime) {
  const RateRow row = GetParam();
  RateCap cap;
  Clock::time_point now{};
  cap.SetRate(row.rate, now);
  EXPECT_FALSE(cap.Take(kDelivery, now)) << "a new limit starts empty";
  const std::int64_t taken = Offer(cap, now, milliseconds(1000 * row.seconds));
  const std::int64_t allowed = row.rate * row.seconds;
  // At most one delivery beyond the rate, and none lost but that one.
  EXPECT_LE(taken, allowed + static_cast<std::int64_t>(kDelivery));
  EXPECT_GE(taken, allowed - static_cast<std::int64_t>(kDelivery));
}

INSTANTIATE_TEST_SUITE_P(Rates, RateCapRows,
                         ::testing::Values(RateRow{1000000, 5},
                                           RateRow{10000000, 5},
                                           RateRow{100000000, 2},
                                           RateRow{100000, 10}));

TEST(RateCapTest, ANewRateHoldsFromWhenItIsSet) {
  RateCap cap;
  Clock::time_point now{};
  cap.SetRate(10000000, now);
  Offer(cap, now, milliseconds(2000));
  cap.SetRate(1000000, now);
  const std::int64_t taken = Offer(cap, now, milliseconds(3000));
  EXPECT_LE(taken, 3000000 + static_cast<std::int64_t>(kDelivery));
  EXPECT_GE(taken, 3000000 - static_cast<std::int64_t>(kDelivery));
  cap.SetRate(0, now);
  EXPECT_TRUE(cap.Take(100 << 20, now)) << "0 lifts the limit";
}

TEST(RateCapTest, AnIdleSpellSavesUpNoMoreThanABurst) {
  RateCap cap;
  Clock::time_point now{};
  cap.SetRate(10000000, now);
  now += std::chrono::minutes(1);
  std::int64_t taken = 0;
  while (cap.Take(kDelivery, now)) taken += kDelivery;
  // 50 ms of the rate, plus the delivery that goes below zero.
  EXPECT_LE(taken, 500000 + static_cast<std::int64_t>(kDelivery));
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace vellumtide
