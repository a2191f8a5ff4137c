#pragma once
// Waiting for an event a test cannot be told of directly: ask again every 20 ms until it
// holds or the (generous) time runs out, so that a loaded machine only makes the wait longer.
#include <chrono>
#include <functional>
#include <thread>

namespace ha::test {

// Whether `done` answered true within `seconds`.
inline bool waitUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ha::test
