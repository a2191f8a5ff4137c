#pragma once
// The agent run as an ordinary user instead of root: started through setpriv with that
// user's IDs and no supplementary groups (so with no capabilities), on a system root that
// the user owns, where it writes its log, status and preferences as itself.
//
//   RunningAgent agent;
//   runAsOrdinaryUser(agent);   // before agent.start()
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent_session_fixture.h"
#include "support/helper_sandbox.h"

namespace ha::test {

inline constexpr uid_t kOrdinaryUser = kSandboxUser;  // nobody

// Gives `root` and everything beneath it to `user` (links themselves, never their targets).
inline void giveTreeTo(const std::filesystem::path& root, uid_t user) {
  ::lchown(root.c_str(), user, user);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ::lchown(it->path().c_str(), user, user);
}

// Makes the agent start as kOrdinaryUser, its system root handed to that user first.
inline void runAsOrdinaryUser(RunningAgent& agent) {
  const std::string id = std::to_string(kOrdinaryUser);
  agent.launcher = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  agent.beforeLaunch = [&agent] { giveTreeTo(agent.root.root().path(), kOrdinaryUser); };
}

}  // namespace ha::test
