#pragma once
// An in-memory item store for the logic of operations: items by path, each with its kind,
// and look-ups that fail on purpose. Folders need not exist for the items in them.
#include <deque>
#include <map>
#include <string>

#include "base/errors.h"
#include "filemanager/macfs/store.h"

namespace ha::test {

class MemoryStore : public macfs::Store {
 public:
  MemoryStore& add(const std::string& path, macfs::ItemKind kind) {
    macfs::ItemStatus s;
    s.kind = kind;
    items_[path] = s;
    return *this;
  }
  // The next look-ups of `path` fail with these codes, one each, before it answers again.
  MemoryStore& failNext(const std::string& path, std::deque<int> codes) {
    failures_[path] = std::move(codes);
    return *this;
  }
  int lookUps(const std::string& path) const {
    auto it = lookUps_.find(path);
    return it == lookUps_.end() ? 0 : it->second;
  }

  macfs::Result<macfs::ItemStatus> itemStatus(const std::string& path) override {
    ++lookUps_[path];
    if (auto f = failures_.find(path); f != failures_.end() && !f->second.empty()) {
      int code = f->second.front();
      f->second.pop_front();
      return macfs::Failure{code};
    }
    auto it = items_.find(path);
    if (it == items_.end()) return macfs::Failure{kDarwinENOENT};
    return it->second;
  }

 private:
  std::map<std::string, macfs::ItemStatus> items_;
  std::map<std::string, std::deque<int>> failures_;
  std::map<std::string, int> lookUps_;
};

}  // namespace ha::test
