#pragma once
// What the tree copy's folder, file and top-level steps share: the record's two managers
// and the application of an item's own information once its contents are in place. Items
// travel as records (ops::CollectedItem); no client dictionary is made or read here.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "filemanager/copy/tree_copy.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/collection_applier.h"

namespace ha::copy::tree {

// Information words of the copy: what a new destination folder is collected with (its path
// bytes alone) and what a reference item is collected with.
inline constexpr uint32_t kCollectNewItem = 0x1F000008;
inline constexpr uint32_t kCollectReferenceAsRoot = 0x1C000000;
inline constexpr uint32_t kCollectFirstFolderExtra = 0x8000;

inline VLFileManager& sourceOf(CopyParams& p) { return *p.sourceManager; }
inline VLFileManager& destinationOf(CopyParams& p) { return *p.destinationManager; }

std::string childPath(const std::string& folder, const std::string& name);

// The records of a collected item (zeros when it has none).
FSCatalogInfo catalogOf(const ops::CollectedItem& item);
StructStat statusOf(const ops::CollectedItem& item);

bool isAliasRecord(const FSCatalogInfo& record);

// A drop box: a folder whose contents the copying user may change but not see (its
// privileges AND 7 are 3; on Linux, where the record's privileges stay 0, its access bits
// for that user say write without read).
bool isDropBoxFolder(const FSCatalogInfo& folder);

// An exception a step of the copy raised, logged with the stack under `where`.
void logException(const char* where, const std::exception* e);
// Runs a step of the copy; an exception it raises is logged under `where` and gives -2070.
template <class Step>
int32_t exceptionsLogged(const char* where, Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    logException(where, &e);
  } catch (...) {
    logException(where, nullptr);
  }
  return kExceptionCaughtErr;
}

void setErrorPath(CopyParams& p, const std::string& path);
void failOnSource(CopyParams& p, const std::string& path);
void failOnDestination(CopyParams& p, const std::string& path);

// An item's own information to apply: the destination item's path with the source's ACL,
// attributes, records and the apply flags. The optional parts are borrowed from the source's
// record, which outlives the application.
struct ItemInformation {
  ops::ItemInformationToApply info;
  uint32_t flags = 0;
  // False when the source's folder listing found no access control list attribute on it:
  // there is then no POSIX ACL to carry or to narrow the mode by, and none is read.
  std::optional<bool> sourceAclAttributes;
};
// The parts files and folders share: "as", "es", the listing of failures, the drop box's
// tolerance, the source's status record (only the low 16 flag bits unless the destination
// runs as root) with the flags bit when flags remain, and owner and group.
ItemInformation itemInformation(std::string target, const ops::CollectedItem& source, const CopyParams& p);
// Applies it on the destination manager; failures listed go to the record's error list
// when the client asked for them. The applier's code. With the ACL, the POSIX ACL of
// `source` goes to `destination` first (the client's text alone cannot give it back); an
// empty `source` (a symbolic link, which has none) or a source known to keep no ACL skips that.
[[nodiscard]] int16_t applyItemInformation(ItemInformation& item, CopyParams& p, const std::string& source = {},
                                           const std::string& destination = {});

// With trackLatestDate: the destination item's content date (and, for `sizes`, its fork
// sizes into totalDataSize); a date later than the latest so far makes `sourceDate` the
// latest.
void trackCopiedItem(CopyParams& p, const std::string& destination, const UTCDateTime& sourceDate, bool sizes);

}  // namespace ha::copy::tree
