#pragma once
// Whether a mirror is exact, read from the file system apart from the agent
// (support/tree_snapshot.h): the same paths; for each the same kind, mode, owner, group, data
// (or link text) and size of a file; the modification time within the catalog record's
// resolution (1/65536 s); the same user attributes and POSIX ACLs (system.posix_acl_*); and
// the same hard links (every name shares its inode with the same other names). Attributes
// the agent keeps for itself (trusted.halvoagent.*) are not the item's.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/tree_snapshot.h"

namespace ha::bench {

struct MirrorExactness {
  size_t items = 0;
  std::vector<std::string> differences;  // one line each, the first few
  size_t differing = 0;
  bool exact() const { return differing == 0; }
};

inline MirrorExactness compareMirror(const ha::test::TreeSnapshot& source, const ha::test::TreeSnapshot& mirror) {
  MirrorExactness out;
  out.items = source.size();
  const auto differ = [&](const std::string& path, const std::string& what) {
    ++out.differing;
    if (out.differences.size() < 20) out.differences.push_back((path.empty() ? "." : path) + ": " + what);
  };
  const auto carried = [](const std::map<std::string, std::string>& xattrs) {
    std::map<std::string, std::string> kept;
    for (const auto& [name, value] : xattrs)
      if (name.starts_with("user.") || name.starts_with("system.posix_acl_")) kept.emplace(name, value);
    return kept;
  };
  // Path -> the other names of its inode, for files and links.
  const auto linkGroups = [](const ha::test::TreeSnapshot& tree) {
    std::map<uint64_t, std::vector<std::string>> byInode;
    for (const auto& [path, facts] : tree)
      if ((facts.mode & 0170000) != 0040000) byInode[facts.inode].push_back(path);
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& [inode, paths] : byInode)
      if (paths.size() > 1)
        for (const auto& p : paths) groups[p] = paths;
    return groups;
  };
  const auto groupsA = linkGroups(source), groupsB = linkGroups(mirror);
  constexpr int64_t kResolutionNs = 1000000000 / 65536 + 1;
  for (const auto& [path, b] : mirror)
    if (!source.count(path)) differ(path, "only in the mirror");
  for (const auto& [path, a] : source) {
    const auto it = mirror.find(path);
    if (it == mirror.end()) {
      differ(path, "missing");
      continue;
    }
    const auto& b = it->second;
    if (a.mode != b.mode) differ(path, "mode " + std::to_string(a.mode) + " " + std::to_string(b.mode));
    if (a.uid != b.uid || a.gid != b.gid)
      differ(path, "owner " + std::to_string(a.uid) + ":" + std::to_string(a.gid) + " " + std::to_string(b.uid) + ":" +
                       std::to_string(b.gid));
    if ((a.mode & 0170000) != 0040000 && (a.size != b.size || a.contentHash != b.contentHash)) differ(path, "data");
    if (std::llabs(a.mtimeNs - b.mtimeNs) >= kResolutionNs)
      differ(path, "modified " + std::to_string(a.mtimeNs) + " " + std::to_string(b.mtimeNs));
    if (const auto xa = carried(a.xattrs), xb = carried(b.xattrs); xa != xb) {
      std::string names;
      for (const auto& [name, value] : xa)
        if (!xb.count(name) || xb.at(name) != value) names += " " + name;
      for (const auto& [name, value] : xb)
        if (!xa.count(name)) names += " +" + name;
      differ(path, "attributes or ACL:" + names);
    }
    const auto ga = groupsA.find(path), gb = groupsB.find(path);
    if ((ga == groupsA.end()) != (gb == groupsB.end()) || (ga != groupsA.end() && ga->second != gb->second))
      differ(path, "hard links");
  }
  return out;
}

}  // namespace ha::bench
