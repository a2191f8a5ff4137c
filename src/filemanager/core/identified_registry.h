#pragma once
// Shared objects filed under their identifiers (VLBObject::identifier()): the manager's
// change observers and its change-history queries. Callers get objects out and act on them
// after; the registry never calls an object while it holds its lock.
//
// Lock rule: mutex_ is a leaf held only to read or change the map.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace ha {

template <class T>
class IdentifiedRegistry {
 public:
  using Item = std::shared_ptr<T>;

  // Files `item` under its identifier, replacing the one filed there (let go after the lock,
  // as its last owner's release may run its destructor). A null item is not filed.
  void put(Item item) {
    if (!item) return;
    const std::string id = item->identifier();
    MutexLock lock(mutex_);
    items_[id].swap(item);
  }
  // Files `item` only while fewer than `limit` are filed, counted and filed in one step so
  // that callers racing for the last place never both get it. Whether it was filed.
  bool putIfFewerThan(Item item, size_t limit) {
    if (!item) return false;
    const std::string id = item->identifier();
    MutexLock lock(mutex_);
    if (items_.size() >= limit) return false;
    items_[id].swap(item);
    return true;
  }
  Item find(const std::string& id) const {
    MutexLock lock(mutex_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  // Removes and returns the item filed under `id`; null when none was (or another took it).
  Item take(const std::string& id) {
    MutexLock lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    Item item = std::move(it->second);
    items_.erase(it);
    return item;
  }
  // Empties the registry; the items it held, in identifier order.
  std::vector<Item> takeAll() {
    std::map<std::string, Item> all;
    {
      MutexLock lock(mutex_);
      all.swap(items_);
    }
    return values(all);
  }
  // The items filed now, in identifier order.
  std::vector<Item> snapshot() const {
    MutexLock lock(mutex_);
    return values(items_);
  }
  size_t size() const {
    MutexLock lock(mutex_);
    return items_.size();
  }

 private:
  static std::vector<Item> values(const std::map<std::string, Item>& map) {
    std::vector<Item> out;
    out.reserve(map.size());
    for (const auto& [id, item] : map) out.push_back(item);
    return out;
  }

  mutable Mutex mutex_;
  std::map<std::string, Item> items_ GUARDED_BY(mutex_);
};

}  // namespace ha
