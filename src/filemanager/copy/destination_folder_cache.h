#pragma once
// The destination-folder cache of a copy: the destination manager keeps the catalog record
// of the folder copies last went into (its destinationFolderSlot), so that
// copies into one folder (one after another, or side by side on several threads) collect
// it once. The entry is reused while its date lies at most 5 s back; a running copy dates
// it in the distant future, and its end dates it now. Every step holds the slot's lock.
#include <cstdint>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"

namespace ha::copy {

inline constexpr uint32_t kCollectDestinationFolder = 0x1E000000;  // the catalog record alone

struct DestinationFolder {
  std::optional<FSCatalogInfo> catalog;  // none: the folder could not be collected
  int32_t code = 0;                      // the manager's last error when it could not
  bool reused = false;                   // a cached entry was used
};

// The record of the folder a client named `folder`, from the cache or collected now through
// `at` (the folder as the copy holds it, so that no path is looked up again) and then cached
// with the distant-future date.
DestinationFolder destinationFolderInformation(VLFileManager& destination, const std::string& folder,
                                               const std::string& at);

// At the end of a copy that did not reuse an entry: the entry again, dated now.
void dateDestinationFolderEntry(VLFileManager& destination, const std::string& folder, const FSCatalogInfo& catalog);

// Seconds since 2001 now, as the cache dates its entries.
double cacheNow();

}  // namespace ha::copy
