#include "helper/environment_scrub.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "base/darwin_errno.h"
#include "base/errors.h"
#include "helper/executable_path.h"

namespace ha {

namespace {

constexpr unsigned long long kUnlimited = RLIM_INFINITY;

// Data: Linux counts every private writable mapping against it, so the classic 6 MiB would
// not even hold the C library, the bus library and a 1 MiB request.
constexpr ScrubbedLimit kLimits[] = {
    {RLIMIT_CPU, kUnlimited, kUnlimited},
    {RLIMIT_FSIZE, kUnlimited, kUnlimited},
    {RLIMIT_DATA, 256ull << 20, kUnlimited},
    {RLIMIT_STACK, 0x80000, 0x3FFF000},
    {RLIMIT_CORE, 0, kUnlimited},
    {RLIMIT_RSS, kUnlimited, kUnlimited},
    {RLIMIT_MEMLOCK, kUnlimited, kUnlimited},
    {RLIMIT_NPROC, 100, kUnlimited},
    {RLIMIT_NOFILE, 256, kUnlimited},
};

// The kernel's own layout of a signal action (the C library's differs and refuses the signals
// it keeps for itself).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long long mask;
};

// The C library's reserved signals (between 31 and SIGRTMIN) refuse sigaction(), yet an "ignore"
// on them survives exec from whatever started us. Reset such an inherited ignore through the
// kernel; a handler the library installed itself is left alone.
void resetInheritedIgnoreOnReservedSignals() {
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    KernelSigaction current{};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof current.mask) != 0) continue;
    if (current.handler != SIG_IGN) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
}

int setLimit(const ScrubbedLimit& row, bool asRoot) {
  rlimit inherited;
  if (getrlimit(row.resource, &inherited) != 0) return lastDarwinErrno();
  rlim_t hard = asRoot ? row.rootHard : inherited.rlim_max;
  rlimit wanted{std::min<rlim_t>(row.soft, hard), hard};
  if (setrlimit(row.resource, &wanted) == 0) return 0;
  if (errno != EPERM && errno != EINVAL) return lastDarwinErrno();
  // The kernel refuses to raise the hard value (no CAP_SYS_RESOURCE, or open files above
  // fs.nr_open): keep it and cap the soft one.
  wanted = {std::min<rlim_t>(row.soft, inherited.rlim_max), inherited.rlim_max};
  return setrlimit(row.resource, &wanted) == 0 ? 0 : lastDarwinErrno();
}

int closeFrom(unsigned first) {
  if (close_range(first, ~0U, 0) == 0) return 0;
  if (errno != ENOSYS) return lastDarwinErrno();
  long top = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < top; ++fd) close(int(fd));
  return 0;
}

}  // namespace

std::span<const ScrubbedLimit> scrubbedLimits() { return kLimits; }

int MoreSecDestroyInheritedEnvironment(unsigned options, char** argv) {
  if (!(options & kMoreSecKeepArg0) && argv && argv[0]) {
    std::string path = MoreGetExecutablePath();
    if (path.empty()) return kDarwinENOENT;
    argv[0] = strdup(path.c_str());  // lives as long as the process
    if (!argv[0]) return kDarwinENOMEM;
  }
  if (!(options & kMoreSecKeepEnvironment) && clearenv() != 0) return kDarwinENOMEM;
  if (!(options & kMoreSecKeepStandardFiles))
    for (int fd = 0; fd <= 2; ++fd) close(fd);
  if (!(options & kMoreSecKeepOtherFiles))
    if (int err = closeFrom(3)) return err;
  if (!(options & kMoreSecKeepSignals)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    resetInheritedIgnoreOnReservedSignals();
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return lastDarwinErrno();
  }
  if (!(options & kMoreSecKeepUmask)) umask(077);
  if (!(options & kMoreSecKeepRLimits)) {
    bool asRoot = geteuid() == 0;
    for (const ScrubbedLimit& row : kLimits)
      if (int err = setLimit(row, asRoot)) return err;
  }
  if (!(options & kMoreSecKeepCurrentDir) && chdir("/") != 0) return lastDarwinErrno();
  if (!(options & kMoreSecKeepTimers)) {
    itimerval off{};
    for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
      if (setitimer(which, &off, nullptr) != 0) return lastDarwinErrno();
  }
  return 0;
}

}  // namespace ha
