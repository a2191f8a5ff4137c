#pragma once
// Alias objects and bookmark objects: data a client keeps and hands back later to find an
// item again. This agent makes its own self-contained records (macfs/agent_alias.h), which
// resolve in a later run of the agent too; it also reads a classic alias record or
// bookmark data made on a Mac, far enough for the target's path. Resolution never shows
// anything and never mounts a volume; the passive argument changes nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

// aliasObjectFromNSPath:. The root folder gets an alias without origin; any other item an
// alias relative to the folder that holds it. Nil with the conversion's code (-50 for a
// nil, empty or relative path, -43 for a missing item).
Outcome<std::optional<Bytes>> aliasObjectFromNSPath(VLFileManager& fm, macfs::Store& store,
                                                    const std::optional<std::string>& path);
// getNSPathFromAliasObject:passively:. Nil data: nil leaving 0. The target's path (a folder
// without a final "/"); nil with -43 when it is gone, -50 for data that is no alias, -2110
// for a path longer than the client's buffer.
Outcome<std::optional<std::string>> getNSPathFromAliasObject(VLFileManager& fm, macfs::Store& store,
                                                             const std::optional<Bytes>& alias, bool passively);

// bookmarkObjectFromNSPath:. A relative path is taken from the current folder. Nil with 2
// when there is no path, with the Cocoa code 260 for a missing item.
Outcome<std::optional<Bytes>> bookmarkObjectFromNSPath(VLFileManager& fm, macfs::Store& store,
                                                       const std::optional<std::string>& path);
// getNSPathFromBookmarkObject:passively:. Nil data: nil leaving 0. Failures leave Cocoa
// codes as they are: 4 for a target that is gone, 259 for data that is no bookmark.
Outcome<std::optional<std::string>> getNSPathFromBookmarkObject(VLFileManager& fm, macfs::Store& store,
                                                                const std::optional<Bytes>& bookmark, bool passively);

// resolveAliasObjectInDictionary:, resolveBookmarkObjectInDictionary:. Read "aObj" (or
// "bObj") and "pasvFlag" from the dictionary and give it back with "rPath" added when a
// path came back; the code is the resolution's.
struct ResolutionDictionary {
  Value dictionary;
};
AuditArg auditResult(const ResolutionDictionary& d);
Outcome<ResolutionDictionary> resolveAliasObjectInDictionary(VLFileManager& fm, macfs::Store& store,
                                                             const Value& dictionary);
Outcome<ResolutionDictionary> resolveBookmarkObjectInDictionary(VLFileManager& fm, macfs::Store& store,
                                                                const Value& dictionary);

}  // namespace ha::ops
