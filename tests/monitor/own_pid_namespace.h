#pragma once
// Runs the current test case once more inside a PID namespace of its own, with its own
// /proc, where the process list holds only what the test starts. A test of the monitor
// without a test root needs it: the monitor then counts every root process named
// HalvoAgentRemote, and other tests on the machine run agents of that name.
//
// In the outer run, runInOwnPidNamespace() starts the inner run (the same program with a
// filter naming the case, as process 1 of a new PID namespace), waits for it, fails when it
// failed, and answers false; in the inner run it enters a mount namespace of its own, mounts
// its /proc there and answers true. Whatever the inner run started ends with it.
//
// No process waits in a mount namespace of its own meanwhile: one that did would keep a copy
// of every other test's mounts, and their unmounts would not end their file systems.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/private_mount_namespace.h"

namespace ha::test {

namespace own_pid_namespace_detail {

inline int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

}  // namespace own_pid_namespace_detail

inline bool runInOwnPidNamespace() {
  constexpr const char* kMark = "HA_TEST_IN_OWN_PID_NAMESPACE";
  if (std::getenv(kMark)) {
    const std::string failed = enterPrivateMountNamespace();
    EXPECT_EQ(failed, "") << "the inner run's mount namespace";
    EXPECT_EQ(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0)
        << "the inner run's /proc: " << std::strerror(errno);
    return true;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string program = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<char*> args = {program.data(), filter.data(), nullptr};
  setenv(kMark, "1", 1);  // for the inner run: everything is made before the fork
  const pid_t starter = fork();
  if (starter == 0) {
    // Only system calls from here on. The new PID namespace takes this process's next child,
    // which becomes its process 1.
    if (unshare(CLONE_NEWPID) != 0) _exit(126);
    const pid_t inner = fork();
    if (inner == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
    if (inner < 0) _exit(126);
    const int status = own_pid_namespace_detail::waitFor(inner);
    _exit(status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }
  unsetenv(kMark);
  const int status = starter > 0 ? own_pid_namespace_detail::waitFor(starter) : -1;
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run in its own PID namespace failed (its output is above), status " << status;
  return false;
}

}  // namespace ha::test
