#pragma once
// What alias files and alias records name, found on this machine: the reading shared by the
// alias-object, bookmark and alias-file operations (alias_objects.h, alias_files.h), and by
// the copy engine through them. Nothing here mounts a volume or shows anything: a target
// that is not reachable now is reported missing.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"
#include "filemanager/macfs/agent_alias.h"
#include "filemanager/macfs/classic_alias.h"
#include "filemanager/macfs/store.h"

namespace ha::ops {

// Cocoa codes of the bookmark calls, named as the platform names them.
inline constexpr int kCocoaFileReadUnknownError = 256;
inline constexpr int kCocoaFileReadCorruptFileError = 259;  // bytes that are no bookmark
inline constexpr int kCocoaFileReadNoSuchFileError = 260;
// The classic code of a resource fork whose map cannot be read.
inline constexpr int kMapReadErr = -199;
// The attribute that marks an alias file of the cloud-documents service.
inline constexpr const char* kCloudDocsSecurityName = "com.apple.clouddocs.security";

// Whether the item at `path` carries a non-empty cloud-documents mark.
bool hasCloudDocsMark(macfs::Store& store, const std::string& path);

// A target found: its path as reached, and whether it is a folder (a link to a folder is
// not).
struct FoundTarget {
  std::string path;
  bool isFolder = false;
};
// A lookup's answer: the target, or the code of its failure (in the caller's terms).
struct TargetLookup {
  int code = 0;
  std::optional<FoundTarget> target;
};

// The item an object of this agent names (macfs/agent_alias.h): the target's reference
// wherever the item went, else the path from the origin folder's reference, else the
// absolute path. `missing` is the code when none of them reaches an item.
TargetLookup findAgentAliasTarget(macfs::Store& store, const macfs::AgentAlias& alias, int missing);

// The target an alias file names: the bookmark of its data fork, or else, in a file whose
// Finder flags mark it as an alias file, the classic alias record 'alis' 0 of its resource
// fork (its absolute path, else the path relative to the alias file that the record's
// levels give). Cocoa codes, as the platform's bookmark
// reader answers: 260 no such alias file, 259 neither a bookmark nor an alias record, 4 a
// target that does not exist; another Darwin errno when the file cannot be read.
TargetLookup findAliasFileTarget(macfs::Store& store, const std::string& aliasPath);
// The target of a classic record held by the alias file at `aliasPath` (the origin of its
// relative path); 4 when neither path reaches an item.
TargetLookup findClassicAliasTarget(macfs::Store& store, const std::string& aliasPath, const macfs::ClassicAlias& alias);

// Whether the item at `path` is an alias file: a regular file whose Finder flags carry the
// alias bit.
bool isAliasFile(macfs::Store& store, const std::string& path);

// The existence of the item at `path` (itself, a final link not followed).
std::optional<FoundTarget> existingItem(macfs::Store& store, const std::string& path);

}  // namespace ha::ops
