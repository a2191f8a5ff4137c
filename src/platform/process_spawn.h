#pragma once
// Starting programs: posix_spawn with every descriptor above 2 closed, every signal at its
// default action and unblocked, never through a shell.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace ha {

class RunLoop;

struct SpawnOptions {
  bool newSession = false;  // the child leads a session of its own (setsid)
  bool nullStandardStreams = false;  // stdin, stdout and stderr on /dev/null
  std::string workingFolder;         // the child's working folder; empty: the caller's
  // Standard input, output or error on a pipe whose other end the parent holds; otherwise
  // the child shares the parent's.
  bool pipeInput = false, pipeOutput = false, pipeError = false;
};

// The child's pid, or nothing (reason in *error). argv[0] is the program's path.
std::optional<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                                  std::string* error = nullptr);

// Spawns and waits for the child: its wait status (see <sys/wait.h>), or nothing.
std::optional<int> runProcess(const std::vector<std::string>& argv, std::string* error = nullptr);
std::optional<int> runProcess(const std::vector<std::string>& argv, const SpawnOptions& options,
                              std::string* error = nullptr);

// Waits for a child started by spawnProcess: its wait status, or nothing (reason in *error).
std::optional<int> waitForProcess(pid_t pid, std::string* error = nullptr);

// A started child: its pid, a pidfd (readable once it has ended) and the parent's ends of
// the pipes asked for (output and error non-blocking).
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd input, output, error;
};
std::optional<SpawnedChild> spawnChild(const std::vector<std::string>& argv, const SpawnOptions& options,
                                       std::string* error = nullptr);

// What a child did: its exit status (the signal's number when a signal ended it) and what
// it wrote to the pipes it had.
struct ChildOutcome {
  int status = 0;
  bool signalled = false;
  std::string output, errorOutput;
};
// Waits for the child, reading its output and error pipes while it runs (poll over the
// pipes and the pidfd, no sleeping), so a child that fills a pipe never stalls. Once it has
// ended, what is still in the pipes is read; a pipe a descendant keeps open does not hold
// the wait. Closes the input pipe first.
ChildOutcome waitCollecting(SpawnedChild& child);

// Writes `bytes` to the child's input pipe and closes it. A child that has already ended
// (EPIPE) is no failure, and no SIGPIPE reaches the process. False on another failure.
bool writeInputAndClose(SpawnedChild& child, std::string_view bytes);

// Reaps a child nobody waits for once it ends, from `loop` (through its pidfd), so that it
// never stays a zombie. The pipes, if any, are closed now.
void reapWhenEnded(SpawnedChild child, RunLoop& loop);

// "~" or "~/..." with the process's home folder (the password database's, else $HOME).
std::string expandTildeInPath(const std::string& path);

}  // namespace ha
