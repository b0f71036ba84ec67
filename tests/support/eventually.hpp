// Waiting in the cli tests for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pelmar::cli_testing {

// Polls the predicate until it holds; false once the cap has passed.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds cap = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace pelmar::cli_testing
