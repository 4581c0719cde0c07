// Leveled, re-entrant critical sections that record who holds and who waits
// for them (diagnostic fields for a debugger; nothing reads them back). No
// register of the sections is kept: nothing would read it either.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vellumtide {

// The diagnostic fields are atomic: waiters write them without holding the
// section, and a thread reads lockCount before it waits.
struct TMyCriticalSection {
  std::recursive_mutex section;
  std::string name;
  std::atomic<std::uintptr_t> waiterCaller{0};
  std::atomic<std::uintptr_t> ownerCaller{0};
  std::atomic<std::uint32_t> waiterThread{0};
  std::atomic<std::int64_t> deadline{0};  // ClockMs() + 5000 when a waiter came
  std::atomic<std::int32_t> lockCount{0};
  std::int32_t level = 0;
  // The holder's thread id (0 when free): std::recursive_mutex cannot tell
  // its owner.
  std::atomic<std::uint32_t> ownerThread{0};
};

// Names the section and gives it its level; any number may be set up.
void InitCritSect(TMyCriticalSection& cs, const std::string& name,
                  std::int32_t level);
// Ends the section's use: it is not entered again. Its lock goes with the
// object.
void DeleteCritSect(TMyCriticalSection& cs);
void EnterCritSect(TMyCriticalSection& cs);
// Raises EAssertionFailed when the section is not entered.
void LeaveCritSect(TMyCriticalSection& cs);

// Enter on construction, leave on destruction.
class CritSectGuard {
 public:
  explicit CritSectGuard(TMyCriticalSection& cs);
  ~CritSectGuard() noexcept(false);
  CritSectGuard(const CritSectGuard&) = delete;
  CritSectGuard& operator=(const CritSectGuard&) = delete;

 private:
  TMyCriticalSection& cs_;
};

}  // namespace vellumtide
