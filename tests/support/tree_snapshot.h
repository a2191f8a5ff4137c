#pragma once
// What a tree holds, for tests that must show an operation changed nothing outside the item it
// named: every entry (links never followed) with its kind, mode, owner, size, modification
// time, a hash of its bytes or link text, and every extended attribute (ACLs and private
// attributes included). Two snapshots compare equal only when nothing of that differs.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace ha::test {

struct EntryFacts {
  mode_t mode = 0;  // kind and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t inode = 0;
  uint64_t contentHash = 0;                    // file bytes or link text
  std::map<std::string, std::string> xattrs;   // name -> value
  bool operator==(const EntryFacts&) const = default;
};

// Relative path ("" for the top) -> facts.
using TreeSnapshot = std::map<std::string, EntryFacts>;

TreeSnapshot snapshotTree(const std::filesystem::path& top);

// A readable list of what differs ("" when nothing does), at most `limit` lines.
std::string describeDifferences(const TreeSnapshot& before, const TreeSnapshot& after, size_t limit = 20);

// Whether some file below `top` can be read by `uid` (with its groups none) by the mode bits
// alone: a file of root's that became readable to the user.
bool anyFileReadableBy(const TreeSnapshot& tree, uid_t uid);

}  // namespace ha::test
