#pragma once
// Folder iterators and the bulk read of catalog information: the records, references and
// names of a folder's items, at most bulkRetrievalCount (16) per call, in the volume's
// order. The call that returns the last items says -1417 (no more items) with them; each
// call tells whether the folder's list changed since the iterator was opened (its
// modification or change time moved). Names that are not UTF-8 are left out, with one log
// line per iterator, as client-facing listings leave them out. Iterators belong to the
// session's manager (core/folder_iterators.h) and are closed with it.
#include <cstdint>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct IteratorResult {
  int16_t code = 0;
  uint64_t iterator = 0;  // the session's token; 0 on failure
};
AuditArg auditResult(const IteratorResult& r);

// openIteratorForFolder:result:. The null reference leaves -50; an item that is not a
// folder -1407 (errFSNotAFolder).
Outcome<IteratorResult> openIteratorForFolder(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& folder);
// The same for a folder the caller holds, named by its held folder's own path
// (macfs::isHeldFolderOwnPath; anything else leaves -50): read through that descriptor for
// the iterator's life, never turned into a reference and back into a path.
Outcome<IteratorResult> openIteratorForHeldFolder(VLFileManager& fm, macfs::Store& store, const std::string& held);
// closeIterator:. -50 for a token this session has not open.
Outcome<int16_t> closeIterator(VLFileManager& fm, macfs::Store& store, uint64_t iterator);

// Which arrays a bulk read fills.
struct BulkWants {
  bool records = true;
  bool refs = false;
  bool names = false;
  // With refs: false gives references only for folders and symbolic links, null references
  // for the other items (a reference costs several calls; a walk needs only those).
  bool refsOfOtherItems = true;
  // Every name as the volume holds it, also one that is not UTF-8 (which the catalog names
  // leave out), into posixNames: what a collection that copies needs.
  bool posixNames = false;
  // Each item's metadata, the one its record was made from, into metadata.
  bool metadata = false;
  // Read the next batches' names and start reading their facts before returning, on a thread
  // of the iterator's, for a caller that comes back for them soon (a whole-folder read), when
  // the store allows it.
  bool readAhead = false;
  // At most this many items a call; 0: bulkRetrievalCount. A caller that reads a whole folder
  // for itself asks for more, since each call reads the folder's own status twice.
  uint32_t most = 0;
};

struct BulkCatalogResult {
  int16_t code = 0;  // the caller's code: -128 once the session aborts aggregation
  uint32_t count = 0;
  bool containerChanged = false;
  std::vector<FSCatalogInfo> records;  // `most` zeroed records, the first `count` filled
  std::vector<macfs::ItemRef> refs;    // `count` references, when asked for
  std::vector<HFSUniStr255> names;     // `count` catalog names (":" shown as "/"), when asked for
  std::vector<std::string> posixNames; // `count` names as the volume holds them, when asked for
  std::vector<macfs::ItemMetadata> metadata;  // `count` snapshots, when asked for
  // With the snapshots: whether each item has attributes clients see (EntryFacts), where known.
  std::vector<std::optional<bool>> clientAttributes;
};
AuditArg auditResult(const BulkCatalogResult& r);

// getBulkCatalogInfo:usingInterator:...:mappingDelegate:. The last error it leaves is the
// read's own result (0 or -1417, or the failure), even when the caller is told -128.
Outcome<BulkCatalogResult> getBulkCatalogInfo(VLFileManager& fm, macfs::Store& store, uint32_t bitmap,
                                              uint64_t iterator, const VLIDMappingDelegateProtocol* delegate,
                                              BulkWants wants = {});

}  // namespace ha::ops
