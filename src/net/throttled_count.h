#pragma once
// A count of refusals (or other repeated events) that is logged at most once per interval,
// so that a flood cannot fill the log. Not thread-safe: its owner holds a lock around it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace ha {

class ThrottledCount {
 public:
  explicit ThrottledCount(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Counts one event; answers how many to report now (those since the last report), or 0
  // while the interval since that report runs.
  uint64_t note() {
    ++total_;
    ++sinceReport_;
    const auto now = std::chrono::steady_clock::now();
    if (lastReport_ && now - *lastReport_ < interval_) return 0;
    lastReport_ = now;
    return std::exchange(sinceReport_, 0);
  }
  uint64_t total() const { return total_; }

 private:
  const std::chrono::steady_clock::duration interval_;
  uint64_t total_ = 0;
  uint64_t sinceReport_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
};

}  // namespace ha
