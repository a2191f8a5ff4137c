#pragma once
// Alias files: files whose data fork holds bookmark data (or, made by older systems, whose
// resource fork holds a classic alias record 'alis' 0) and whose Finder flags carry the
// alias bit. Resolution never mounts a volume and never shows anything.
//
// For the copy engine and the collections (a clean interface over these):
//   passivelyResolveAliasFileAtNSPath   where an alias file points now, or its own path
//   fixAliasAtPath                      checks the classic record of an alias file
//   updateAliasFileAtNSPath             points an alias file at a new target
//   isAliasFile (alias_targets.h)       whether an item is an alias file
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/alias_objects.h"
#include "filemanager/ops/outcome.h"
#include "filemanager/ops/references.h"

namespace ha::ops {

struct AliasFileResolution {
  std::optional<std::string> path;
  bool isDirectory = false;
};
AuditArg auditResult(const AliasFileResolution& r);

// resolveAliasFileAtNSPath:isDirectory:. The agent resolves no alias file actively: the
// path comes back unchanged, the flag NO, leaving 0.
Outcome<AliasFileResolution> resolveAliasFileAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                      const std::optional<std::string>& path);

// passivelyResolveAliasFileAtNSPath:isDirectory:. Nil leaving 13 for an alias file with a
// cloud-documents mark, nil leaving -50 for a nil path. When the alias file cannot be read
// or its target is not there, the alias file's own path, leaving the classic form of the
// Cocoa code (-43 for a missing file or target, -19 for a file that is no alias file).
// Otherwise the target's path, standardised, with a final "/" for a folder, and the flag.
Outcome<AliasFileResolution> passivelyResolveAliasFileAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                               const std::optional<std::string>& path);

// resolveAliasFileInDictionary:. "aPath" in; "rPath" and "dirFlag" added when a path came
// back.
Outcome<ResolutionDictionary> resolveAliasFileInDictionary(VLFileManager& fm, macfs::Store& store,
                                                           const Value& dictionary);

// passivelyResolveAliasFile:to:isDirectory:. -50 for the null reference. An item that is no
// alias file (nor a symbolic link) answers 0 with no reference (the caller's stays as it
// was) and whether it is a folder; otherwise the chain of aliases and links is followed to
// its end (at most 10 steps) and the end's reference comes back.
struct ReferenceResolution {
  int16_t code = 0;
  std::optional<macfs::ItemRef> ref;
  bool isDirectory = false;
};
AuditArg auditResult(const ReferenceResolution& r);
Outcome<ReferenceResolution> passivelyResolveAliasFile(VLFileManager& fm, macfs::Store& store,
                                                       const macfs::ItemRef& aliasFile);

// fixAliasFile:. Under the process-wide alias lock: reads the classic alias record 'alis' 0
// of the file's resource fork and resolves it from the alias file. 0 when there is no
// fork or no such record; -199 for a fork that is no resource map; -43 for a target that
// cannot be found; -50 for the null reference or a damaged record. A record made on a Mac
// is never rewritten.
Outcome<int16_t> fixAliasFile(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& aliasFile);
// fixAliasAtPath: fixAliasFile: of the path's reference, or the conversion's code.
Outcome<int16_t> fixAliasAtPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path);
// The lock shared by every manager of the process while an alias file's fork is read.
std::mutex& globalAliasResolutionLock();

// updateAliasFileAtNSPath:toNSPath:. Writes a bookmark naming the target into the alias
// file (replacing what it held; an existing file keeps its owner, group and permissions),
// with the Finder type "alis" ("fdrp" for a folder), creator "MACS" and the alias flag. A
// target ending in "/" is a folder. NO leaving 13 for an alias file with a cloud-documents
// mark (nothing is written), -50 for a nil path; a failed write leaves the classic form of
// its errno. The target need not exist: the bookmark is made from its path, so nothing is
// created for it.
Outcome<bool> updateAliasFileAtNSPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& aliasPath,
                                      const std::optional<std::string>& targetPath);

}  // namespace ha::ops
