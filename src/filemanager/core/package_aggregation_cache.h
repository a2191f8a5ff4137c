#pragma once
// The totals of package folders that the settings application's file records show: for a
// package path, the latest modification date, the size of its forks and its item count.
// Entries are kept under the upper-case hexadecimal SHA-1 of the path's UTF-8 bytes, the
// key the file records look them up by; the calls below take the path and hash it.
//
// Every call holds the manager's monitor (given at construction) for its step only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/value.h"

namespace ha {

class PackageAggregationCache {
 public:
  explicit PackageAggregationCache(Mutex& monitor) : monitor_(monitor) {}
  PackageAggregationCache(const PackageAggregationCache&) = delete;
  PackageAggregationCache& operator=(const PackageAggregationCache&) = delete;

  // The key of a package path.
  static std::string keyForPath(std::string_view path);

  // updateCachedPackage:date:size:count:. `date` in seconds since 2001.
  void updateCachedPackage(std::string_view path, double date, uint64_t size, uint32_t count);
  // clearCachedPackage:.
  void clearCachedPackage(std::string_view path);
  // clearPackageAggregationCache.
  void clearPackageAggregationCache();

  // The entry of a path: {"d": date, "s": size, "c": count}; none when not cached.
  std::optional<Value> cachedPackage(std::string_view path) const;
  // Every entry by key (packageAggregationCache), as a copy.
  Value::Dictionary entries() const;

 private:
  Mutex& monitor_;
  Value::Dictionary entries_ GUARDED_BY(monitor_);
};

}  // namespace ha
