/*
 * Starts the agent binary as a child process and reads back its console log, port file and exit
 * status. AgentRoot has to be constructed first, as it writes the port setting into the
 * preferences; AgentProcess then spawns the binary, alone or behind a launcher's command line.
 * waitForExit collects the wait status once and keeps it with exited_, which the destructor checks
 * before it kills and reaps what still runs.
 */
#include "agent_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace ha::test {

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before the return, so the number is not reserved; 0 means that one of the two calls
// failed.
uint16_t freePort() {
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

AgentRoot::AgentRoot(uint16_t port) : root_(true), port_(port) {
  ha::SystemPaths::reload();
  ha::PreferenceDomain domain(ha::kPrefPaneDomain);
  if (!domain.setValue("prefPortkey", ha::Value(int64_t(port)))) ADD_FAILURE() << "the port setting was not written";
}

std::string AgentRoot::supportFolder() const { return ha::SystemPaths::get(ha::SystemPath::SupportDir); }

bool AgentRoot::portFileExists() const { return ::access(portFile().c_str(), F_OK) == 0; }

std::string AgentRoot::log() const {
  std::ifstream in(ha::SystemPaths::get(ha::SystemPath::LogDir) + "/HalvoAgent-Console.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int AgentRoot::countInLog(const std::string& text) const {
  std::string all = log();
  int n = 0;
  // Resuming one character after each match counts overlapping ones too: "aa" is found twice in
  // "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

pid_t AgentRoot::lastAgentPid() const {
  static const std::regex kInit(R"(\[T:(\d+)[^\]]*\] HalvoAgentRemote v[^ ]+ Init\.)");
  std::string all = log();
  pid_t pid = -1;
  // Later matches overwrite earlier ones, so the last start in the log wins; -1 stays when there
  // is none.
  for (std::sregex_iterator it(all.begin(), all.end(), kInit), end; it != end; ++it) pid = std::stoi((*it)[1]);
  return pid;
}

void AgentRoot::setTunables(const ha::Value::Dictionary& values) const {
  if (!ha::writePropertyListFile(supportFolder() + "/ha_public.plist", ha::Value(values), ha::PlistFormat::XML))
    ADD_FAILURE() << "the tunables were not written";
}

AgentProcess::AgentProcess(std::vector<std::string> launcher, const std::vector<std::string>& arguments) {
  launcher.push_back(kAgentBinary);
  launcher.insert(launcher.end(), arguments.begin(), arguments.end());
  auto pid = ha::spawnProcess(launcher);
  pid_ = pid ? *pid : -1;
}

AgentProcess::~AgentProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ <= 0 || exited_) return;
  // A launcher that runs the agent as its child (strace, heaptrack) would leave it running on
  // its own when killed, and strace would write no counts: the launcher's children end
  // first, and the launcher is given the time to end by itself.
  std::error_code notLaunched;
  const std::string process = "/proc/" + std::to_string(pid_);
  if (!std::filesystem::equivalent(process + "/exe", kAgentBinary, notLaunched) && !notLaunched) {
    std::ifstream children(process + "/task/" + std::to_string(pid_) + "/children");
    bool killed = false;
    // kill stands before the || so that each child is signalled even after one success.
    for (pid_t child; children >> child;) killed = ::kill(child, SIGKILL) == 0 || killed;
    // A launcher ends once its child has; another agent binary (a peer) does not.
    constexpr double kLauncherEndWait = 5;
    if (killed && waitForExit(kLauncherEndWait)) return;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<int> AgentProcess::waitForExit(double seconds) {
  if (exited_) return status_;
  bool ended = waitUntil([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, seconds);
  if (!ended) return std::nullopt;
  exited_ = true;
  return status_;
}

bool AgentProcess::running() { return !exited_ && ::waitpid(pid_, &status_, WNOHANG) == 0; }

int exitStatus(std::optional<int> waitStatus) {
  // Death by a signal and a timeout both give -1, which no real exit code equals.
  return waitStatus && WIFEXITED(*waitStatus) ? WEXITSTATUS(*waitStatus) : -1;
}

}  // namespace ha::test
