#pragma once
// The names of this machine's users and groups, from the system's account databases.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace ha::ops {

// The name of the user (or group) with this ID; none when the databases know no such account.
std::optional<std::string> knownAccountName(bool isGroup, uint32_t id);
// The ID of the user (or group) of this name; none when the databases know no such account.
std::optional<uint32_t> knownAccountID(bool isGroup, const std::string& name);

// While one lives on a thread (the outermost, when nested), knownAccountName on that thread
// asks the databases once per account and answers again from memory: an operation that names
// the owners in many items' access lists (a folder's collection) reads them once, not per item.
class AccountNamesRemembered {
 public:
  AccountNamesRemembered();
  ~AccountNamesRemembered();
  AccountNamesRemembered(const AccountNamesRemembered&) = delete;
  AccountNamesRemembered& operator=(const AccountNamesRemembered&) = delete;

 private:
  friend std::optional<std::string> knownAccountName(bool isGroup, uint32_t id);
  std::map<std::pair<bool, uint32_t>, std::optional<std::string>> names_;
  bool outermost_;
};

}  // namespace ha::ops
