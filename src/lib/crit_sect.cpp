/*
 * Wraps a recursive mutex with notes on its holder and waiters. Enter writes the waiter's notes
 * before it blocks and the holder's once it has the lock; LeaveCritSect undoes them before
 * unlocking.
 */
#include "lib/crit_sect.h"

#include "lib/exceptions.h"
#include "lib/library.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

constexpr std::int64_t kWaitHintMs = 5000;

void Enter(TMyCriticalSection& cs, std::uintptr_t caller) {
  std::uint32_t me = CurrentThreadId();
  if (cs.lockCount.load() > 0) {
    if (cs.ownerThread.load() != me) {
      cs.waiterThread.store(me);
      cs.waiterCaller.store(caller);
    }
    // Set only when still 0, so a later waiter does not push back an earlier deadline.
    if (cs.deadline.load() == 0) cs.deadline.store(ClockMs() + kWaitHintMs);
  }
  cs.section.lock();
  cs.waiterCaller.store(0);
  cs.waiterThread.store(0);
  cs.deadline.store(0);
  // Counts nested entries too, so it returns to 0 only with the outermost leave.
  cs.lockCount.fetch_add(1);
  cs.ownerThread.store(me);
  cs.ownerCaller.store(caller);
}

std::uintptr_t ReturnAddress(void* address) {
  return reinterpret_cast<std::uintptr_t>(address);
}

}  // namespace

void InitCritSect(TMyCriticalSection& cs, const std::string& name,
                  std::int32_t level) {
  cs.name = name;
  cs.level = level;
  cs.waiterCaller.store(0);
  cs.deadline.store(0);
  cs.lockCount.store(0);
}

void DeleteCritSect(TMyCriticalSection& cs) {
  cs.name.clear();
  cs.level = 0;
}

// Kept out of line so that the return address is that of the code entering the section.
__attribute__((noinline)) void EnterCritSect(TMyCriticalSection& cs) {
  Enter(cs, ReturnAddress(__builtin_return_address(0)));
}

void LeaveCritSect(TMyCriticalSection& cs) {
  // A thread that does not hold the section counts as not having entered
  // it: releasing someone else's lock would corrupt it.
  VT_ASSERT(cs.lockCount.load() > 0 &&
            cs.ownerThread.load() == CurrentThreadId());
  cs.waiterCaller.store(0);
  cs.ownerCaller.store(0);
  // After two entries the first leave takes 2 to 1 and keeps the owner; the second clears it. This
  // precedes the unlock, or it could erase the next holder's id.
  if (cs.lockCount.fetch_sub(1) == 1) cs.ownerThread.store(0);
  cs.section.unlock();
}

__attribute__((noinline)) CritSectGuard::CritSectGuard(TMyCriticalSection& cs)
    : cs_(cs) {
  Enter(cs_, ReturnAddress(__builtin_return_address(0)));
}

CritSectGuard::~CritSectGuard() noexcept(false) { LeaveCritSect(cs_); }

}  // namespace vellumtide
