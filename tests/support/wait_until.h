// Waiting in tests for something that another thread or process does.
#pragma once

#include <chrono>
#include <functional>

namespace vellumtide {

// Checks done() every step until it holds, at most for timeout. True when it
// held.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30),
               std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace vellumtide
