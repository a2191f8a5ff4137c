#pragma once
// An in-memory item store for the logic of operations: items by path, each with its kind,
// symbolic links with their text, flags, and look-ups that fail on purpose. Folders need
// not exist for the items in them.
#include <deque>
#include <map>
#include <string>

#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/store.h"

namespace ha::test {

class MemoryStore : public macfs::Store, public macfs::Flags {
 public:
  MemoryStore& add(const std::string& path, macfs::ItemKind kind) {
    macfs::ItemStatus s;
    s.kind = kind;
    s.inode = ++lastInode_;
    s.device = 1;
    items_[path] = Entry{s, {}, 0};
    return *this;
  }
  MemoryStore& addLink(const std::string& path, const std::string& destination) {
    add(path, macfs::ItemKind::SymbolicLink);
    items_[path].destination = destination;
    return *this;
  }
  // A second name of the item at `existing`, as a hard link gives.
  MemoryStore& addHardLink(const std::string& path, const std::string& existing) {
    items_[path] = items_.at(existing);
    return *this;
  }
  // The next look-ups of `path` fail with these codes, one each, before it answers again.
  MemoryStore& failNext(const std::string& path, std::deque<int> codes) {
    failures_[path] = std::move(codes);
    return *this;
  }
  // Setting flags on `path` fails with this code from now on.
  MemoryStore& refuseFlags(const std::string& path, int code) {
    flagRefusals_[path] = code;
    return *this;
  }
  int lookUps(const std::string& path) const {
    auto it = lookUps_.find(path);
    return it == lookUps_.end() ? 0 : it->second;
  }
  bool contains(const std::string& path) const { return items_.count(path) != 0; }
  uint32_t permissions(const std::string& path) const { return items_.at(path).status.mode & 07777; }
  uint32_t storedFlags(const std::string& path) const { return items_.at(path).flags; }

  macfs::Result<macfs::ItemStatus> itemStatus(const std::string& path) override {
    ++lookUps_[path];
    if (auto f = failures_.find(path); f != failures_.end() && !f->second.empty()) {
      int code = f->second.front();
      f->second.pop_front();
      return macfs::Failure{code};
    }
    auto it = items_.find(path);
    if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
    return it->second.status;
  }
  macfs::Result<std::string> linkDestination(const std::string& path) override {
    auto it = items_.find(path);
    if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
    if (it->second.status.kind != macfs::ItemKind::SymbolicLink) return macfs::Failure{kDarwinEINVAL};
    return it->second.destination;
  }
  macfs::Status createDirectory(const std::string& path, uint32_t permissions) override {
    if (contains(path)) return macfs::Failure{kDarwinEEXIST};
    add(path, macfs::ItemKind::Directory);
    items_[path].status.mode = 0040000 | (permissions & 07777);
    return macfs::Done{};
  }

  // Flags: a link's own flags with LinkMode::Link; with Target, those of what it points to
  // (absolute destinations only, which is all the tests use).
  macfs::Result<uint32_t> flags(const macfs::Item& item, macfs::LinkMode mode) override {
    auto* entry = find(item, mode);
    if (!entry) return macfs::Failure{kDarwinENOENT};
    return entry->flags;
  }
  macfs::Status setFlags(const macfs::Item& item, uint32_t flags, macfs::LinkMode mode) override {
    if (auto r = flagRefusals_.find(*item.path()); r != flagRefusals_.end()) return macfs::Failure{r->second};
    auto* entry = find(item, mode);
    if (!entry) return macfs::Failure{kDarwinENOENT};
    entry->flags = flags;
    return macfs::Done{};
  }

 private:
  struct Entry {
    macfs::ItemStatus status;
    std::string destination;
    uint32_t flags = 0;
  };
  Entry* find(const macfs::Item& item, macfs::LinkMode mode) {
    std::string path = *item.path();
    for (int hops = 0; hops < 8; ++hops) {
      auto it = items_.find(path);
      if (it == items_.end()) return nullptr;
      if (mode == macfs::LinkMode::Link || it->second.status.kind != macfs::ItemKind::SymbolicLink) return &it->second;
      path = it->second.destination;
    }
    return nullptr;
  }

  std::map<std::string, Entry> items_;
  std::map<std::string, std::deque<int>> failures_;
  std::map<std::string, int> lookUps_;
  std::map<std::string, int> flagRefusals_;
  uint64_t lastInode_ = 0;
};

}  // namespace ha::test
