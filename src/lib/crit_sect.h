// Leveled, re-entrant critical sections that record who holds and who waits
// for them (diagnostic fields; nothing reads them back).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct TMyCriticalSection {
  std::recursive_mutex section;
  std::string name;
  std::uintptr_t waiterCaller = 0;
  std::uintptr_t ownerCaller = 0;
  std::uint32_t waiterThread = 0;
  std::int64_t deadline = 0;  // ClockMs() + 5000 when a waiter first came
  std::int32_t lockCount = 0;
  std::int32_t level = 0;
};

void InitCritSect(TMyCriticalSection& cs, const std::string& name,
                  std::int32_t level);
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

// Number of sections recorded in sectionTable (at most 100).
int SectionTableCount();
