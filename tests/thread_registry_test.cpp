/*
 * Registers threads under names, from the test's own thread and from helper threads, and checks
 * the slots, the count and the log lines that result. Each test runs between a library start and
 * shutdown, with its log in a temporary directory. A helper thread registers, signals that it is
 * ready and then blocks, so its slot stays taken while the test looks at the registry. Finishing
 * the helper lets it unregister itself and joins it, after which its slot is free again.
 */
#include "lib/thread_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/exceptions.h"
#include "lib/library.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "lib/str_helpers.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

// A thread that registers under a name, reports, and unregisters when told
// to.
class Worker {
 public:
  // Returns only after the registration attempt has ended. The wait on ready_ also makes slot_,
  // id_ and error_ visible to the creating thread, so the getters need no lock.
  explicit Worker(std::string name) {
    auto done = done_.get_future();
    thread_ = std::thread([this, name, done = std::move(done)]() mutable {
      id_ = CurrentThreadId();
      try {
        RegisterThread(name);
        // Skipped when registration throws, so slot_ stays 0 and marks a worker that holds no
        // slot. The exception is kept as text because one leaving the thread function would end
        // the process.
        slot_ = RegisteredSlot();
      } catch (const EError& e) {
        error_ = e.what();
      }
      ready_.set_value();
      done.wait();
      if (slot_ != 0) UnregisterThread();
    });
    ready_.get_future().wait();
  }
  ~Worker() { Finish(); }
  void Finish() {
    // Makes a second call harmless: the destructor calls this again after an explicit Finish(),
    // and setting done_ twice would throw.
    if (!thread_.joinable()) return;
    done_.set_value();
    thread_.join();
  }
  int slot() const { return slot_; }
  std::uint32_t id() const { return id_; }
  const std::string& error() const { return error_; }

 private:
  std::promise<void> ready_;
  std::promise<void> done_;
  std::thread thread_;
  std::uint32_t id_ = 0;
  int slot_ = 0;
  std::string error_;
};

class ThreadRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    ServiceLibStart();
    UseLogFile(log.string());
  }
  void TearDown() override { ServiceLibShutdown(); }

  // Log lines after line 1, without their time prefixes.
  std::vector<std::string> Lines() {
    StringArr lines = Split("\r\n", ReadTestFile(log));
    std::vector<std::string> texts;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      texts.push_back(lines[i].substr(14));
    }
    return texts;
  }

  // Must be declared before log, whose initializer uses it.
  TempDir dir;
  std::filesystem::path log = dir / "GameUpdate.log";
};

TEST_F(ThreadRegistryTest, RegistrationAndUnregistrationAreLogged) {
  std::uint32_t id = 0;
  std::thread([&] {
    id = CurrentThreadId();
    RegisterThread("HTTP-7");
    EXPECT_EQ(RegisteredName(), "HTTP-7");
    EXPECT_EQ(RegisteredThreadCount(), 1);
    UnregisterThread();
    EXPECT_EQ(RegisteredName(), "");
  }).join();
  EXPECT_EQ(RegisteredThreadCount(), 0);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Thread ID:" + std::to_string(id) + " named HTTP-7",
                         "Thread HTTP-7 unregistered"}));
}

TEST_F(ThreadRegistryTest, SecondRegistrationKeepsTheFirstName) {
  RegisterThread("first");
  RegisterThread("second");
  EXPECT_EQ(RegisteredName(), "first");
  EXPECT_EQ(RegisteredThreadCount(), 1);
  UnregisterThread();
  // One line for the first registration and one for the unregistration; the second registration
  // logs nothing.
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(ThreadRegistryTest, UnregisterOnEmptyRegistryRaises) {
  try {
    UnregisterThread();
    ADD_FAILURE() << "no exception";
  } catch (const EError& e) {
    std::string message = e.what();
    // A 31-character prefix comes before the 19 characters of the text. Cutting at 29 keeps the
    // prefix's closing "] " in the comparison.
    ASSERT_EQ(message.size(), 31u + 19u) << message;
    EXPECT_EQ(message.substr(29), "] No threads to unreg");
  }
}

TEST_F(ThreadRegistryTest, UnregisterOfAnUnregisteredThreadDoesNothing) {
  Worker other("HTTP-1");
  // The registry is not empty here, but the calling thread is not in it. Unlike on an empty
  // registry, nothing is raised or logged.
  UnregisterThread();
  EXPECT_EQ(RegisteredThreadCount(), 1);
  other.Finish();
  EXPECT_EQ(RegisteredThreadCount(), 0);
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(ThreadRegistryTest, FullRegistryRaisesAndAFreedSlotIsReused) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 1; i <= 100; ++i) {
    workers.push_back(std::make_unique<Worker>("HTTP-" + std::to_string(i)));
    // Each constructor waits for its registration, so slots are handed out in order, starting at
    // 1.
    ASSERT_EQ(workers.back()->slot(), i);
  }
  EXPECT_EQ(RegisteredThreadCount(), 100);
  Worker overflow("HTTP-101");
  EXPECT_EQ(overflow.slot(), 0);
  EXPECT_EQ(overflow.error().substr(29), "] Threads array overflow");
  EXPECT_EQ(RegisteredThreadCount(), 100);

  workers[36]->Finish();  // slot 37
  EXPECT_EQ(RegisteredThreadCount(), 99);
  Worker again("HTTP-102");
  EXPECT_EQ(again.slot(), 37);
  EXPECT_EQ(RegisteredThreadCount(), 100);
  again.Finish();
  workers.clear();
  EXPECT_EQ(RegisteredThreadCount(), 0);
  std::vector<std::string> lines = Lines();
  // 101 registrations and 101 unregistrations, those of the hundred workers and of HTTP-102; the
  // overflow logs nothing. The first hundred registrations take indexes 0 to 99, so index 100 is
  // the release of slot 37.
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[100], "Thread HTTP-37 unregistered");
}

TEST_F(ThreadRegistryTest, ErrorBoxOfAFailedLineDoesNotHoldTheLibraryLock) {
  // With the log file gone, writing a line fails and brings up the message box that the hook
  // answers.
  std::filesystem::remove(log);
  std::vector<bool> lockFree;
  SetMessageBoxHook([&](const std::string&, const std::string&, unsigned) {
    bool free = false;
    // The lock is tried from another thread because a try by a thread that already holds it would
    // prove nothing.
    std::thread([&] {
      free = LibraryLock().try_lock();
      if (free) LibraryLock().unlock();
    }).join();
    lockFree.push_back(free);
    return kIdOk;
  });
  RegisterThread("HTTP-3");
  UnregisterThread();
  // The hook refers to the local lockFree, so it must be removed before the test returns.
  SetMessageBoxHook(nullptr);
  EXPECT_EQ(lockFree, (std::vector<bool>{true, true}));
}

TEST_F(ThreadRegistryTest, NoLinesWithForcedLinesOnly) {
  SetLogMode(1, "");
  RegisterThread("quiet");
  UnregisterThread();
  EXPECT_EQ(Lines(), std::vector<std::string>{"LogMode: 1 "});
}

TEST_F(ThreadRegistryTest, ConcurrentRegistrationsTakeDistinctSlots) {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> starters;
  std::mutex m;
  for (int t = 0; t < 8; ++t) {
    starters.emplace_back([&, t] {
      // Built before the mutex is taken, so the registrations can overlap; the mutex guards only
      // the vector.
      auto w = std::make_unique<Worker>("W" + std::to_string(t));
      std::lock_guard<std::mutex> lock(m);
      workers.push_back(std::move(w));
    });
  }
  for (auto& s : starters) s.join();
  std::vector<int> slots;
  for (auto& w : workers) slots.push_back(w->slot());
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  workers.clear();
  EXPECT_EQ(RegisteredThreadCount(), 0);
}

TEST_F(ThreadRegistryTest, ShutdownDiscardsTheRegistry) {
  RegisterThread("main");
  // The thread is still registered at this point. After the restart the registry is empty, so even
  // this thread's own unregistration raises.
  ServiceLibShutdown();
  ServiceLibStart();
  EXPECT_EQ(RegisteredThreadCount(), 0);
  EXPECT_EQ(RegisteredName(), "");
  EXPECT_THROW(UnregisterThread(), EError);
}

}  // namespace
}  // namespace vellumtide
