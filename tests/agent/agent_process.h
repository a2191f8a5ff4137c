#pragma once
// Runs the real agent binary on a temporary system root: settings written beforehand, the
// console log and the port file read from the root. The code is in agent_process.cpp,
// compiled once into the test support library.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/plist.h"
#include "base/value.h"
#include "platform/preference_domain.h"
#include "platform/process_spawn.h"
#include "platform/system_paths.h"
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/wait_until.h"

namespace ha::test {

inline const std::string kAgentBinary = std::string(HA_BINARY_DIR) + "/src/HalvoAgentRemote";

// A TCP port nothing listens on now (the system's choice).
uint16_t freePort();

class AgentRoot {
 public:
  explicit AgentRoot(uint16_t port);
  const TempRoot& root() const { return root_; }
  uint16_t port() const { return port_; }
  std::string supportFolder() const;
  std::string portFile() const { return supportFolder() + "/.ha_running_port"; }
  bool portFileExists() const;
  std::string log() const;
  int countInLog(const std::string& text) const;
  // The pid of the newest agent start: its main thread's id in the "Init." line.
  pid_t lastAgentPid() const;
  // Writes the public tunables file with these values (newer than the shipped resource).
  void setTunables(const ha::Value::Dictionary& values) const;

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
  // capabilities; strace or heaptrack, whose agent is a child of theirs and ends first
  // when the process is destroyed); none starts the binary itself.
  // `arguments` follow the binary.
  explicit AgentProcess(std::vector<std::string> launcher = {}, const std::vector<std::string>& arguments = {});
  ~AgentProcess();
  pid_t pid() const { return pid_; }
  // The wait status once the process ended within `seconds`, else nothing.
  std::optional<int> waitForExit(double seconds);
  bool running();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

int exitStatus(std::optional<int> waitStatus);

}  // namespace ha::test
