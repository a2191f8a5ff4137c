#pragma once
// Test network namespaces and the processes run inside them. Every namespace is named
// "hatest-<pid>-<tag>", removed by its destructor, and left-overs of dead test processes
// are removed when the next one is made. Nothing here touches the host's own interfaces.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/private_mount_namespace.h"

extern char** environ;

namespace ha::test {

// Runs argv (searched on PATH) and waits; returns the exit status, -1 when it could not run.
inline int runCommand(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline void removeStaleNamespaces() {
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string n = e.path().filename();
    if (n.rfind("hatest-", 0) != 0) continue;
    pid_t owner = pid_t(std::atol(n.c_str() + 7));
    if (owner > 0 && kill(owner, 0) != 0) runCommand({"ip", "netns", "del", n});
  }
}

// A bridge in the caller's network namespace holding a documentation IPv4 address
// (192.0.2.2) and a unique-local IPv6 one (fd00::2), removed again when this ends.
class DocumentationInterface {
 public:
  DocumentationInterface() {
    const std::vector<std::vector<std::string>> setUp = {
        {"ip", "link", "add", "hatest0", "type", "bridge"},
        {"ip", "addr", "add", "192.0.2.2/24", "dev", "hatest0"},
        {"ip", "addr", "add", "fd00::2/64", "dev", "hatest0", "nodad"},
        {"ip", "link", "set", "hatest0", "up"},
    };
    for (const auto& command : setUp) {
      if (runCommand(command) != 0) {
        failed_ = command[1] + " " + command[2];
        return;
      }
    }
  }
  ~DocumentationInterface() { runCommand({"ip", "link", "del", "hatest0"}); }
  DocumentationInterface(const DocumentationInterface&) = delete;
  DocumentationInterface& operator=(const DocumentationInterface&) = delete;

  // The set-up command that failed ("" when all ran).
  const std::string& failed() const { return failed_; }

 private:
  std::string failed_;
};

class NetNamespace {
 public:
  explicit NetNamespace(const std::string& tag) : name_("hatest-" + std::to_string(getpid()) + "-" + tag) {
    removeStaleNamespaces();
    runCommand({"ip", "netns", "del", name_});
    ok_ = runCommand({"ip", "netns", "add", name_}) == 0 && ip({"link", "set", "lo", "up"});
  }
  ~NetNamespace() { runCommand({"ip", "netns", "del", name_}); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }

  // `ip -n <ns> args...`
  bool ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return runCommand(args) == 0;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair with one end in each namespace, addresses given in CIDR form.
inline bool linkNamespaces(const NetNamespace& a, const std::string& ifA, const std::string& addrA,
                           const NetNamespace& b, const std::string& ifB, const std::string& addrB, bool upA = true,
                           bool upB = true) {
  if (runCommand(
          {"ip", "link", "add", ifA, "netns", a.name(), "type", "veth", "peer", "name", ifB, "netns", b.name()}) != 0)
    return false;
  bool ok = a.ip({"addr", "add", addrA, "dev", ifA}) && b.ip({"addr", "add", addrB, "dev", ifB});
  if (upA) ok = ok && a.ip({"link", "set", ifA, "up"});
  if (upB) ok = ok && b.ip({"link", "set", ifB, "up"});
  return ok;
}

// A process started in a namespace (or in the test's own when `ns` is null), with a
// private mount namespace whose /run is an empty tmpfs when `privateRun` (so daemons that
// keep a pid file there do not meet each other). Killed by the destructor.
class NamespacedProcess {
 public:
  NamespacedProcess(const NetNamespace* ns, std::vector<std::string> args, bool privateRun,
                    const std::string& logPath) {
    std::string nsPath = ns ? ns->path() : "";
    int nsFd = ns ? open(nsPath.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (ns && nsFd < 0) return;
    // Everything the child needs is made before fork: it may only make system calls.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    OtherTestsMountsDetacher othersMounts;
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test, also when the test is killed before its destructors run.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
      if (privateRun) {
        if (unshare(CLONE_NEWNS) != 0) _exit(126);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(126);
        othersMounts.detachNow();  // other tests' unmounts must end their file systems
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) _exit(126);
      }
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (nsFd >= 0) close(nsFd);
  }
  ~NamespacedProcess() { kill(SIGTERM); }
  NamespacedProcess(const NamespacedProcess&) = delete;
  NamespacedProcess& operator=(const NamespacedProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs argv and returns what it wrote to stdout, waiting at most `seconds`.
inline std::string captureCommand(const std::vector<std::string>& args, double seconds) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int st = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
      if (waitpid(pid, &st, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  }
  close(fds[0]);
  return out;
}

inline std::string testTempDir(const std::string& tag) {
  const char* base = getenv("HA_TEST_TMP");
  std::string dir = std::string(base ? base : "/tmp") + "/" + tag + "-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace ha::test
