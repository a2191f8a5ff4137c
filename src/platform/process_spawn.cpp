#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/run_loop.h"

extern char** environ;

namespace ha {
namespace {

// One pipe of a child: the child's end goes to `target` (0, 1 or 2), the parent keeps the
// other. Both ends close on exec; the spawn's dup2 clears that flag on the child's copy.
struct ChildPipe {
  UniqueFd parentEnd, childEnd;
};

std::optional<ChildPipe> makeChildPipe(bool childReads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  if (childReads) return ChildPipe{std::move(writeEnd), std::move(readEnd)};
  return ChildPipe{std::move(readEnd), std::move(writeEnd)};
}

std::optional<pid_t> spawnWithPipes(const std::vector<std::string>& argv, const SpawnOptions& options,
                                    std::array<std::optional<ChildPipe>, 3>& pipes, std::string* error) {
  if (argv.empty()) {
    if (error) *error = "no program";
    return std::nullopt;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    if (pipes[target]) posix_spawn_file_actions_adddup2(&actions, pipes[target]->childEnd.get(), target);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.nullStandardStreams) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.workingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The caller may block signals (a supervisor waits for them) or ignore some (SIGPIPE):
  // the child starts from a clean state.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return std::nullopt;
  }
  return pid;
}

// Appends what the descriptor holds now; false once it reached its end or failed.
bool readAvailable(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

std::optional<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options,
                                  std::string* error) {
  std::array<std::optional<ChildPipe>, 3> none;
  return spawnWithPipes(argv, options, none, error);
}

std::optional<SpawnedChild> spawnChild(const std::vector<std::string>& argv, const SpawnOptions& options,
                                       std::string* error) {
  std::array<std::optional<ChildPipe>, 3> pipes;
  const bool wanted[3] = {options.pipeInput, options.pipeOutput, options.pipeError};
  for (int target = 0; target < 3; ++target) {
    if (!wanted[target]) continue;
    pipes[target] = makeChildPipe(target == 0);
    if (!pipes[target]) {
      if (error) *error = std::string("cannot make a pipe: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  auto pid = spawnWithPipes(argv, options, pipes, error);
  if (!pid) return std::nullopt;
  SpawnedChild child;
  child.pid = *pid;
  // Nobody else reaps our children, so the pid cannot be reused before we wait for it.
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage, so the call goes through syscall().)
  child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  UniqueFd* ends[3] = {&child.input, &child.output, &child.error};
  for (int target = 0; target < 3; ++target) {
    if (!pipes[target]) continue;
    *ends[target] = std::move(pipes[target]->parentEnd);
    if (target > 0) ::fcntl(ends[target]->get(), F_SETFL, O_NONBLOCK);
  }
  return child;
}

ChildOutcome waitCollecting(SpawnedChild& child) {
  ChildOutcome outcome;
  child.input.reset();
  UniqueFd* pipes[2] = {&child.output, &child.error};
  std::string* sinks[2] = {&outcome.output, &outcome.errorOutput};
  // Without a pidfd (a kernel before 5.3) the pipes' ends mark the child's end.
  const bool watchChild = child.pidfd.valid();
  bool ended = false;
  while (!ended && (watchChild || pipes[0]->valid() || pipes[1]->valid())) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {watchChild ? child.pidfd.get() : -1, POLLIN, 0};
    int which[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i]->valid()) continue;
      which[count] = i;
      fds[count++] = {pipes[i]->get(), POLLIN, 0};
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 1; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      if (!readAvailable(pipes[i]->get(), *sinks[i])) pipes[i]->reset();
    }
    ended = (fds[0].revents != 0);
  }
  // The child has ended (or cannot be watched: then the wait below is what waits). What it
  // left in the pipes is read; a descendant holding a pipe open does not keep us here.
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < 2; ++i) {
    if (pipes[i]->valid()) readAvailable(pipes[i]->get(), *sinks[i]);
    pipes[i]->reset();
  }
  child.pidfd.reset();
  outcome.signalled = WIFSIGNALED(status);
  outcome.status = outcome.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  return outcome;
}

bool writeInputAndClose(SpawnedChild& child, std::string_view bytes) {
  // SIGPIPE is blocked on this thread while writing; one the write raised is taken back
  // before the mask is restored.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  bool ok = true, broken = false;
  while (!bytes.empty() && child.input.valid()) {
    const ssize_t n = ::write(child.input.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      broken = n < 0 && errno == EPIPE;
      ok = broken;
      break;
    }
  }
  if (broken) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  child.input.reset();
  return ok;
}

void reapWhenEnded(SpawnedChild child, RunLoop& loop) {
  child.input.reset();
  child.output.reset();
  child.error.reset();
  const pid_t pid = child.pid;
  if (!child.pidfd.valid()) return;
  auto pidfd = std::make_shared<UniqueFd>(std::move(child.pidfd));
  loop.whenReadable(pidfd->get(), [pid, pidfd] {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  });
}

std::string expandTildeInPath(const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  std::string home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
    home = found->pw_dir;
  else if (const char* env = ::secure_getenv("HOME"))
    home = env;
  if (home.empty()) return path;
  return home + path.substr(1);
}

std::optional<int> waitForProcess(pid_t pid, std::string* error) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (error) *error = "cannot wait for process " + std::to_string(pid) + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  return status;
}

std::optional<int> runProcess(const std::vector<std::string>& argv, const SpawnOptions& options, std::string* error) {
  auto pid = spawnProcess(argv, options, error);
  if (!pid) return std::nullopt;
  return waitForProcess(*pid, error);
}

std::optional<int> runProcess(const std::vector<std::string>& argv, std::string* error) {
  return runProcess(argv, {}, error);
}

}  // namespace ha
