#include "filemanager/ops/held_tree.h"

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {

macfs::Result<HeldTree> HeldTree::at(macfs::Store& store, const std::string& path) {
  auto parts = macfs::splitPath(path);
  if (parts.leaf.empty() || parts.leaf == "." || parts.leaf == "..") return macfs::Failure{kDarwinEINVAL};
  auto holder = store.holdFolder(parts.parent.empty() ? "." : parts.parent);
  if (!holder) return macfs::Failure{holder.error()};
  return HeldTree(store, std::move(holder.value()), std::move(parts.leaf));
}

macfs::Result<std::string> HeldTree::itemPath(const std::string& relative) {
  if (relative.empty()) return holder_->entryPath(top_);
  const std::vector<std::string> parts = macfs::pathComponents(relative);
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return macfs::Failure{kDarwinEINVAL};
  std::vector<std::string> folders{top_};  // those on the way, the top first
  folders.insert(folders.end(), parts.begin(), parts.end() - 1);
  const std::string& leaf = parts.back();
  size_t kept = 0;
  while (kept < held_.size() && kept < folders.size() && held_[kept].first == folders[kept]) ++kept;
  while (held_.size() > kept) held_.pop_back();  // the deepest first, as they were held
  while (held_.size() < folders.size()) {
    const macfs::HeldFolder& in = held_.empty() ? *holder_ : *held_.back().second;
    auto inner = store_.holdFolderEntry(in, folders[held_.size()]);
    if (!inner) return macfs::Failure{inner.error()};
    if (held_.empty() && topInode_) {
      auto identity = inner.value()->identity();
      if (identity && identity->inode != *topInode_) return macfs::Failure{kDarwinENOENT};
    }
    held_.emplace_back(folders[held_.size()], std::move(inner.value()));
  }
  return held_.back().second->entryPath(leaf);
}

}  // namespace ha::ops
