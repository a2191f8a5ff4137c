/*
 * Reads the running program's path; a result that fills the buffer may be cut short, so it counts
 * as unknown.
 */
#include "helper/executable_path.h"

#include <limits.h>
#include <unistd.h>

namespace ha {

std::string MoreGetExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || size_t(n) >= sizeof buffer) return {};
  return std::string(buffer, size_t(n));
}

}  // namespace ha
