#include "filemanager/core/session_descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace ha {
namespace {

std::atomic<size_t> configuredCap{0};

size_t quarterOfOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return std::max<size_t>(1, size_t(limit.rlim_cur / 4));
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
