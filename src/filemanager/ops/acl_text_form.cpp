/*
 * Checks list texts and converts between them and POSIX ACL entries in both directions. The check
 * is strict: one bad line or word refuses the whole text. Writing turns each entry that grants
 * something into an allow line whose UUID carries the ID. Reading gathers allowed and denied bits
 * per account over the whole text and subtracts them at the end, so the order of allow and deny
 * lines does not change the permissions. Reading relies on the check having passed, as it tests
 * neither the header nor the words again.
 */
#include "filemanager/ops/acl_text_form.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <tuple>
#include <utility>

#include "filemanager/core/users_groups.h"
#include "filemanager/ops/account_names.h"

namespace ha::ops {
namespace {

constexpr std::string_view kHeader = "!#acl 1";

constexpr std::array<std::string_view, 23> kEntryWords = {"inherited",
                                                          "file_inherit",
                                                          "directory_inherit",
                                                          "limit_inherit",
                                                          "only_inherit",
                                                          "read",
                                                          "list",
                                                          "write",
                                                          "add_file",
                                                          "execute",
                                                          "search",
                                                          "delete",
                                                          "append",
                                                          "add_subdirectory",
                                                          "delete_child",
                                                          "readattr",
                                                          "writeattr",
                                                          "readextattr",
                                                          "writeextattr",
                                                          "readsecurity",
                                                          "writesecurity",
                                                          "chown",
                                                          "synchronize"};

// Empty parts are kept: "" gives one part and "a::b" split at ':' gives three, which the six-field
// count of an entry relies on. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = s.find(at, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool isID(std::string_view s) {
  // A sign is accepted because IDs are written as signed 32-bit numbers: 4294967294 appears as -2.
  // The length limit counts digits only, without the sign.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool isEntry(std::string_view line) {
  const auto f = split(line, ':');
  // A name that holds a colon gives more than six fields, so its line is refused.
  if (f.size() != 6 || (f[0] != "user" && f[0] != "group")) return false;
  if (!f[1].empty() && !isUUID(f[1])) return false;
  if (!f[3].empty() && !isID(f[3])) return false;
  if (f[1].empty() && f[2].empty() && f[3].empty()) return false;
  if (f[4] != "allow" && f[4] != "deny") return false;
  if (f[5].empty()) return true;
  for (std::string_view word : split(f[5], ','))
    if (std::find(kEntryWords.begin(), kEntryWords.end(), word) == kEntryWords.end()) return false;
  return true;
}

// Bit 2 is tested repeatedly because its words stand on both sides of execute/search: 7 on a file
// gives "read,write,execute,append", and 6 on a folder gives
// "list,add_file,add_subdirectory,delete_child".
std::string permissionWords(uint8_t bits, bool folder) {
  std::vector<std::string_view> words;
  if (bits & 4) words.push_back(folder ? "list" : "read");
  if (bits & 2) words.push_back(folder ? "add_file" : "write");
  if (bits & 1) words.push_back(folder ? "search" : "execute");
  if (bits & 2) words.push_back(folder ? "add_subdirectory" : "append");
  if ((bits & 2) && folder) words.push_back("delete_child");
  std::string text;
  for (auto w : words) (text += text.empty() ? "" : ",") += w;
  return text;
}

bool hasWord(const std::vector<std::string_view>& words, std::string_view a, std::string_view b = {}) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return w == a || (!b.empty() && w == b); });
}

// The POSIX bits of an entry's permissions (each word and its folder alias name one bit).
uint8_t posixBits(const std::vector<std::string_view>& words, bool folder) {
  const bool write = hasWord(words, "write", "add_file");
  const bool folderWrite = write && hasWord(words, "append", "add_subdirectory") && hasWord(words, "delete_child");
  // On a folder "list,search,add_file" gives 5, since add_file alone does not make up w; on a file
  // "read,write" gives 6.
  return uint8_t((hasWord(words, "read", "list") ? 4 : 0) | ((folder ? folderWrite : write) ? 2 : 0) |
                 (hasWord(words, "execute", "search") ? 1 : 0));
}

// The ID in a synthetic UUID of this machine of that kind.
std::optional<uint32_t> syntheticID(bool isGroup, std::string_view uuid) {
  const std::string_view prefix = isGroup ? "AAAABBBB-CCCC-DDDD-EEEE-FFFF" : "FFFFEEEE-DDDD-CCCC-BBBB-AAAA";
  if (uuid.size() != prefix.size() + 8 || !uuid.starts_with(prefix)) return std::nullopt;
  uint32_t id = 0;
  for (char c : uuid.substr(prefix.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Each digit shifts in four bits, so the eight digits fill the 32-bit ID exactly: 000003E8
    // goes 3, 62, 1000.
    id = id << 4 | uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
  }
  return id;
}

}  // namespace

bool isAclText(std::string_view text) {
  auto lines = split(text, '\n');
  // Drops only the empty part after a final newline; a second blank line stays and fails as an
  // entry. The header alone passes as a list without entries.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  if (lines.empty() || lines[0] != kHeader) return false;
  return std::all_of(lines.begin() + 1, lines.end(), isEntry);
}

std::string localAccountName(bool isGroup, uint32_t id) {
  // The signed cast matches the ID field of the written line, so a nameless 4294967294 reads "-2"
  // in both places.
  return knownAccountName(isGroup, id).value_or(std::to_string(int32_t(id)));
}

std::optional<std::string> aclTextOfPosixEntries(const std::vector<macfs::PosixAclEntry>& entries, bool isDirectory,
                                                 const AccountName& nameOf) {
  std::string text(kHeader);
  text += '\n';
  bool any = false;
  for (const auto& e : entries) {
    if (!e.permissions) continue;
    any = true;
    text += e.isGroup ? "group:" : "user:";
    text += e.isGroup ? syntheticGroupUUID(e.id) : syntheticUserUUID(e.id);
    text += ':' + nameOf(e.isGroup, e.id) + ':' + std::to_string(int32_t(e.id)) + ":allow:";
    if (e.forChildren) text += "file_inherit,directory_inherit,only_inherit,";
    text += permissionWords(e.permissions, isDirectory) + '\n';
  }
  // A bare header would make an item whose entries grant nothing look as if it had a list.
  if (!any) return std::nullopt;
  return text;
}

std::optional<uint32_t> localAccountOfEntry(bool isGroup, std::string_view uuid, std::string_view name) {
  // The UUID is tried first, so an account renamed since the text was written is still found by
  // its ID.
  if (auto id = syntheticID(isGroup, uuid)) return id;
  return knownAccountID(isGroup, std::string(name));
}

std::vector<macfs::PosixAclEntry> posixEntriesOfAclText(std::string_view text, bool isDirectory,
                                                        const AccountOfEntry& accountOf) {
  struct Grant {
    size_t order;
    uint8_t allowed = 0, denied = 0;
  };
  // Keyed by (forChildren, isGroup, id).
  std::map<std::tuple<bool, bool, uint32_t>, Grant> grants;
  // Indexed by forChildren, so a group's deny on access entries leaves the default entries alone,
  // and the other way round.
  uint8_t deniedToMembers[2] = {0, 0};  // by any group's deny, for access and default entries
  auto lines = split(text, '\n');
  for (size_t n = 1; n < lines.size(); ++n) {
    if (lines[n].empty()) continue;
    const auto f = split(lines[n], ':');
    if (f.size() != 6) continue;
    const bool isGroup = f[0] == "group", deny = f[4] == "deny";
    const auto words = split(f[5], ',');
    const bool onlyChildren = hasWord(words, "only_inherit");
    const bool children = isDirectory && hasWord(words, "file_inherit") && hasWord(words, "directory_inherit");
    const uint8_t bits = posixBits(words, isDirectory || children);
    const auto id = accountOf(isGroup, f[1], f[2]);
    for (const bool forChildren : {false, true}) {
      // A folder line with both inherit words counts in both passes, adding only_inherit leaves
      // the second alone, and on a file only_inherit leaves neither.
      if (forChildren ? !children : (onlyChildren)) continue;
      // Recorded before the account is checked, so a deny for a group unknown here still takes its
      // bits from the named entries.
      if (deny && isGroup) deniedToMembers[forChildren] |= bits;
      if (!id) continue;
      // An existing key keeps its first line number; later lines of the same account only add
      // bits.
      auto [at, added] = grants.try_emplace({forChildren, isGroup, *id}, Grant{n});
      (deny ? at->second.denied : at->second.allowed) |= bits;
    }
  }
  std::vector<std::pair<size_t, macfs::PosixAclEntry>> ordered;
  for (const auto& [key, grant] : grants) {
    const auto& [forChildren, isGroup, id] = key;
    // On a file, a user allowed read,write (6) while some group is denied write (2) ends with 6 &
    // ~2 = 4. A result of 0 is still pushed.
    const uint8_t permissions = grant.allowed & ~grant.denied & ~deniedToMembers[forChildren] & 7;
    ordered.push_back({grant.order, {isGroup, id, permissions, forChildren}});
  }
  // The map yields entries by key, so line order has to be restored. Ties cannot occur: one line
  // makes at most one entry for each value of forChildren.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second.forChildren, a.first) < std::pair(b.second.forChildren, b.first);
  });
  std::vector<macfs::PosixAclEntry> entries;
  for (auto& [order, e] : ordered) entries.push_back(e);
  return entries;
}

}  // namespace ha::ops
