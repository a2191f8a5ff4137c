#pragma once
// The cleanup tool's work for users: which users "-a" means, and removing the monitor's
// login items of one user, in that user's own context.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ha {

struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The passwd entry of `name` (through the name service switch).
std::optional<UserAccount> lookUpUser(const std::string& name);
// The name of the user running the tool.
std::optional<std::string> currentUserName();

// The IDs of ordinary users: UID_MIN and UID_MAX of login.defs, 1000 and 60000 without.
struct OrdinaryUserIDs {
  uid_t min = 1000;
  uid_t max = 60000;
};
OrdinaryUserIDs readOrdinaryUserIDs();

// The users of the directory service's default node that own a login: records with a name
// and a user ID that is root's or an ordinary user's, in the node's order.
std::vector<std::string> directoryUserNames();

// Removes the monitor's login items of the user running the tool, from its autostart
// folder; logs and answers false when one (or the folder) could not be handled.
bool removeOwnMonitorLoginItems(const std::string& home);

// Removes `user`'s monitor login items as that user: the tool runs itself with -l after
// taking the user's identity (groups, group, user; each checked) in a clean environment.
// False, logged, when that run failed. Needs root.
bool removeMonitorLoginItemsAsUser(const UserAccount& user);

}  // namespace ha
