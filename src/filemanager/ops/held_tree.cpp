#include "filemanager/ops/held_tree.h"

#include <algorithm>
#include <string_view>

#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::ops {
namespace {

// Whether the folder `held` (relative to the top, "" the top itself) is on the way to `folder`.
bool isOnTheWay(std::string_view held, std::string_view folder) {
  return held.empty() ||
         (folder.starts_with(held) && (folder.size() == held.size() || folder[held.size()] == '/'));
}

}  // namespace

macfs::Result<HeldTree> HeldTree::at(macfs::Store& store, const std::string& path) {
  auto parts = macfs::splitPath(path);
  if (parts.leaf.empty() || parts.leaf == "." || parts.leaf == "..") return macfs::Failure{kDarwinEINVAL};
  auto holder = store.holdFolder(parts.parent.empty() ? "." : parts.parent);
  if (!holder) return macfs::Failure{holder.error()};
  return HeldTree(store, std::move(holder.value()), std::move(parts.leaf));
}

macfs::Result<std::string> HeldTree::itemPath(const std::string& relative) {
  if (relative.empty()) return holder_->entryPath(top_);
  const size_t slash = relative.rfind('/');
  const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
  const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return macfs::Failure{kDarwinEINVAL};
  // The folders held that are not on the way go, the deepest first, as they were held.
  while (held_.size() > 1 && !isOnTheWay(heldPath_, folder)) {
    held_.pop_back();
    const size_t up = heldPath_.rfind('/');
    heldPath_.resize(up == std::string::npos ? 0 : up);
  }
  if (held_.empty()) {
    auto top = store_.holdFolderEntry(*holder_, top_);
    if (!top) return macfs::Failure{top.error()};
    if (topInode_) {
      auto identity = top.value()->identity();
      if (identity && identity->inode != *topInode_) return macfs::Failure{kDarwinENOENT};
    }
    held_.push_back(std::move(top.value()));
  }
  // Then the rest of the way, one name at a time.
  while (heldPath_.size() < folder.size()) {
    const size_t start = heldPath_.empty() ? 0 : heldPath_.size() + 1;
    const size_t end = std::min(folder.find('/', start), folder.size());
    auto inner = store_.holdFolderEntry(*held_.back(), std::string(folder.substr(start, end - start)));
    if (!inner) return macfs::Failure{inner.error()};
    held_.push_back(std::move(inner.value()));
    heldPath_.assign(folder.substr(0, end));
  }
  return held_.back()->entryPath(leaf);
}

}  // namespace ha::ops
