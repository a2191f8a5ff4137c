/*
 * Keeps the aggregated totals of package folders for lookup by path. Updates, lookups and single
 * removals first turn the path into its digest key, then take the shared monitor for one
 * dictionary operation. Paths are hashed as given, so "/a" and "/a/" are separate entries.
 */
#include "filemanager/core/package_aggregation_cache.h"

#include "base/general_cipher.h"

namespace ha {
namespace {
constexpr int kSha1Scheme = 1;
constexpr int kSha1Length = 20;
}  // namespace

std::string PackageAggregationCache::keyForPath(std::string_view path) {
  // Upper-case hexadecimal text of the digest (never absent for SHA-1 of a string).
  return VLBGeneralCipher::hashString(path, kSha1Scheme, kSha1Length, false).value_or(std::string());
}

void PackageAggregationCache::updateCachedPackage(std::string_view path, double date, uint64_t size,
                                                  uint32_t count) {
  Value entry = Value::dictionary({{"d", Value::date(date)},
                                   {"s", Value::uinteger(size, NumType::ULongLong)},
                                   {"c", Value::uinteger(count, NumType::UInt)}});
  // Hashed before locking, so the shared monitor is not held during the digest.
  std::string key = keyForPath(path);
  MutexLock lock(monitor_);
  // An earlier entry for the path is replaced whole; totals are not summed.
  entries_[std::move(key)] = std::move(entry);
}

void PackageAggregationCache::clearCachedPackage(std::string_view path) {
  std::string key = keyForPath(path);
  MutexLock lock(monitor_);
  entries_.erase(key);
}

void PackageAggregationCache::clearPackageAggregationCache() {
  MutexLock lock(monitor_);
  entries_.clear();
}

std::optional<Value> PackageAggregationCache::cachedPackage(std::string_view path) const {
  std::string key = keyForPath(path);
  MutexLock lock(monitor_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The copy is made before the lock is released, as `it` needs the monitor.
  return it->second;
}

Value::Dictionary PackageAggregationCache::entries() const {
  MutexLock lock(monitor_);
  return entries_;
}

}  // namespace ha
