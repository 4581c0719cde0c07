#include "lib/thread_registry.h"

#include <array>
#include <atomic>
#include <cstdint>

#include "lib/exceptions.h"
#include "lib/library.h"
#include "lib/library_internal.h"
#include "lib/log.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

constexpr int kMaxThreads = 100;

struct TThreadInfo {
  std::uint32_t threadID = 0;  // 0: free slot
  std::string name;
  std::uintptr_t handle = 0;
};

// The slots change only under LibraryLock(); the count is also read before
// the lock is taken, for the quick full/empty tests.
std::array<TThreadInfo, kMaxThreads> threadTable;
std::atomic<int> threadCount{0};

TThreadInfo* FindSlot(std::uint32_t id) {
  for (TThreadInfo& slot : threadTable) {
    if (slot.threadID == id) return &slot;
  }
  return nullptr;
}

}  // namespace

void RegisterThread(const std::string& name) {
  if (threadCount.load() >= kMaxThreads) {
    throw EError("Threads array overflow");
  }
  std::uint32_t me = CurrentThreadId();
  {
    LibraryLockGuard guard(LibraryLock());
    if (FindSlot(me) != nullptr) return;
    TThreadInfo* slot = FindSlot(0);
    if (slot == nullptr) return;  // the last slot went after the quick test
    *slot = TThreadInfo{me, name, CurrentThreadHandle()};
    threadCount.fetch_add(1);
  }
  // Logged after the lock is released: a failed line shows the error box,
  // and every other thread would wait for libraryLock while it is open.
  LogMessage("Thread ID:" + std::to_string(me) + " named " + name, 0);
}

void UnregisterThread() {
  if (threadCount.load() == 0) throw EError("No threads to unreg");
  std::uint32_t me = CurrentThreadId();
  std::string name;
  {
    LibraryLockGuard guard(LibraryLock());
    TThreadInfo* slot = FindSlot(me);
    if (slot == nullptr) return;
    slot->threadID = 0;
    threadCount.fetch_sub(1);
    name = slot->name;
  }
  LogMessage("Thread " + name + " unregistered", 0);
}

int RegisteredThreadCount() { return threadCount.load(); }

std::string RegisteredName() {
  std::uint32_t me = CurrentThreadId();
  LibraryLockGuard guard(LibraryLock());
  TThreadInfo* slot = FindSlot(me);
  return slot != nullptr ? slot->name : std::string();
}

int RegisteredSlot() {
  std::uint32_t me = CurrentThreadId();
  LibraryLockGuard guard(LibraryLock());
  TThreadInfo* slot = FindSlot(me);
  return slot != nullptr ? static_cast<int>(slot - threadTable.data()) + 1 : 0;
}

void DiscardThreadRegistry() {
  LibraryLockGuard guard(LibraryLock());
  threadTable.fill(TThreadInfo{});
  threadCount.store(0);
}

}  // namespace vellumtide
