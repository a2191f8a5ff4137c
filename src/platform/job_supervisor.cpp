/*
 * Runs one job as a child process, starts it again as its settings and the throttle allow, and
 * stops it on request. run() loops over blocked signals: it starts the program when that is wanted
 * and due, and otherwise sleeps until the next signal or start time. child_, startWanted_ and
 * lastStart_ carry the state between startProgram(), reap() and stopProgram(). The pid file
 * functions rely on a file lock, which, rather than the number in the file, shows that a
 * supervisor is running.
 */
#include "platform/job_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/console_log.h"
#include "platform/crash_reports.h"
#include "platform/file_utilities.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

double monotonicNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

sigset_t supervisorSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

// The next of the supervisor's signals, waiting at most `seconds` (forever when negative);
// 0 when the time ran out.
int waitForSignal(const sigset_t& set, double seconds) {
  for (;;) {
    int sig;
    if (seconds < 0) {
      sig = ::sigwaitinfo(&set, nullptr);
    } else {
      struct timespec ts;
      ts.tv_sec = time_t(seconds);
      ts.tv_nsec = long((seconds - double(ts.tv_sec)) * 1e9);
      sig = ::sigtimedwait(&set, nullptr, &ts);
    }
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
    if (errno != EINTR) return 0;
  }
}

// The job's open-file limit, set on the supervisor so that the program inherits it. Without
// the privilege to raise the hard limit, the soft one goes as far as the hard one allows.
void applyOpenFileLimit(const JobSpec& job) {
  if (!job.softOpenFileLimit && !job.hardOpenFileLimit) return;
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  struct rlimit wanted = now;
  if (job.hardOpenFileLimit) wanted.rlim_max = rlim_t(*job.hardOpenFileLimit);
  wanted.rlim_cur = job.softOpenFileLimit ? rlim_t(*job.softOpenFileLimit) : now.rlim_cur;
  // The kernel refuses a soft limit above the hard one: soft 8192 with hard 4096 becomes 4096.
  if (wanted.rlim_cur > wanted.rlim_max) wanted.rlim_cur = wanted.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  wanted.rlim_max = now.rlim_max;
  if (wanted.rlim_cur > wanted.rlim_max) wanted.rlim_cur = wanted.rlim_max;
  // The second attempt is the setrlimit call among these arguments; taking out the log line would
  // take the attempt with it.
  logError("Supervisor: job %s: cannot set the open-file limit to %llu; it stays at %llu", job.label.c_str(),
           static_cast<unsigned long long>(job.softOpenFileLimit.value_or(now.rlim_cur)),
           static_cast<unsigned long long>(::setrlimit(RLIMIT_NOFILE, &wanted) == 0 ? wanted.rlim_cur : now.rlim_cur));
}

}  // namespace

JobSupervisor::JobSupervisor(JobSpec job, Options options) : job_(std::move(job)), options_(std::move(options)) {}

void JobSupervisor::startProgram(double now) {
  // Set before the attempt, so a program that cannot be spawned is throttled too.
  lastStart_ = now;
  startWanted_ = false;
  std::string why;
  applyOpenFileLimit(job_);
  auto pid = spawnProcess(job_.programArguments, {}, &why);
  if (!pid) {
    logError("Supervisor: job %s: %s", job_.label.c_str(), why.c_str());
    // Tried again after the throttle, like a program that exited at once.
    startWanted_ = job_.keepAlive;
    return;
  }
  child_ = *pid;
  logf("Supervisor: job %s started, pid %d", job_.label.c_str(), int(child_));
}

void JobSupervisor::reap() {
  int status = 0;
  pid_t pid;
  // Several exits can merge into one SIGCHLD, so every ended child is collected; those other than
  // the job's are dropped.
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid != child_) continue;
    child_ = -1;
    if (WIFEXITED(status)) {
      logf("Supervisor: job %s exited with status %d", job_.label.c_str(), WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      logf("Supervisor: job %s died of signal %d", job_.label.c_str(), sig);
      if (signalDumpsCore(sig)) {
        CrashInfo info{job_.programName(), pid, sig, bool(WCOREDUMP(status)), job_.label};
        writeCrashReport(info, options_.crashReportsFolder);
      }
    }
    // Any exit counts, status 0 too. Without keepAlive the job rests until SIGUSR2.
    startWanted_ = job_.keepAlive;
  }
}

void JobSupervisor::stopProgram() {
  if (child_ <= 0) return;
  ::kill(child_, SIGTERM);
  // Only SIGCHLD is waited for; a further SIGTERM stays pending. The signals must be blocked
  // already, as run() does.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  double deadline = monotonicNow() + options_.stopGrace;
  while (child_ > 0) {
    double left = deadline - monotonicNow();
    if (left <= 0) {
      logError("Supervisor: job %s did not stop in time, killing it", job_.label.c_str());
      ::kill(child_, SIGKILL);
      int status;
      // SIGKILL cannot be caught, so this wait has no limit; the exit bypasses reap() and gets no
      // crash report.
      while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {}
      child_ = -1;
      break;
    }
    if (waitForSignal(chld, left) == SIGCHLD) reap();
  }
}

int JobSupervisor::run() {
  // Blocked before the first start, so a signal that comes between two waits stays pending instead
  // of taking its default action.
  sigset_t set = supervisorSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  logf("Supervisor: supervising job %s", job_.label.c_str());
  for (;;) {
    double now = monotonicNow();
    double wait = -1;
    if (child_ <= 0 && startWanted_) {
      double at = nextStartTime(lastStart_, now, job_.throttleInterval);
      if (at <= now) {
        startProgram(now);
        continue;
      }
      wait = at - now;
    }
    switch (waitForSignal(set, wait)) {
      case SIGCHLD:
        reap();
        break;
      case SIGTERM:
      case SIGINT:
      case SIGHUP:
        logf("Supervisor: stopping job %s", job_.label.c_str());
        stopProgram();
        return 0;
      case SIGUSR1:
        // Only ends the program; reap() then decides by keepAlive whether it starts again.
        if (child_ > 0) ::kill(child_, SIGTERM);
        break;
      case SIGUSR2:
        if (child_ <= 0) {
          startWanted_ = true;
          // Far enough in the past that the throttle has run out: the start comes at once.
          lastStart_ = -1e18;
        }
        break;
      default:
        break;
    }
  }
}

std::string supervisorPidFilePath(const std::string& label) {
  return SystemPaths::get(SystemPath::RunDir) + "/" + label + ".supervisor.pid";
}

int lockSupervisorPidFile(const std::string& path) {
  std::string folder = path.substr(0, path.rfind('/'));
  if (!makeFolderPath(folder, 0755, false)) return -1;
  // No O_TRUNC: a supervisor that loses the lock must not wipe the holder's pid. Close-on-exec
  // keeps the job from inheriting the descriptor, which would hold the lock after the supervisor
  // is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  // The lock lasts as long as this descriptor, so the caller keeps it open.
  return fd;
}

bool writeSupervisorPid(int fd, pid_t pid) {
  std::string text = std::to_string(pid) + "\n";
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
}

std::optional<pid_t> runningSupervisor(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> pid;
  // Only a refused lock proves a live holder; a pid left in an unlocked file is ignored.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      long v = std::strtol(buf, nullptr, 10);
      if (v > 0) pid = pid_t(v);
    }
  }
  ::close(fd);
  return pid;
}

}  // namespace ha
