#pragma once
// Runs the real agent binary on a temporary system root: settings written beforehand, the
// console log and the port file read from the root.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/plist.h"
#include "base/value.h"
#include "platform/preference_domain.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"
#include "support/temp_root.h"
#include "support/test_paths.h"

namespace ha::test {

inline const std::string kAgentBinary = std::string(HA_BINARY_DIR) + "/src/HalvoAgentRemote";

inline bool waitUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A TCP port nothing listens on now (the system's choice).
inline uint16_t freePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin6_port);
  }
  ::close(fd);
  return port;
}

class AgentRoot {
 public:
  explicit AgentRoot(uint16_t port) : root_(true), port_(port) {
    ha::SystemPaths::reload();
    ha::PreferenceDomain domain(ha::kPrefPaneDomain);
    domain.setValue("prefPortkey", ha::Value(int64_t(port)));
  }
  const TempRoot& root() const { return root_; }
  uint16_t port() const { return port_; }
  std::string supportFolder() const { return ha::SystemPaths::get(ha::SystemPath::SupportDir); }
  std::string portFile() const { return supportFolder() + "/.ha_running_port"; }
  bool portFileExists() const { return ::access(portFile().c_str(), F_OK) == 0; }
  std::string log() const {
    std::ifstream in(ha::SystemPaths::get(ha::SystemPath::LogDir) + "/HalvoAgent-Console.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int countInLog(const std::string& text) const {
    std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The pid of the newest agent start: its main thread's id in the "Init." line.
  pid_t lastAgentPid() const {
    static const std::regex kInit(R"(\[T:(\d+)[^\]]*\] HalvoAgentRemote v[^ ]+ Init\.)");
    std::string all = log();
    pid_t pid = -1;
    for (std::sregex_iterator it(all.begin(), all.end(), kInit), end; it != end; ++it) pid = std::stoi((*it)[1]);
    return pid;
  }
  // Writes the public tunables file with these values (newer than the shipped resource).
  void setTunables(const ha::Value::Dictionary& values) const {
    ha::writePropertyListFile(supportFolder() + "/ha_public.plist", ha::Value(values), ha::PlistFormat::XML);
  }

 private:
  TempRoot root_;
  uint16_t port_;
};

// How long a test waits for a signalled agent to end: generous beside the agent's own
// watchdog (5 s, then 2 s of last-resort work), so that the exit status and the log, not
// the machine's load, tell how it ended.
inline constexpr double kAgentExitWait = 30;

// A started agent process (not under a supervisor).
class AgentProcess {
 public:
  // `launcher`: a command line the agent binary is appended to (setpriv, to drop
  // capabilities); none starts the binary itself.
  explicit AgentProcess(std::vector<std::string> launcher = {}) {
    launcher.push_back(kAgentBinary);
    auto pid = ha::spawnProcess(launcher);
    pid_ = pid ? *pid : -1;
  }
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once the process ended within `seconds`, else nothing.
  std::optional<int> waitForExit(double seconds) {
    if (exited_) return status_;
    bool ended = waitUntil([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, seconds);
    if (!ended) return std::nullopt;
    exited_ = true;
    return status_;
  }
  bool running() { return !exited_ && ::waitpid(pid_, &status_, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

inline int exitStatus(std::optional<int> waitStatus) {
  return waitStatus && WIFEXITED(*waitStatus) ? WEXITSTATUS(*waitStatus) : -1;
}

}  // namespace ha::test
