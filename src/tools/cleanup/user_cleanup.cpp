/*
 * Finds the accounts the cleanup applies to and removes their login items, either directly for the
 * current user or through a child process that has taken on another user's identity. Directory
 * records pass through the login.defs ID range before their names are returned, while passwd
 * lookups supply the IDs and home folder the child needs. That child runs this same program again,
 * and its exit status is all the parent learns of the outcome.
 */
#include "tools/cleanup/user_cleanup.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/console_log.h"
#include "net/directory_services.h"
#include "platform/login_items.h"
#include "platform/system_paths.h"

namespace ha {
namespace {

// What the tool's run as another user may see of the environment.
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";

// Copies the strings out, because the passwd fields point into the lookup's buffer, which is gone
// once the lookup returns.
std::optional<UserAccount> accountOf(const passwd* pw) {
  if (!pw || !pw->pw_name || !pw->pw_dir) return std::nullopt;
  return UserAccount{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

// Accepts only text that is a decimal number from end to end: "1000" gives 1000, while "1000x",
// "-2" and "" give nothing.
std::optional<uint64_t> parseID(const std::string& text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::string textOf(const Value& record, std::string_view attribute) {
  const Value* v = record.find(attribute);
  return v && v->isString() ? v->stringValue() : "";
}

}  // namespace

std::optional<UserAccount> lookUpUser(const std::string& name) {
  passwd pw, *found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown name also returns 0 here but leaves found null, which accountOf turns into no
  // account.
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return accountOf(found);
}

std::optional<std::string> currentUserName() {
  passwd pw, *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_name);
}

OrdinaryUserIDs readOrdinaryUserIDs() {
  OrdinaryUserIDs ids;
  std::ifstream in(SystemPaths::get(SystemPath::LoginDefs));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    auto n = parseID(value);
    // Lines without a number as second word drop out here, as do values the cast to uid_t would
    // wrap: 4294967296 would become 0.
    if (!n || *n > UINT32_MAX) continue;
    if (key == "UID_MIN") ids.min = uid_t(*n);
    if (key == "UID_MAX") ids.max = uid_t(*n);
  }
  return ids;
}

std::vector<std::string> directoryUserNames() {
  const std::string attributes =
      std::string(kDSAttrRecordName) + "," + std::string(kDSAttrNativeGeneratedUID) + "," +
      std::string(kDSAttrNativeUIDNumber) + "," + std::string(kDSAttrNativeGIDNumber) + "," +
      std::string(kDSAttrUniqueID) + "," + std::string(kDSAttrPrimaryGroupID) + "," + std::string(kDSAttrGeneratedUID);
  OrdinaryUserIDs ordinary = readOrdinaryUserIDs();
  VLNDirectoryServices directory;
  Value records = directory.getRecordsOfTypeWithAttributes(kDSRecTypeUsers, attributes);
  std::vector<std::string> names;
  for (const Value& record : records.arrayValue()) {
    std::string uidText = textOf(record, kDSAttrNativeUIDNumber);
    if (uidText.empty()) uidText = textOf(record, kDSAttrUniqueID);
    // Stays at 64 bits so that an ID too large for uid_t fails the range test below; 4294967296 is
    // dropped, not taken for root.
    auto uid = parseID(uidText);
    if (!uid) continue;
    // System accounts own no desktop session; root is kept (the tool may run for it).
    if (*uid != 0 && (*uid < ordinary.min || *uid > ordinary.max)) continue;
    std::string guid = textOf(record, kDSAttrNativeGeneratedUID);
    if (guid.empty()) guid = textOf(record, kDSAttrGeneratedUID);
    if (guid.empty()) {
      char synthetic[40];
      snprintf(synthetic, sizeof synthetic, "FFFFEEEE-DDDD-CCCC-BBBB-AAAA%08X", unsigned(*uid));
      guid = synthetic;
    }
    std::string name = textOf(record, kDSAttrRecordName);
    if (!name.empty() && !guid.empty()) names.push_back(name);
  }
  return names;
}

bool removeOwnMonitorLoginItems(const std::string& home) {
  LoginItemRemoval result = removeMonitorLoginItems(autostartFolder(home), monitorProgramPath());
  for (const std::string& failure : result.failed) logError("Could not remove the login item %s", failure.c_str());
  return result.failed.empty();
}

bool removeMonitorLoginItemsAsUser(const UserAccount& user) {
  pid_t pid = fork();
  if (pid < 0) {
    logError("Could not update the login items of %s: %s", user.name.c_str(), strerror(errno));
    return false;
  }
  // The child leaves only through execl or _exit, so the parent's exit handlers and buffered
  // output are not run twice. Status 126 means the preparation failed, 127 that the exec did.
  if (pid == 0) {
    // Groups first: once the user is set, they can no longer be changed.
    if (initgroups(user.name.c_str(), user.gid) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0)
      _exit(126);
    // Reads the IDs back and compares all three of each kind, since a saved ID still at root would
    // let the process return to it.
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0 || r != user.uid || e != user.uid || s != user.uid ||
        getresgid(&rg, &eg, &sg) != 0 || rg != user.gid || eg != user.gid || sg != user.gid)
      _exit(126);
    // Comes after the identity change, so the user's own permissions decide whether the home
    // folder can be entered.
    if (chdir(user.home.c_str()) != 0) _exit(126);
    clearenv();
    setenv("HOME", user.home.c_str(), 1);
    setenv("USER", user.name.c_str(), 1);
    setenv("LOGNAME", user.name.c_str(), 1);
    setenv("PATH", kUserPath, 1);
    // Names the running executable itself, whatever PATH or the working folder is now.
    execl("/proc/self/exe", "HalvoAgentCleanupTool", "-l", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR only repeats it.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  logError("Could not update the login items of %s: its run as the user ended with %s %d", user.name.c_str(),
           WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  return false;
}

}  // namespace ha
