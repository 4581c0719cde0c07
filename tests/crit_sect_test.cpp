/*
 * Watches the fields of a critical section while one or more threads enter and leave it. The
 * fixture initialises one section between starting and shutting down the service library, and the
 * tests read its fields directly. They pin down that entries nest, that the owner is cleared with
 * the last leave, and that a waiting thread is on record only while it waits. A leave without
 * holding the section must raise and change nothing.
 */
#include "lib/crit_sect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "lib/exceptions.h"
#include "lib/library.h"
#include "lib/platform_lib.h"

namespace vellumtide {
namespace {

class CritSectTest : public testing::Test {
 protected:
  void SetUp() override {
    ServiceLibStart();
    InitCritSect(cs, "HTTPrequest", 60);
  }
  // The reverse of SetUp: the section goes before the library.
  void TearDown() override {
    DeleteCritSect(cs);
    ServiceLibShutdown();
  }

  TMyCriticalSection cs;
};

// Polls until cond holds; fails the test after a generous bound instead of
// hanging.
template <typename Cond>
bool Eventually(Cond cond) {
  // At least 20 seconds in all, as each of the 20000 rounds sleeps for 1 ms.
  for (int i = 0; i < 20000; ++i) {
    if (cond()) return true;
    SleepMs(1);
  }
  return false;
}

TEST_F(CritSectTest, InitSetsNameLevelAndZeroFields) {
  EXPECT_EQ(cs.name, "HTTPrequest");
  EXPECT_EQ(cs.level, 60);
  EXPECT_EQ(cs.lockCount.load(), 0);
  EXPECT_EQ(cs.deadline.load(), 0);
  EXPECT_EQ(cs.waiterThread.load(), 0u);
  EXPECT_EQ(cs.waiterCaller.load(), 0u);
  EXPECT_EQ(cs.ownerCaller.load(), 0u);
}

TEST_F(CritSectTest, ReentrantEntriesAndTheFourthLeaveRaises) {
  std::vector<int> counts;
  for (int i = 0; i < 3; ++i) {
    EnterCritSect(cs);
    counts.push_back(cs.lockCount.load());
    EXPECT_NE(cs.ownerCaller.load(), 0u);
    EXPECT_EQ(cs.ownerThread.load(), CurrentThreadId());
  }
  for (int i = 0; i < 3; ++i) {
    LeaveCritSect(cs);
    counts.push_back(cs.lockCount.load());
  }
  // The count follows the nesting depth. Only the leave that brings it to 0 clears the owner.
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 2, 1, 0}));
  EXPECT_EQ(cs.ownerCaller.load(), 0u);
  EXPECT_EQ(cs.ownerThread.load(), 0u);

  try {
    LeaveCritSect(cs);
    ADD_FAILURE() << "no exception";
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 compares the start only, which leaves the line number in the message
    // open.
    EXPECT_EQ(std::string(e.what()).rfind("Assertion failure (crit_sect.cpp, "
                                          "line ",
                                          0),
              0u)
        << e.what();
  }
  // The refused leave must not take the count to -1.
  EXPECT_EQ(cs.lockCount.load(), 0);

  // The section is free for another thread.
  std::thread([this] {
    // If the refused leave had left the section held, this thread would wait and the join would
    // hang.
    EnterCritSect(cs);
    LeaveCritSect(cs);
  }).join();
  EXPECT_EQ(cs.lockCount.load(), 0);
}

TEST_F(CritSectTest, EntriesFromDifferentPlacesRecordDifferentCallers) {
  EnterCritSect(cs);
  // Each entry, nested ones too, overwrites the caller, so it has to be read between the two.
  std::uintptr_t first = cs.ownerCaller.load();
  EnterCritSect(cs);
  std::uintptr_t second = cs.ownerCaller.load();
  LeaveCritSect(cs);
  LeaveCritSect(cs);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
}

TEST_F(CritSectTest, WaiterIsRecordedUntilItEnters) {
  EnterCritSect(cs);
  // Taken before the waiter starts, and after once it waits: its deadline, 5000 ms after it began
  // to wait, must lie between the two times plus 5000.
  std::int64_t before = ClockMs();
  std::atomic<std::uint32_t> waiterId{0};
  std::atomic<bool> entered{false};
  // Both start at 1, so the 0 expected later can only have been read by the waiter.
  std::uint32_t seenWaiter = 1;
  std::int64_t seenDeadline = 1;
  std::thread waiter([&] {
    waiterId.store(CurrentThreadId());
    EnterCritSect(cs);
    // Read while the waiter holds the section: its waiting record must be gone by the time the
    // entry returns.
    seenWaiter = cs.waiterThread.load();
    seenDeadline = cs.deadline.load();
    entered.store(true);
    LeaveCritSect(cs);
  });
  // The waiter sets these one after another from its own thread, so all have to be seen before the
  // checks go on.
  ASSERT_TRUE(Eventually([&] {
    return waiterId.load() != 0 && cs.waiterThread.load() == waiterId.load() &&
           cs.deadline.load() != 0;
  }));
  std::int64_t after = ClockMs();
  EXPECT_GE(cs.deadline.load(), before + 5000);
  EXPECT_LE(cs.deadline.load(), after + 5000);
  EXPECT_NE(cs.waiterCaller.load(), 0u);
  EXPECT_FALSE(entered.load());
  LeaveCritSect(cs);
  waiter.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(seenWaiter, 0u);
  EXPECT_EQ(seenDeadline, 0);
  EXPECT_EQ(cs.waiterThread.load(), 0u);
  EXPECT_EQ(cs.waiterCaller.load(), 0u);
  EXPECT_EQ(cs.deadline.load(), 0);
  EXPECT_EQ(cs.lockCount.load(), 0);
}

TEST_F(CritSectTest, LeaveByAThreadThatDoesNotHoldItRaises) {
  EnterCritSect(cs);
  std::thread([this] {
    EXPECT_THROW(LeaveCritSect(cs), EAssertionFailed);
  }).join();
  // The refused leave took nothing from the real owner.
  EXPECT_EQ(cs.lockCount.load(), 1);
  EXPECT_EQ(cs.ownerThread.load(), CurrentThreadId());
  LeaveCritSect(cs);
}

TEST_F(CritSectTest, GuardLeavesAlsoWhenTheGuardedCodeRaises) {
  try {
    // The guard belongs to the try block, so unwinding has destroyed it before the handler runs.
    CritSectGuard guard(cs);
    EXPECT_EQ(cs.lockCount.load(), 1);
    EXPECT_NE(cs.ownerCaller.load(), 0u);
    throw EError("inside");
  } catch (const EError&) {
  }
  EXPECT_EQ(cs.lockCount.load(), 0);
  EXPECT_EQ(cs.ownerThread.load(), 0u);
}

TEST_F(CritSectTest, ThreadsTakeTurns) {
  // Nested entries from several threads; run under ThreadSanitizer this also
  // checks that the unlocked field updates are race-free.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        CritSectGuard outer(cs);
        // The inner guard only lowers the count from 2 to 1; the section becomes free when the
        // outer one ends.
        CritSectGuard inner(cs);
        // A plain variable on purpose: 4 threads times 500 rounds give 2000 only if no two of them
        // add at once.
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 2000);
  EXPECT_EQ(cs.lockCount.load(), 0);
}

// The design's register held 100 sections; with none kept, a 101st (and
// more) works as any other.
TEST(CritSect, ManySectionsEachWork) {
  ServiceLibStart();
  auto sections = std::make_unique<TMyCriticalSection[]>(101);
  // Each section gets its own name and a level from 1 to 101.
  for (int i = 0; i < 101; ++i) {
    InitCritSect(sections[i], "S" + std::to_string(i), i + 1);
  }
  // One at a time: ThreadSanitizer follows at most 64 locks held at once.
  for (int i = 0; i < 101; ++i) {
    EnterCritSect(sections[i]);
    EXPECT_EQ(sections[i].lockCount.load(), 1);
    LeaveCritSect(sections[i]);
    EXPECT_EQ(sections[i].lockCount.load(), 0);
  }
  for (int i = 0; i < 101; ++i) DeleteCritSect(sections[i]);
  ServiceLibShutdown();
}

}  // namespace
}  // namespace vellumtide
