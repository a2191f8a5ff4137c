#pragma once
// Files and folders made in a folder the client names by reference, optionally with a
// catalog information record that sets dates, permissions and Finder info at once.
//
// A creation makes the item exclusively (an existing name answers -48 and is left alone),
// then writes the record's settable bits (0x1FE3). When the record cannot be written, the
// item just made is removed again, and the call recovers as the client's platform does:
//   - a record with the attribute-modification date (which Linux cannot set): made again
//     without that bit;
//   - a parameter error (-50): made again bare, then the record applied with the catalog
//     write's fall-backs (a file: the permissions alone when that fails), whose failure is
//     ignored.
// A recovery only ever removes the item this call made, never one that was there before.
#include <cstdint>

#include "base/classic_types.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/native_records.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/ops/references.h"

namespace ha::ops {

// The bits of a catalog record a creation can set.
inline constexpr uint32_t kCreationSettableBits = 0x1FE3;

// createFileNamed:inFolder:attributes:flags:newFileRef:. A new file (0644). The code and,
// on success, the new file's reference. A null parent: -50.
Outcome<ReferenceResult> createFileNamedInFolder(VLFileManager& fm, macfs::Store& store, const HFSUniStr255& name,
                                                 const macfs::ItemRef& parent, const FSCatalogInfo* record,
                                                 uint32_t bitmap);
// createFolderNamed:inFolder:attributes:flags:newFolderRef:. A new folder (0755).
Outcome<ReferenceResult> createFolderNamedInFolder(VLFileManager& fm, macfs::Store& store, const HFSUniStr255& name,
                                                   const macfs::ItemRef& parent, const FSCatalogInfo* record,
                                                   uint32_t bitmap);

}  // namespace ha::ops
