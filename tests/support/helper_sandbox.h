#pragma once
// A sandbox for setuid helper tools: the calling process moves into a private mount
// namespace where /etc, /usr, /var, /run, /home and /root are overlays whose upper layers sit in a test
// folder. Programs installed there (setuid root among them) exist for this process and its
// children only, and vanish with the folder.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/value.h"
#include "support/temp_dir.h"

namespace ha::test {

class HelperSandbox {
 public:
  HelperSandbox();
  ~HelperSandbox();
  HelperSandbox(const HelperSandbox&) = delete;
  HelperSandbox& operator=(const HelperSandbox&) = delete;

  // False (reason in error()) when the system refuses: not root, or threads already run.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

  // Copies a program to `to` (folders made as needed, root's 0755) with owner and mode.
  bool install(const std::string& from, const std::string& to, uid_t owner, mode_t mode);

 private:
  TempDir scratch_;
  std::vector<std::string> mounted_;
  bool ready_ = false;
  std::string error_;
};

// An ordinary user for callers: nobody.
inline constexpr uid_t kSandboxUser = 65534;

struct ToolStart {
  std::vector<std::string> argv;            // argv[0] is the program
  bool asUser = true;                       // through setpriv as kSandboxUser; else as root
  std::function<void()> inChild = nullptr;  // runs in the child just before exec
};

// A started tool: its pid and the test's end of the socket on its standard input and output.
struct ToolProcess {
  pid_t pid = -1;
  UniqueFd socket;
};

ToolProcess startTool(const ToolStart& start);
// The exit status, or 128 + the signal that ended it.
int waitTool(pid_t pid);

// One whole exchange as a caller makes it: 32 zero bytes, the framed request, shutdown for
// writing, the reply with its descriptors.
struct ToolExchange {
  int readError = 0;  // of the reply (0 when one came)
  Value reply;        // descriptors translated to ours
  int exitStatus = -1;
};
ToolExchange exchangeWithTool(const ToolStart& start, const Value& request);

// Processes running `program` (by their executable) in this sandbox.
std::vector<pid_t> processesRunning(const std::string& program);

}  // namespace ha::test
