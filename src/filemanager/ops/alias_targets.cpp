/*
 * Turns saved descriptions of an item, whether this agent's record, a bookmark or a classic alias
 * record, into a path that exists now. Each lookup builds candidate paths in a fixed order, and
 * the first one existingItem confirms wins. An alias file is read data fork first, and its
 * resource fork is tried only when the data fork yields no bookmark. Failures travel as a code
 * beside an empty target, and no state is kept between calls.
 */
#include "filemanager/ops/alias_targets.h"

#include "base/errors.h"
#include "filemanager/macfs/bookmark_data.h"
#include "filemanager/macfs/classic_alias.h"
#include "filemanager/macfs/resource_map.h"
#include "filemanager/ops/catalog_attributes.h"

namespace ha::ops {
namespace {

// An alias file is small; a larger file is read no further (it is no alias file), so that
// resolving a plain file never reads a whole movie into memory.
constexpr uint64_t kMaxAliasFileSize = 1 << 20;

// Works on the text alone: "/a/b" gives "/a", while "/a" and "/" both give "/", so climbing too
// many levels stops at the root. A final "/" would count as a level of its own.
std::string aliasFolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string aliasJoined(const std::string& folder, const std::string& rest) {
  if (rest.empty()) return folder;
  return folder == "/" ? "/" + rest : folder + "/" + rest;
}

// The path the levels of a classic record give from the alias file: up `levelsFrom`
// folders, then down the last `levelsTo` components of the target's path.
std::optional<std::string> relativeCandidate(const std::string& aliasPath, const macfs::ClassicAlias& a,
                                             const std::string& targetPath) {
  // The first level up only strips the alias file's own name. With the alias at /u/x/a, levelsFrom
  // 2 and levelsTo 2, and the target at /v/y/t, the base becomes /u, the kept tail is y/t and the
  // candidate is /u/y/t.
  if (a.levelsFrom < 1 || a.levelsTo < 0) return std::nullopt;
  std::string base = aliasPath;
  for (int i = 0; i < a.levelsFrom; ++i) base = aliasFolderOf(base);
  auto components = macfs::pathComponents(targetPath);
  // Must come before the loop, whose unsigned subtraction would wrap round if the record asked for
  // more components than the path has.
  if (size_t(a.levelsTo) > components.size()) return std::nullopt;
  std::string rest;
  for (size_t i = components.size() - size_t(a.levelsTo); i < components.size(); ++i)
    rest += (rest.empty() ? "" : "/") + components[i];
  return aliasJoined(base, rest);
}

TargetLookup foundTarget(std::optional<FoundTarget> t) { return {0, std::move(t)}; }

// The Finder flags are the big-endian word at bytes 8 and 9. An item without Finder info counts as
// unmarked.
bool hasAliasFlag(const std::optional<macfs::FinderInfo>& info) {
  return info && (uint16_t((*info)[8] << 8 | (*info)[9]) & kFinderIsAlias) != 0;
}

}  // namespace

bool hasCloudDocsMark(macfs::Store& store, const std::string& path) {
  auto mark = store.attribute(macfs::Item::atPath(path), kCloudDocsSecurityName, macfs::LinkMode::Link);
  return mark && !mark->empty();
}

// Every failure of the status call gives nullopt, so callers cannot tell a missing item from one
// that could not be examined.
std::optional<FoundTarget> existingItem(macfs::Store& store, const std::string& path) {
  auto status = store.itemStatus(path);
  if (!status) return std::nullopt;
  return FoundTarget{path, status->kind == macfs::ItemKind::Directory};
}

// The reference comes first so that a moved target wins over a new item now standing at its old
// path. If the target was replaced but its origin folder only renamed from /a to /b, the second
// step still finds /b/t. A reference that yields a path is checked for existence too, and falls
// through when that fails.
TargetLookup findAgentAliasTarget(macfs::Store& store, const macfs::AgentAlias& alias, int missing) {
  if (auto moved = store.pathForReference(alias.target))
    if (auto t = existingItem(store, *moved)) return foundTarget(t);
  if (alias.origin)
    if (auto folder = store.pathForReference(*alias.origin))
      if (auto t = existingItem(store, aliasJoined(*folder, alias.relativePath))) return foundTarget(t);
  if (auto t = existingItem(store, alias.absolutePath)) return foundTarget(t);
  return {missing, std::nullopt};
}

TargetLookup findAliasFileTarget(macfs::Store& store, const std::string& aliasPath) {
  const auto file = macfs::Item::atPath(aliasPath);
  auto meta = store.metadata(file, macfs::LinkMode::Target);
  // Only ENOENT is translated to a Cocoa code; other errors pass through unchanged in the same
  // field.
  if (!meta) return {meta.error() == kDarwinENOENT ? kCocoaFileReadNoSuchFileError : meta.error(), std::nullopt};
  if (meta->status.kind != macfs::ItemKind::File) return {kCocoaFileReadCorruptFileError, std::nullopt};

  // An empty or oversized data fork skips only the bookmark attempt, since a classic record lives
  // in the resource fork.
  if (meta->status.size > 0 && meta->status.size <= kMaxAliasFileSize) {
    auto contents = store.fileContents(aliasPath);
    if (!contents) return {contents.error(), std::nullopt};
    if (auto bookmark = macfs::parseBookmark(*contents)) {
      // Data that parses as a bookmark settles the answer: if its target is gone, the resource
      // fork is not consulted.
      if (auto t = existingItem(store, bookmark->path())) return foundTarget(t);
      return {kCocoaFileNoSuchFileError, std::nullopt};
    }
  }
  // A classic record is looked for only in a file marked as an alias file, so that a plain
  // file's large resource fork is never read whole for nothing.
  if (!hasAliasFlag(meta->finderInfo)) return {kCocoaFileReadCorruptFileError, std::nullopt};
  auto fork = store.resourceForkValue(file, macfs::LinkMode::Target);
  if (!fork || !*fork) return {kCocoaFileReadCorruptFileError, std::nullopt};
  auto lookup = macfs::findResource(**fork, FourCC("alis"), 0);
  const Bytes* record = std::get_if<Bytes>(&lookup);
  auto alias = record ? macfs::parseClassicAlias(*record) : std::nullopt;
  if (!alias) return {kCocoaFileReadCorruptFileError, std::nullopt};
  return findClassicAliasTarget(store, aliasPath, *alias);
}

TargetLookup findClassicAliasTarget(macfs::Store& store, const std::string& aliasPath, const macfs::ClassicAlias& alias) {
  // The relative path borrows its last components from the absolute one, so a record without an
  // absolute path has nothing to try.
  if (auto absolute = alias.absolutePath()) {
    if (auto t = existingItem(store, *absolute)) return foundTarget(t);
    if (auto relative = relativeCandidate(aliasPath, alias, *absolute))
      if (auto t = existingItem(store, *relative)) return foundTarget(t);
  }
  return {kCocoaFileNoSuchFileError, std::nullopt};
}

// Looks at the item itself, so a symbolic link to an alias file answers false, although
// findAliasFileTarget would follow it.
bool isAliasFile(macfs::Store& store, const std::string& path) {
  auto meta = store.metadata(macfs::Item::atPath(path), macfs::LinkMode::Link);
  return meta && meta->status.kind == macfs::ItemKind::File && hasAliasFlag(meta->finderInfo);
}

}  // namespace ha::ops
