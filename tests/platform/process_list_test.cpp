// labels: unit
// Processes found by name in /proc: copies of sleep(1) under chosen names, started as root
// or as nobody. The test moves itself into a mount namespace of its own first and scans
// only that namespace, so programs of the same names run by other tests on the machine
// are not seen.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../agent/agent_process.h"
#include "platform/process_list.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"
#include "support/private_mount_namespace.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

class ProcessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(enterPrivateMountNamespace(), "") << "needs root";
    options_.ownMountNamespaceOnly = true;
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A copy of sleep named `name`, started with its full path as argv[0]; as nobody when asked.
  pid_t start(const std::string& name, bool asNobody = false) {
    fs::path program = dir_ / name;
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    fs::permissions(dir_.path(), fs::perms::all);
    pid_t pid = fork();
    if (pid == 0) {
      if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
      execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    children_.push_back(pid);
    // Running the program once its command name is the new one.
    EXPECT_TRUE(waitUntil([&] {
      std::string comm = readTextFile("/proc/" + std::to_string(pid) + "/comm");
      return comm == name.substr(0, 15) + "\n";
    }, 20));
    return pid;
  }

  std::vector<pid_t> found(const char* name, size_t room, int* status) {
    std::vector<pid_t> pids(room);
    size_t count = 99;
    int error = -1;
    *status = GetAllPIDsForProcessName(name, pids.data(), room, &count, &error, options_);
    EXPECT_EQ(error, 0);
    pids.resize(count);
    return pids;
  }

  TempDir dir_;
  ProcessScanOptions options_;
  std::vector<pid_t> children_;
};

TEST_F(ProcessListTest, FindsTheProcessesOfANameByCommandNameAndArgvZero) {
  pid_t agent = start("HalvoAgentRemote");
  pid_t longer = start("HalvoAgentRemoteHelper");  // the first 16 characters count
  pid_t other = start("HalvoAgentRemotX");          // same command name, another argv[0]
  int status = 0;
  auto pids = found("HalvoAgentRemote", 4, &status);
  EXPECT_EQ(status, kProcessFound);
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> expected = {agent, longer};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);

  EXPECT_TRUE(found("HalvoAgentRemote", 1, &status).size() == 1);
  EXPECT_EQ(status, kProcessMoreThanRoom);
  EXPECT_EQ(GetPIDForProcessName("HalvoAgentRemote", options_), -1);  // two match
  EXPECT_EQ(GetPIDForProcessName("HalvoAgentRemotX", options_), other);
  EXPECT_TRUE(found("NoSuchProgram", 2, &status).empty());
  EXPECT_EQ(status, kProcessNotFound);
}

TEST_F(ProcessListTest, AnswersBadArgumentsWithoutScanning) {
  pid_t pid = 0;
  size_t count = 0;
  EXPECT_EQ(GetAllPIDsForProcessName(nullptr, &pid, 1, &count, nullptr), kProcessBadArgument);
  EXPECT_EQ(GetAllPIDsForProcessName("x", nullptr, 1, &count, nullptr), kProcessBadArgument);
  EXPECT_EQ(GetAllPIDsForProcessName("x", &pid, 0, &count, nullptr), kProcessBadArgument);
  EXPECT_EQ(GetAllPIDsForProcessName("x", &pid, 1, nullptr, nullptr), kProcessBadArgument);
}

TEST_F(ProcessListTest, TheAgentRunsOnlyAsRoot) {
  TempRoot root;  // a test root: only this mount namespace is scanned
  EXPECT_FALSE(isDaemonRunning());
  pid_t nobodys = start("HalvoAgentRemote", true);
  EXPECT_FALSE(isDaemonRunning());
  kill(nobodys, SIGKILL);
  start("HalvoAgentRemote");
  EXPECT_TRUE(isDaemonRunning());
}

}  // namespace
}  // namespace ha::test
