#include "base/build_allowance.h"

#include <algorithm>

namespace ha {

namespace {
// More is asked for in steps of at least this much, so that the shared budget's lock is taken
// a few times per large payload, not once per value.
constexpr uint64_t kMoreStep = uint64_t(4) << 20;
}  // namespace

bool BuildAllowance::charge(uint64_t bytes) {
  if (exhausted_) return false;
  if (bytes > left_) {
    const uint64_t missing = bytes - left_;
    const uint64_t step = std::max(missing, kMoreStep);
    if (more_ && more_(step)) {
      left_ += step;
    } else if (more_ && step > missing && more_(missing)) {
      left_ += missing;
    } else {
      exhausted_ = true;
      return false;
    }
  }
  left_ -= bytes;
  charged_ += bytes;
  return true;
}

}  // namespace ha
