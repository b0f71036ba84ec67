// Waiting in the tests for what another thread or process brings about, shared by every test
// program.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pelmar::test_support {

// Generous: the cap is reached only when the awaited thing never comes.
inline constexpr std::chrono::seconds kEventuallyCap{60};

// Polls the predicate every millisecond until it holds; false once the cap has passed and a
// last look still finds it false.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds cap = kEventuallyCap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace pelmar::test_support
