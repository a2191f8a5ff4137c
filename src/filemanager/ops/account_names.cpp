/*
 * Looks accounts up by ID or by name through the reentrant system calls. Names found by ID go
 * through a map while an AccountNamesRemembered lives on the thread; look-ups by name ask the
 * databases each time. A failed call and an absent account both come back as none.
 */
#include "filemanager/ops/account_names.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace ha::ops {
namespace {

// Points at the thread's outermost instance. Being per thread, its map needs no lock.
thread_local AccountNamesRemembered* remembered = nullptr;

std::optional<std::string> accountNameInDatabases(bool isGroup, uint32_t id) {
  std::vector<char> buffer(16384);
  if (isGroup) {
    struct group g {
    }, *found = nullptr;
    if (::getgrgid_r(id, &g, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
      return std::string(found->gr_name);
  } else {
    struct passwd p {
    }, *found = nullptr;
    if (::getpwuid_r(id, &p, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
      return std::string(found->pw_name);
  }
  // Names are copied out above because the found record points into `buffer`, which ends with this
  // call.
  return std::nullopt;
}

}  // namespace

AccountNamesRemembered::AccountNamesRemembered() : outermost_(remembered == nullptr) {
  if (outermost_) remembered = this;
}

AccountNamesRemembered::~AccountNamesRemembered() {
  if (outermost_) remembered = nullptr;
}

std::optional<std::string> knownAccountName(bool isGroup, uint32_t id) {
  if (!remembered) return accountNameInDatabases(isGroup, id);
  auto [at, added] = remembered->names_.try_emplace({isGroup, id});
  // An absent account is stored as none too, so it is not asked for again.
  if (added) at->second = accountNameInDatabases(isGroup, id);
  return at->second;
}

std::optional<uint32_t> knownAccountID(bool isGroup, const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(16384);
  if (isGroup) {
    struct group g {
    }, *found = nullptr;
    if (::getgrnam_r(name.c_str(), &g, buffer.data(), buffer.size(), &found) == 0 && found) return found->gr_gid;
  } else {
    struct passwd p {
    }, *found = nullptr;
    if (::getpwnam_r(name.c_str(), &p, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_uid;
  }
  return std::nullopt;
}

}  // namespace ha::ops
