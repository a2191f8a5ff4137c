#pragma once
// Runs the current test case once more inside a PID namespace of its own, with its own
// /proc, where the process list holds only what the test starts. A test of the monitor
// without a test root needs it: the monitor then counts every root process named
// HalvoAgentRemote, and other tests on the machine run agents of that name.
//
// In the outer run, runInOwnPidNamespace() starts the inner run (unshare(1) with the same
// program and a filter naming the case), waits for it, fails when it failed, and answers
// false; in the inner run it answers true. The inner run is process 1 of the namespace:
// whatever it started ends with it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ha::test {

inline bool runInOwnPidNamespace() {
  constexpr const char* kMark = "HA_TEST_IN_OWN_PID_NAMESPACE";
  if (std::getenv(kMark)) return true;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string program = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", program,
                                   std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  pid_t pid = fork();
  if (pid == 0) {
    setenv(kMark, "1", 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run in its own PID namespace failed (its output is above), status " << status;
  return false;
}

}  // namespace ha::test
