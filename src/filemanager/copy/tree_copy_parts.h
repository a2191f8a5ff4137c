#pragma once
// What the tree copy's folder, file and top-level steps share: the record's two managers
// and the application of an item's own information once its contents are in place. Items
// travel as records (ops::CollectedItem); no client dictionary is made or read here.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "filemanager/copy/copy_status.h"
#include "filemanager/copy/tree_copy.h"
#include "filemanager/core/copy_params.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/collection_applier.h"
#include "filemanager/ops/copies_under_way.h"

namespace ha::copy::tree {

// The information word a reference item is collected with.
inline constexpr uint32_t kCollectReferenceAsRoot = 0x1C000000;

inline VLFileManager& sourceOf(CopyParams& p) { return *p.options.sourceManager; }
inline VLFileManager& destinationOf(CopyParams& p) { return *p.options.destinationManager; }

std::string childPath(const std::string& folder, const std::string& name);

// An item of the copy: its path as the client names it (for failures, notes and what is
// reported) and the path the copy reaches it by (`at`), through the folder the copy holds.
struct CopyItem {
  std::string path;
  std::string at;
};

// A folder of the copy, held by descriptor: on the destination a folder the copy made and
// checked to be that folder, on the source one it opened without following a link. Its
// entries are reached through that descriptor, never by a path looked up again, so a user
// who swaps a folder of the tree for a link cannot send the copy elsewhere.
struct CopyFolder {
  std::string path;  // as the client names it
  std::unique_ptr<macfs::HeldFolder> held;

  CopyItem entry(const std::string& name) const { return {childPath(path, name), held->entryPath(name)}; }
  CopyItem self() const { return {path, held->ownPath()}; }
};

// Holds the folder at `path` (the destination folder a client named, or the folder of the
// item it named to copy): looked up once, as the client gave it. Empty, with the code of
// why (on no side), when it cannot be.
CopyOutcome<std::optional<CopyFolder>> holdNamedFolder(VLFileManager& fm, const std::string& path);
// The same for a folder the command held already (`held`, taken), or the code it could not be.
CopyOutcome<std::optional<CopyFolder>> takeHeldFolder(const std::string& path,
                                                      macfs::Result<std::unique_ptr<macfs::HeldFolder>>& held);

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
// Runs a step of the copy; an exception it raises is logged under `where` and gives -2070
// (on no side, naming nothing).
template <class Step>
CopyStatus exceptionsLogged(const char* where, Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    logException(where, &e);
  } catch (...) {
    logException(where, nullptr);
  }
  return CopyStatus::failed(kExceptionCaughtErr);
}

// An item's own information to apply: the destination item's path with the source's ACL,
// attributes, records and the apply flags. The optional parts are borrowed from the source's
// record, which outlives the application.
struct ItemInformation {
  ops::ItemInformationToApply info;
  uint32_t flags = 0;
  // False when the source's listing found no access control list attribute on it:
  // there is then no POSIX ACL to carry or to narrow the mode by, and none is read.
  std::optional<bool> sourceAclAttributes;
};
// The parts files and folders share: "as", "es", the listing of failures, the drop box's
// tolerance, the source's status record (only the low 16 flag bits unless the destination
// runs as root) with the flags bit when flags remain, and owner and group.
ItemInformation itemInformation(std::string target, const ops::CollectedItem& source, const CopyParams& p);
// Applies it on the destination manager; failures listed go to the record's error list
// when the client asked for them. The applier's code, met on the destination. With the ACL,
// the POSIX ACL of `source` goes to `destination` first (the client's text alone cannot give
// it back); an empty `source` (a symbolic link, which has none) or a source known to keep no
// ACL skips that.
CopyStatus applyItemInformation(ItemInformation& item, CopyParams& p, const std::string& source = {},
                                const std::string& destination = {});

// With trackLatestDate: the destination item's content date (and, for `sizes`, its fork
// sizes into totalDataSize); a date later than the latest so far makes `sourceDate` the
// latest.
void trackCopiedItem(CopyParams& p, const std::string& destination, const UTCDateTime& sourceDate, bool sizes);

// Metadata failures the record lists from `from` on under the path the copy reached an
// item by (`at`) are named by the item's path.
void nameFailuresByPath(CopyParams& p, size_t from, const std::string& at, const std::string& path);
size_t metadataFailureCount(const CopyParams& p);

// Lends a note batch to the copies of files: a folder's to its own files (its sub-folders
// have their own), a request's to the file it copies.
struct NoteBatchStep {
  NoteBatchStep(CopyParams& p, ops::CopyNoteBatch& batch) : p_(p), saved_(p.at.noteBatch) { p_.at.noteBatch = &batch; }
  ~NoteBatchStep() { end(); }
  void end() { p_.at.noteBatch = saved_; }
  CopyParams& p_;
  ops::CopyNoteBatch* saved_;
};

}  // namespace ha::copy::tree
