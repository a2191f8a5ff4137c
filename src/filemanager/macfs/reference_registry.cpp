#include "filemanager/macfs/reference_registry.h"

namespace ha::macfs {

uint32_t ReferenceRegistry::remember(uint64_t volume, uint64_t inode, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(volume, inode);
  if (auto it = byItem_.find(key); it != byItem_.end()) {
    entries_[it->second].path = path;
    return it->second;
  }
  while (!order_.empty() && entries_.size() >= capacity_) {
    uint32_t old = order_.front();
    order_.pop_front();
    auto e = entries_.find(old);
    byItem_.erase({e->second.volume, e->second.inode});
    entries_.erase(e);
  }
  uint32_t slot = nextSlot_++;
  if (nextSlot_ == 0) nextSlot_ = 1;
  entries_[slot] = Entry{volume, inode, path};
  byItem_[key] = slot;
  order_.push_back(slot);
  return slot;
}

std::optional<ReferenceRegistry::Entry> ReferenceRegistry::find(uint32_t slot) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(slot);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ReferenceRegistry::lastPath(uint64_t volume, uint64_t inode) const {
  std::lock_guard lock(mutex_);
  auto it = byItem_.find({volume, inode});
  if (it == byItem_.end()) return std::nullopt;
  return entries_.at(it->second).path;
}

}  // namespace ha::macfs
