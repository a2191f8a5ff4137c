#include "filemanager/core/session_descriptors.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

namespace ha {
namespace {

std::atomic<size_t> configuredCap{0};

size_t readQuarterOfOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return std::max<size_t>(1, size_t(limit.rlim_cur / 4));
}

// Read again at most once a second: a copy takes a place for each file it opens, and the
// limit changes only when someone sets it. The coarse clock is read without a system call.
size_t quarterOfOpenFileLimit() {
  static std::atomic<int64_t> readInSecond{-1};
  static std::atomic<size_t> quarter{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (readInSecond.load(std::memory_order_acquire) == int64_t(now.tv_sec))
    return quarter.load(std::memory_order_relaxed);
  const size_t read = readQuarterOfOpenFileLimit();
  quarter.store(read, std::memory_order_relaxed);
  readInSecond.store(int64_t(now.tv_sec), std::memory_order_release);
  return read;
}

}  // namespace

void SessionDescriptors::setCap(size_t cap) { configuredCap.store(cap); }

size_t SessionDescriptors::cap() {
  const size_t configured = configuredCap.load();
  return configured != 0 ? configured : quarterOfOpenFileLimit();
}

std::optional<SessionDescriptors::Place> SessionDescriptors::take() {
  const size_t most = cap();
  size_t now = held_->load();
  do {
    if (now >= most) return std::nullopt;
  } while (!held_->compare_exchange_weak(now, now + 1));
  return Place(held_);
}

}  // namespace ha
