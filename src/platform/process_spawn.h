#pragma once
// Starting programs: posix_spawn with every descriptor above 2 closed, every signal at its
// default action and unblocked, never through a shell.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ha {

struct SpawnOptions {
  bool newSession = false;  // the child leads a session of its own (setsid)
  bool nullStdio = false;   // descriptors 0 to 2 on /dev/null (a program started for the desktop)
};

// The child's pid, or nothing (reason in *error). argv[0] is the program's path.
std::optional<pid_t> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                                  std::string* error = nullptr);

// Spawns and waits for the child: its wait status (see <sys/wait.h>), or nothing.
std::optional<int> runProcess(const std::vector<std::string>& argv, std::string* error = nullptr);

}  // namespace ha
