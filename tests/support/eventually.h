// Waiting in tests for what other threads do: polls a condition until it holds or a limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace kavrel::testing {

// True as soon as `condition()` is; false when it still is not after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kavrel::testing
