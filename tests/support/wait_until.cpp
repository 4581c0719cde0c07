#include "support/wait_until.h"

#include <thread>

namespace vellumtide {

bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  constexpr auto kStep = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStep);
  }
  return true;
}

}  // namespace vellumtide
