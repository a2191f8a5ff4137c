#pragma once
// Watch sets of the in-memory store: watches by path, and changes a test reports by path.
// Thread-safe, as the pool's thread drains while the test adds and reports.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "filemanager/macfs/change_watching.h"
#include "filemanager/macfs/path_parts.h"

namespace ha::test {

class MemoryWatches : public std::enable_shared_from_this<MemoryWatches> {
 public:
  std::set<std::string> unwatchable;  // set before the watches are asked for

  std::unique_ptr<macfs::WatchSet> newSet() { return std::make_unique<Set>(shared_from_this()); }
  // The item at `path` saw `notes`; every tree above it saw a change.
  void report(const std::string& path, uint32_t notes) {
    std::lock_guard lock(mutex_);
    for (auto& [id, w] : watches_) {
      if (!w.tree && w.path == path) w.pending.itemNotes[id] |= notes;
      if (w.tree && macfs::isBeneath(path, w.path)) w.pending.changedTrees.insert(id);
    }
  }
  size_t liveWatches() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
  }
  // How many times a set was drained: the passes of whoever reads the reports.
  size_t drains() const {
    std::lock_guard lock(mutex_);
    return drains_;
  }

 private:
  struct Watch {
    std::string path;
    bool tree;
    macfs::WatchReport pending;  // only this watch's entries
  };
  class Set : public macfs::WatchSet {
   public:
    explicit Set(std::shared_ptr<MemoryWatches> owner) : owner_(std::move(owner)) {}
    ~Set() override {
      for (macfs::WatchId id : mine_) unwatch(id);
    }
    std::optional<macfs::WatchId> watchItem(const std::string& path) override { return add(path, false); }
    std::optional<macfs::WatchId> watchTree(const std::string& path) override { return add(path, true); }
    void unwatch(macfs::WatchId id) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->watches_.erase(id);
    }
    macfs::WatchReport drain() override {
      std::lock_guard lock(owner_->mutex_);
      ++owner_->drains_;
      macfs::WatchReport out;
      for (macfs::WatchId id : mine_) {
        auto it = owner_->watches_.find(id);
        if (it == owner_->watches_.end()) continue;
        auto p = std::exchange(it->second.pending, {});
        out.itemNotes.merge(p.itemNotes);
        out.changedTrees.merge(p.changedTrees);
      }
      return out;
    }

   private:
    std::optional<macfs::WatchId> add(const std::string& path, bool tree) {
      std::lock_guard lock(owner_->mutex_);
      if (owner_->unwatchable.count(path)) return std::nullopt;
      const macfs::WatchId id = ++owner_->lastId_;
      owner_->watches_[id] = Watch{path, tree, {}};
      mine_.insert(id);
      return id;
    }
    std::shared_ptr<MemoryWatches> owner_;
    std::set<macfs::WatchId> mine_;
  };

  mutable std::mutex mutex_;
  std::map<macfs::WatchId, Watch> watches_;
  macfs::WatchId lastId_ = 0;
  size_t drains_ = 0;
};

}  // namespace ha::test
