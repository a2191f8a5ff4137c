/*
 * Admits or refuses a just opened descriptor by comparing its number with the soft open-file
 * limit. The limit is read anew at each call, so a change counts at once; when it is unlimited or
 * cannot be read, the answer is yes.
 */
#include "net/descriptor_reserve.h"

#include <sys/resource.h>

#include "base/console_log.h"

namespace ha {

bool descriptorsLeave(int newest, size_t more) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return rlim_t(newest) + rlim_t(more) + 2 * rlim_t(kReservedDescriptors) < limit.rlim_cur;
}

bool DescriptorReserve::admits(int newest) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // With a limit of 1024 and a reserve of 64, descriptor 959 passes and 960 is refused.
  if (rlim_t(newest) + rlim_t(reserve_) < limit.rlim_cur) return true;
  MutexLock g(mutex_);
  if (const uint64_t count = refusals_.note())
    logError("Refused %llu connection(s): fewer than %d descriptors left below the limit of %llu",
             static_cast<unsigned long long>(count), reserve_, static_cast<unsigned long long>(limit.rlim_cur));
  return false;
}

uint64_t DescriptorReserve::refused() const {
  MutexLock g(mutex_);
  return refusals_.total();
}

}  // namespace ha
