#pragma once
// Descriptors kept free for the program's own files (status, log, preferences): a listener
// closes a connection at once when its socket eats into the reserve, so a flood of clients
// runs into refused connections rather than into failed writes of the program's files.
// Refusals are counted and logged at most once per `logInterval`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/mutex.h"
#include "net/throttled_count.h"

namespace ha {

inline constexpr int kReservedDescriptors = 64;

// True when `more` descriptors past `newest` (one just opened) leave twice the reserve free
// below the open-file limit: for descriptors a session holds only for a while (the pipes of
// a request), which must not take what connections and the program's files need.
bool descriptorsLeave(int newest, size_t more);

class DescriptorReserve {
 public:
  explicit DescriptorReserve(int reserve = kReservedDescriptors,
                             std::chrono::steady_clock::duration logInterval = std::chrono::seconds(60))
      : reserve_(reserve), refusals_(logInterval) {}

  // False (counted, maybe logged) when `newest`, a descriptor just opened, leaves fewer
  // than the reserve below the open-file limit. The system hands out the lowest free
  // descriptor, so every number below `newest` is in use.
  bool admits(int newest);
  uint64_t refused() const;

 private:
  const int reserve_;
  mutable Mutex mutex_;  // a leaf
  ThrottledCount refusals_ GUARDED_BY(mutex_);
};

}  // namespace ha
