/*
 * Checks member names in two passes. The first refuses bad names and collects the link members,
 * since a link may be listed after what lies beneath it. The second compares each member's parent
 * paths with those links and, given a held folder, with the disk.
 */
#include "filemanager/ops/zip_member_names.h"

#include <set>

#include "filemanager/macfs/path_parts.h"

namespace ha::ops {
namespace {

std::string joinedZipComponents(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> zipMemberComponents(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' || macfs::holdsNul(name)) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  // "a\./b/" splits into "a", ".", "b" and a last empty part, leaving a and b; "./" gives an empty
  // list, not a refusal.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool zipMembersStayInside(macfs::Store& store, const std::vector<macfs::ZipMember>& members,
                          const macfs::HeldFolder* folder) {
  std::vector<std::vector<std::string>> split;
  std::set<std::string> links;
  for (const auto& m : members) {
    auto parts = zipMemberComponents(m.name);
    if (!parts) return false;
    if (m.isLink) links.insert(joinedZipComponents(*parts, parts->size()));
    split.push_back(std::move(*parts));
  }
  std::set<std::string> checkedFolders;  // folders of the destination already looked at
  for (const auto& parts : split) {
    // Stops before the full path, since a link member is itself allowed and only members beneath
    // it are not: a/b/c tests a and a/b.
    for (size_t depth = 1; depth < parts.size(); ++depth) {
      const std::string above = joinedZipComponents(parts, depth);
      if (links.count(above)) return false;
      if (!folder || !checkedFolders.insert(above).second) continue;
      auto status = store.itemStatus(macfs::joinPath(folder->ownPath(), above));
      if (status && status->kind == macfs::ItemKind::SymbolicLink) return false;
    }
  }
  return true;
}

}  // namespace ha::ops
