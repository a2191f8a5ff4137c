/*
 * Gives child programs a plain setting while a task runs: null input and output, a fixed umask and
 * PATH, and resource limits taken from process 1. The object's lifetime marks the span, but only
 * the two descriptors are put back at its end; the other changes stay with the process.
 */
#include "helper/task_children.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ha {

namespace {

// The rows of /proc/PID/limits, by their names there.
constexpr std::pair<const char*, int> kLimitRows[] = {
    {"Max cpu time", RLIMIT_CPU},         {"Max file size", RLIMIT_FSIZE},
    {"Max data size", RLIMIT_DATA},       {"Max stack size", RLIMIT_STACK},
    {"Max core file size", RLIMIT_CORE},  {"Max resident set", RLIMIT_RSS},
    {"Max processes", RLIMIT_NPROC},      {"Max open files", RLIMIT_NOFILE},
    {"Max locked memory", RLIMIT_MEMLOCK}, {"Max address space", RLIMIT_AS},
    {"Max file locks", RLIMIT_LOCKS},     {"Max pending signals", RLIMIT_SIGPENDING},
    {"Max msgqueue size", RLIMIT_MSGQUEUE}, {"Max nice priority", RLIMIT_NICE},
    {"Max realtime priority", RLIMIT_RTPRIO}, {"Max realtime timeout", RLIMIT_RTTIME},
};

rlim_t parseLimit(const std::string& text) {
  return text == "unlimited" ? RLIM_INFINITY : rlim_t(std::strtoull(text.c_str(), nullptr, 10));
}

// The lowest free number from 3 up, so the copy cannot land on a standard descriptor, and children
// do not inherit it.
UniqueFd moveAside(int fd) { return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

}  // namespace

void adoptInitLimits() {
  std::ifstream in("/proc/1/limits");
  for (std::string line; std::getline(in, line);) {
    for (auto [name, resource] : kLimitRows) {
      std::string_view row(name);
      // The name must be followed by a space, so a row whose name merely begins the same way does
      // not match.
      if (line.compare(0, row.size(), row) != 0 || line.size() <= row.size() || line[row.size()] != ' ') continue;
      std::istringstream fields(line.substr(row.size()));
      std::string soft, hard;
      if (!(fields >> soft >> hard)) continue;
      rlimit present;
      if (getrlimit(resource, &present) != 0) continue;
      // Hard limits are never raised: with 1024 and 524288 in the row and a present hard limit of
      // 4096, the result is 1024 and 4096. "unlimited" is the largest value and gives way to the
      // present limit.
      rlimit wanted{std::min(parseLimit(soft), present.rlim_max), std::min(parseLimit(hard), present.rlim_max)};
      wanted.rlim_cur = std::min(wanted.rlim_cur, wanted.rlim_max);
      setrlimit(resource, &wanted);
    }
  }
}

// The copies are made in the initializers, before the body overwrites descriptors 0 and 1.
TaskChildState::TaskChildState() : savedInput_(moveAside(0)), savedOutput_(moveAside(1)) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    // If 0 or 1 was closed at the start, open may have returned that number, which must then stay
    // open.
    if (null > 1) close(null);
  }
  umask(022);
  clearenv();
  setenv("PATH", kTaskChildPath, 1);
  adoptInitLimits();
}

TaskChildState::~TaskChildState() {
  if (savedInput_.get() >= 0) dup2(savedInput_.get(), 0);
  if (savedOutput_.get() >= 0) dup2(savedOutput_.get(), 1);
}

}  // namespace ha
