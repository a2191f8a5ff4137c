#include "filemanager/ops/acl_text_form.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "filemanager/core/file_manager.h"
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
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool isEntry(std::string_view line) {
  const auto f = split(line, ':');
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

}  // namespace

bool isAclText(std::string_view text) {
  auto lines = split(text, '\n');
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  if (lines.empty() || lines[0] != kHeader) return false;
  return std::all_of(lines.begin() + 1, lines.end(), isEntry);
}

std::string localAccountName(bool isGroup, uint32_t id) {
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
    text += e.isGroup ? VLFileManager::syntheticGroupUUID(e.id) : VLFileManager::syntheticUserUUID(e.id);
    text += ':' + nameOf(e.isGroup, e.id) + ':' + std::to_string(int32_t(e.id)) + ":allow:";
    if (e.forChildren) text += "file_inherit,directory_inherit,only_inherit,";
    text += permissionWords(e.permissions, isDirectory) + '\n';
  }
  if (!any) return std::nullopt;
  return text;
}

}  // namespace ha::ops
