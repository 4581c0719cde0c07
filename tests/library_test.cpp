/*
 * Checks that the library clock counts milliseconds from ServiceLibStart and carries a 32-bit
 * timer past its wrap into a 64-bit count. The fixture swaps in a timer the tests set by hand; its
 * value when the library starts becomes zero, so it is set before the start.
 */
#include "lib/library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/platform_lib.h"

namespace vellumtide {
namespace {

std::atomic<std::uint32_t> fakeTimer{0};
std::uint32_t FakeTimer() { return fakeTimer.load(); }

class ClockTest : public testing::Test {
 protected:
  void SetUp() override { SetClockTimerForTest(FakeTimer); }
  void TearDown() override {
    SetClockTimerForTest(nullptr);
    ServiceLibShutdown();
  }
};

TEST_F(ClockTest, CountsFromLibraryStartAcrossTheWrap) {
  // Starting 1000 short of the wrap makes a reading after it the timer value plus 1000: 256 gives
  // 1256. The second wrap adds 2^32.
  fakeTimer = 0xFFFFFFFFu - 999;
  ServiceLibStart();
  EXPECT_EQ(ClockMs(), 0);
  fakeTimer = 0xFFFFFFFFu - 255;  // 2^32 - 256
  EXPECT_EQ(ClockMs(), 744);
  fakeTimer = 256;
  EXPECT_EQ(ClockMs(), 1256);  // grew by 512
  fakeTimer = 256;
  EXPECT_EQ(ClockMs(), 1256);
  fakeTimer = 0xFFFFFFFFu;
  EXPECT_EQ(ClockMs(), (std::int64_t{1} << 32) - 1 + 1000);
  fakeTimer = 5;
  EXPECT_EQ(ClockMs(), (std::int64_t{1} << 32) + 5 + 1000);
}

TEST_F(ClockTest, RestartBeginsAtZeroAgain) {
  fakeTimer = 5000;
  ServiceLibStart();
  fakeTimer = 7000;
  EXPECT_EQ(ClockMs(), 2000);
  ServiceLibShutdown();
  ServiceLibStart();
  EXPECT_EQ(ClockMs(), 0);
}

TEST_F(ClockTest, ConcurrentReadersCountAWrapOnce) {
  fakeTimer = 0xFFFFFF00u;
  ServiceLibStart();
  EXPECT_EQ(ClockMs(), 0);
  // From 0x100 before the wrap to 0x100 past it is 0x200; a wrap counted twice would add 2^32.
  fakeTimer = 0x100;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 100; ++i) ClockMs();
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(ClockMs(), 0x200);
}

TEST(Clock, RealTimerNeverDecreases) {
  ServiceLibStart();
  std::int64_t previous = ClockMs();
  EXPECT_GE(previous, 0);
  for (int i = 0; i < 3; ++i) {
    SleepMs(2);
    std::int64_t now = ClockMs();
    EXPECT_GE(now, previous + 2);
    previous = now;
  }
  ServiceLibShutdown();
}

}  // namespace
}  // namespace vellumtide
