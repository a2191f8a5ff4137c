#pragma once
// Creating a file or folder and collecting its information in one call. The collection
// passes no mapping delegate (the manager's own is set by nothing), so its records are
// native with this machine's owner IDs for every client.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/classic_types.h"
#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

struct CollectedCreation {
  int16_t code = 0;
  std::optional<Value> info;  // the new item's collected information
};
AuditArg auditResult(const CollectedCreation& c);

// createFileNamed:inFolder:attributes:flags:collectedInfo:auxData: and the folder
// counterpart: the creation by reference, then the collection of the new item's path. The
// code is the creation's; a path or collection that fails leaves the information out.
Outcome<CollectedCreation> createFileNamedInFolderCollecting(VLFileManager& fm, macfs::Store& store,
                                                             const HFSUniStr255& name, const macfs::ItemRef& parent,
                                                             const FSCatalogInfo* record, uint32_t bitmap,
                                                             uint32_t auxData);
Outcome<CollectedCreation> createFolderNamedInFolderCollecting(VLFileManager& fm, macfs::Store& store,
                                                               const HFSUniStr255& name, const macfs::ItemRef& parent,
                                                               const FSCatalogInfo* record, uint32_t bitmap,
                                                               uint32_t auxData);

// createFileNamed:inFolderAtPath:attributes:flags:collectedInfo:auxData: and the folder
// counterpart: a file already at the name is emptied (never one a planted link points
// to); a collection that fails makes its code (classic form) the result.
Outcome<CollectedCreation> createFileNamedInFolderAtPathCollecting(VLFileManager& fm, macfs::Store& store,
                                                                   const std::string& name, const std::string& folder,
                                                                   const FSCatalogInfo* record, uint32_t bitmap,
                                                                   uint32_t auxData);
// The folder form makes its folder in `held`, the folder `folder` names as
// holdFolderForCreation held it when the command was taken, and writes the record through
// the new folder's own descriptor: a folder the path leads to after a swap never gets it.
// A folder that could not be held answers that failure's code, as the creation would. The
// collection reads the new folder by its path, as the file form's does.
using HeldCreationFolder = macfs::Result<std::unique_ptr<macfs::HeldFolder>>;
Outcome<CollectedCreation> createFolderNamedInFolderAtPathCollecting(VLFileManager& fm, macfs::Store& store,
                                                                     const std::string& name, const std::string& folder,
                                                                     const HeldCreationFolder& held,
                                                                     const FSCatalogInfo* record, uint32_t bitmap,
                                                                     uint32_t auxData);
// The folder a creation at a path makes its item in (`folder`; "" is "/"), held as
// macfs::HeldFolders::holdClientFolder holds a client's folder: that look-up is the check that
// the path stays clear of the agent's own entry of /proc, and -50 (kParamErr) says it does
// not, for the command to refuse as the dispatcher refuses such a path.
HeldCreationFolder holdFolderForCreation(macfs::Store& store, const std::string& folder);

// The folder creation at a path for a caller in this process: the new folder's collection as
// a record (collectItemAtPath), the code and its failures as above.
struct CreatedItem {
  int16_t code = 0;
  std::optional<CollectedItem> item;
};

}  // namespace ha::ops
