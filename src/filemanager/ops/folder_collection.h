#pragma once
// Collected information of a folder's contents: one CollectedInfo dictionary
// (collected_info.h) for every item directly inside a folder, in the folder's order, except
// that packages held back for their totals (flag 0x100) come last, in the order met.
//
//   main       reads the folder through a catalog iterator, bulkRetrievalCount items at a
//              time, and builds each entry itself ("f", "c", "s", "n", "p" always); a change
//              of the folder while it is read (the iterator's container-changed flag) starts
//              it over with -1304
//   alternate  lists the folder by name and collects each item as one item, without "f"
//
// Resolving the folder: a symbolic link is followed link by link (more than 32 end with 62,
// ELOOP); any other file is resolved as an alias file. Unless the flag word has 0x10000,
// these are refused (none, leaving 0; the alternate collector 20): the volumes root,
// /dev, /.vol, /Network, folders on proc, sysfs, devtmpfs, cgroup and cgroup2, and anything
// that is no folder. A missing folder, or a link chain that ends at a missing target, is
// none leaving -43 (the alternate collector keeps 20 for the chain).
//
// A failed attempt is made again after 0.1 s, 16 attempts in all, except for 40, 89, 3072,
// -128 (and -5000 in the main collector). A threaded collection stops with -128 once the
// client sets its command's "ABORT" (checked before each batch and each package total).
// Entries keep names that are not UTF-8 (the copy engine needs them); replies drop them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/threaded_command_record.h"
#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// collectContentsOfFolderAtPath:auxData:asyncCommandID:mappingDelegate:. An array, or none.
// The entries' facts are read ahead on a second thread while the entries before them are
// built.
Outcome<std::optional<Value>> collectContentsOfFolderAtPath(VLFileManager& fm, macfs::Store& store,
                                                            const std::string& path, uint32_t auxData = 0,
                                                            CommandID command = 0,
                                                            const VLIDMappingDelegateProtocol* delegate = nullptr);
// The same, every fact read by the calling thread: for a caller that walks a tree (the copy
// engine), where a thread per folder and a hand-over per batch cost more than they save.
// With kCollectOmitReference (and no package totals) the entries' references are not read
// and stay null: the caller names the items by path.
Outcome<std::optional<Value>> collectContentsOfFolderOnThisThread(VLFileManager& fm, macfs::Store& store,
                                                                  const std::string& path, uint32_t auxData);
// altCollectContentsOfFolderAtPath:auxData:asyncCommandID:mappingDelegate:.
Outcome<std::optional<Value>> altCollectContentsOfFolderAtPath(VLFileManager& fm, macfs::Store& store,
                                                               const std::string& path, uint32_t auxData = 0,
                                                               CommandID command = 0,
                                                               const VLIDMappingDelegateProtocol* delegate = nullptr);

// asyncCollectContentsOfFolderAtPath:mappingDelegate:auxData:. The main collector as a
// threaded command ("RESULT" the array, "ECODE" the code), waited for half the short
// completion delay: what waitForCommandCompletion answers. The delegate is kept by the
// command until it ends.
CommandID asyncCollectContentsOfFolderAtPath(VLFileManager& fm, const std::string& path,
                                             std::shared_ptr<const VLIDMappingDelegateProtocol> delegate,
                                             uint32_t auxData);

}  // namespace ha::ops
