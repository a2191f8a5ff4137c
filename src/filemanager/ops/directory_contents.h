#pragma once
// Listing folders: one level, every descendant, and the browser's view that hides what a
// Finder window would hide.
//
// Names reach the client as strings, which hold only valid UTF-8. A client-facing listing
// therefore leaves out a name that is not (with one log line per listing that met any);
// the walks that copy or compare take every name the volume holds, so nothing is skipped
// or lost there.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

enum class FolderNames : uint8_t {
  ClientFacing,  // names that are valid UTF-8
  All,           // every name the volume holds
};

// The entry names of the folder at `path` (through a final link), in the volume's order,
// names beginning with "." included.
macfs::Result<std::vector<std::string>> folderNames(macfs::Store& store, const std::string& path, FolderNames which);

// The path, relative to `folder`, of every item beneath it, each folder before what it
// holds. A symbolic link is listed, never followed.
macfs::Result<std::vector<std::string>> descendantPaths(macfs::Store& store, const std::string& folder,
                                                        FolderNames which);

using Names = std::optional<std::vector<std::string>>;  // its audit text is in edge.h

// directoryContentsAtPath: the client-facing names; nothing, leaving the Darwin errno,
// when the folder cannot be listed. Leaves 0.
Outcome<Names> directoryContentsAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);
// subpathsAtPath: descendantPaths, client-facing.
Outcome<Names> subpathsAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path);

// One entry of the browser's listing. Each field is present only when every field above
// it is: the record stops at the first one that is missing.
struct ListingEntry {
  std::string name;
  std::optional<std::string> displayName;
  std::optional<std::string> fileType;  // NSFileType: the item itself, a link as a link
  std::optional<uint32_t> creatorCode;  // of a file whose Finder info names one
  std::optional<uint32_t> typeCode;
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};
using Listing = std::optional<std::vector<ListingEntry>>;
AuditArg auditResult(const Listing& listing);

// The NSFileType name of an item's kind ("NSFileTypeRegular", "NSFileTypeDirectory", ...).
std::string fileTypeName(const macfs::ItemStatus& status);

// extendedDirectoryContentsAtPath:showInvisibles:. Without showInvisibles, names that
// begin with "." and items whose Finder information says invisible (or cannot be read) are
// left out. Whatever showInvisibles says, the listing of "/" (spelled exactly so) leaves
// out "Network" and "automount", and the listing of the folder that holds the volumes
// root leaves out the volumes root. Nothing, leaving the Darwin errno, when the folder
// cannot be listed; else leaves 0.
Outcome<Listing> extendedDirectoryContentsAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                 bool showInvisibles);

}  // namespace ha::ops
