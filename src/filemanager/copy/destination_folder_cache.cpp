#include "filemanager/copy/destination_folder_cache.h"

#include <chrono>
#include <mutex>

#include "filemanager/ops/collected_info.h"

namespace ha::copy {
namespace {

constexpr std::string_view kCacheKey = "VLCF_cd";
constexpr double kReuseSeconds = 5.0;
constexpr double kDistantFuture = 63113904000.0;  // 4001-01-01, seconds since 2001

Value cacheEntry(const std::string& folder, double date, const Value& info) {
  return Value::dictionary({{"VLCF_cd_p", Value(folder)}, {"VLCF_cd_t", Value::date(date)}, {"VLCF_cd_i", info}});
}

}  // namespace

double cacheNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - kSecondsFrom1970To2001;
}

DestinationFolder destinationFolderInformation(VLFileManager& destination, const std::string& folder) {
  std::lock_guard lock(destination.atomicPropertyAccessMutex());
  const Value cached = destination.propertyForKey(kCacheKey);
  if (cached.isDictionary()) {
    const Value* path = cached.find("VLCF_cd_p");
    const Value* date = cached.find("VLCF_cd_t");
    const Value* info = cached.find("VLCF_cd_i");
    if (path && path->isString() && path->stringValue() == folder && date && date->isDate() &&
        date->dateValue() >= cacheNow() - kReuseSeconds && info && info->isDictionary())
      return {*info, 0, true};
    destination.removePropertyForKey(kCacheKey);
  }
  auto collected = ops::collectFileInfoAtPath(destination, destination.store(), folder, kCollectDestinationFolder);
  if (!collected.value) {
    const int32_t code = collected.leaves.value();
    return {std::nullopt, code != 0 ? code : kIOErr, false};
  }
  destination.setProperty(cacheEntry(folder, kDistantFuture, *collected.value), kCacheKey);
  return {std::move(collected.value), 0, false};
}

void dateDestinationFolderEntry(VLFileManager& destination, const std::string& folder, const Value& info) {
  std::lock_guard lock(destination.atomicPropertyAccessMutex());
  destination.setProperty(cacheEntry(folder, cacheNow(), info), kCacheKey);
}

}  // namespace ha::copy
