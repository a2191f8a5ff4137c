/*
 * Keeps one catalog record per destination manager in its slot, so that a copy into the same
 * folder within the reuse time skips the collection. A copy that collected the record must date it
 * at its end, or it stays reusable without limit.
 */
#include "filemanager/copy/destination_folder_cache.h"

#include <chrono>
#include <mutex>

#include "filemanager/ops/collected_info.h"

namespace ha::copy {
namespace {

constexpr double kReuseSeconds = 5.0;
constexpr double kDistantFuture = 63113904000.0;  // 4001-01-01, seconds since 2001

using Entry = std::optional<DestinationFolderEntry>;

}  // namespace

double cacheNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - kSecondsFrom1970To2001;
}

DestinationFolder destinationFolderInformation(VLFileManager& destination, const std::string& folder,
                                               const std::string& at) {
  return destination.destinationFolderSlot().update([&](Entry& cached) -> DestinationFolder {
    if (cached) {
      // With a date of 100, a copy at 104 reuses the entry and one at 106 does not; the
      // distant-future date passes at any time.
      if (cached->folder == folder && cached->date >= cacheNow() - kReuseSeconds) return {cached->catalog, 0, true};
      // Dropped before collecting, so a failed collection leaves the slot empty.
      cached.reset();
    }
    auto collected = ops::collectItemAtPath(destination, destination.store(), at, kCollectDestinationFolder);
    if (!collected.value) {
      const int32_t code = collected.leaves.value();
      return {std::nullopt, code != 0 ? code : kIOErr, false};
    }
    const FSCatalogInfo catalog = collected.value->catalog.value_or(FSCatalogInfo{});
    cached = DestinationFolderEntry{folder, kDistantFuture, catalog};
    return {catalog, 0, false};
  });
}

void dateDestinationFolderEntry(VLFileManager& destination, const std::string& folder, const FSCatalogInfo& catalog) {
  destination.destinationFolderSlot().update(
      [&](Entry& cached) { cached = DestinationFolderEntry{folder, cacheNow(), catalog}; });
}

}  // namespace ha::copy
