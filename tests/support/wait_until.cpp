/*
 * Polls done() against a steady-clock deadline. The condition is tested before the clock, so even
 * a zero timeout checks it once.
 */
#include "support/wait_until.h"

#include <thread>

namespace vellumtide {

bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vellumtide
