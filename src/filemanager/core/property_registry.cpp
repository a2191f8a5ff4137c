/*
 * Stores, copies out and removes values by key under one mutex, moving each displaced value into a
 * local that outlives the lock.
 */
#include "filemanager/core/property_registry.h"

#include <string>
#include <utility>

namespace ha {

void PropertyRegistry::set(Value value, std::string_view key) {
  // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first.
  Value old;  // let go after the lock
  MutexLock lock(mutex_);
  auto it = properties_.find(key);
  if (it == properties_.end())
    properties_.emplace(std::string(key), std::move(value));
  else
    old = std::exchange(it->second, std::move(value));
}

Value PropertyRegistry::get(std::string_view key) const {
  MutexLock lock(mutex_);
  auto it = properties_.find(key);
  return it == properties_.end() ? Value() : it->second;
}

void PropertyRegistry::remove(std::string_view key) {
  Value::Dictionary::node_type old;  // let go after the lock
  MutexLock lock(mutex_);
  if (auto it = properties_.find(key); it != properties_.end()) old = properties_.extract(it);
}

}  // namespace ha
