#pragma once
// The lengths of the last 100 ended, logged-in sessions: a ring whose 101st entry
// overwrites the oldest, so the average the summary shows is over at most 100 values.
#include <array>
#include <cstddef>
#include <vector>

namespace ha {

class SessionDurationRing {
 public:
  static constexpr size_t kCapacity = 100;

  void add(double seconds) {
    slots_[next_] = seconds;
    next_ = (next_ + 1) % kCapacity;
    if (filled_ < kCapacity) ++filled_;
  }
  // The filled slots, in slot order.
  std::vector<double> values() const { return {slots_.begin(), slots_.begin() + filled_}; }
  size_t count() const { return filled_; }
  size_t nextSlot() const { return next_; }

 private:
  std::array<double, kCapacity> slots_{};
  size_t next_ = 0;
  size_t filled_ = 0;
};

}  // namespace ha
