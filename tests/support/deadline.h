#pragma once

#include <chrono>
#include <thread>

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Milliseconds left until `deadline`, as poll() takes them; 0 once it has passed.
inline int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Asks `condition` every 2 ms until it holds (true) or `deadline` passes (false). For states that
// nothing can wait on: /proc entries, a child's exit without blocking in waitpid.
template <typename Condition>
bool WaitUntil(Condition condition, Clock::time_point deadline) {
  while (!condition()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(Millis(2));
  }
  return true;
}
