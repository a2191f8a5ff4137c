#pragma once
// A file manager's property registry: values of any kind by key, for what a caller keeps
// with a manager that has no typed place of its own.
//
// Lock rule: mutex_ is a leaf, held for one read or write only. A value that a write
// replaces or removes is let go after the lock, so a value whose end calls back into the
// registry does not wait on it.
#include <mutex>
#include <string_view>

#include "base/mutex.h"
#include "base/value.h"

namespace ha {

class PropertyRegistry {
 public:
  PropertyRegistry() = default;
  PropertyRegistry(const PropertyRegistry&) = delete;
  PropertyRegistry& operator=(const PropertyRegistry&) = delete;

  // Stores `value` (null too) under `key`, replacing what was there.
  void set(Value value, std::string_view key);
  // A copy of the stored value; null when the key is absent.
  Value get(std::string_view key) const;
  void remove(std::string_view key);

 private:
  mutable Mutex mutex_;
  Value::Dictionary properties_ GUARDED_BY(mutex_);
};

}  // namespace ha
