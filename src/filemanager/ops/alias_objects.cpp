/*
 * Turns paths into alias and bookmark objects, which are plain bytes a client can keep, and turns
 * such bytes back into paths. Making an object goes from path to reference to a record of the
 * item, which is then encoded. Resolving decodes the agent's own record first and falls back to
 * the classic alias or bookmark format of other makers. The two kinds share these helpers but
 * report differently: alias objects leave Carbon codes, bookmark objects mostly Cocoa ones.
 * Nothing is kept between calls.
 */
#include "filemanager/ops/alias_objects.h"

#include "base/errors.h"
#include "filemanager/macfs/bookmark_data.h"
#include "filemanager/macfs/classic_alias.h"
#include "filemanager/ops/alias_targets.h"
#include "filemanager/ops/current_folder.h"
#include "filemanager/ops/references.h"

namespace ha::ops {
namespace {

// The code may be 0: an absent object is answered with no value and no error, so callers must test
// the value and not just the code.
template <class T>
Outcome<std::optional<T>> noObject(int code) {
  return {std::nullopt, LastError::code(code)};
}

// Joins all parts but the last: {"a", "b", "c"} gives "/a/b", and one part or none gives "/". The
// bound is written i + 1 < size because size - 1 would wrap round on an empty list.
std::string parentPath(const std::vector<std::string>& components) {
  std::string p;
  for (size_t i = 0; i + 1 < components.size(); ++i) p += "/" + components[i];
  return p.empty() ? "/" : p;
}

// The record of the item at `path` (absolute), which a conversion found as `ref`.
macfs::AgentAlias recordOf(macfs::Store& store, macfs::AgentAliasKind kind, const std::string& path,
                           const macfs::ItemRef& ref) {
  // The path is read back from the reference, so the record holds the store's own path for the
  // item; the caller's text serves only when that fails. The folder flag and the mount point keep
  // their defaults when their lookups find nothing.
  macfs::AgentAlias a;
  a.kind = kind;
  a.target = ref;
  auto now = store.pathForReference(ref);
  a.absolutePath = now ? *now : path;
  if (auto item = existingItem(store, a.absolutePath)) a.isFolder = item->isFolder;
  if (auto volume = store.volumeContaining(a.absolutePath)) a.volumeMountPoint = volume->mountPoint;
  return a;
}

// The path an object of another maker names, when the bytes are one: a classic alias
// record for alias objects, bookmark data for bookmark objects.
std::optional<std::string> foreignTargetPath(macfs::AgentAliasKind kind, const Bytes& data) {
  // The formats are not tried in turn: bookmark data handed in as an alias object is not
  // recognised, and the reverse holds too.
  if (kind == macfs::AgentAliasKind::Alias) {
    auto alias = macfs::parseClassicAlias(data);
    return alias ? alias->absolutePath() : std::nullopt;
  }
  auto bookmark = macfs::parseBookmark(data);
  return bookmark ? std::optional(bookmark->path()) : std::nullopt;
}

// The path an object names now; `codes` are the missing and unreadable codes of its kind.
Outcome<std::optional<std::string>> pathOfObject(macfs::Store& store, macfs::AgentAliasKind kind, const Bytes& data,
                                                 int missing, int unreadable) {
  // Starts as unreadable and changes only when a branch below applies. Two cases keep that code:
  // bytes that parse as nothing known, and a record of the agent's own that is of the other kind,
  // for example a bookmark object passed to the alias call.
  TargetLookup lookup{unreadable, std::nullopt};
  auto own = macfs::decodeAgentAlias(data);
  if (own && own->kind == kind) {
    lookup = findAgentAliasTarget(store, *own, missing);
  } else if (!own) {
    if (auto path = foreignTargetPath(kind, data)) {
      auto item = existingItem(store, *path);
      // A foreign object yields only a path, so the item must exist there now; otherwise the
      // object was readable but its target is missing, which has its own code.
      lookup = item ? TargetLookup{0, item} : TargetLookup{missing, std::nullopt};
    }
  }
  if (!lookup.target) return noObject<std::string>(lookup.code);
  return {lookup.target->path, LastError::code(0)};
}

Outcome<ResolutionDictionary> resolveInDictionary(VLFileManager& fm, macfs::Store& store, const Value& dictionary,
                                                  const char* objectKey, bool bookmark) {
  Value out = dictionary.isDictionary() ? dictionary : Value::dictionary();
  std::optional<Bytes> object;
  // A value that is not data counts as no object. With a string under "aObj", for example, the
  // getter receives nothing, leaves 0, and no "rPath" is added.
  if (const Value* v = out.find(objectKey); v && v->isData()) object = v->dataValue();
  const Value* flag = out.find("pasvFlag");
  const bool passively = flag && flag->boolValue();
  auto r = bookmark ? getNSPathFromBookmarkObject(fm, store, object, passively)
                    : getNSPathFromAliasObject(fm, store, object, passively);
  if (r.value) out.dictionaryValue()["rPath"] = Value(*r.value);
  return {{std::move(out)}, r.leaves};
}

}  // namespace

AuditArg auditResult(const ResolutionDictionary& d) {
  const Value* path = d.dictionary.find("rPath");
  return path ? AuditArg::text(path->stringValue()) : AuditArg::plain("(no rPath)");
}

Outcome<std::optional<Bytes>> aliasObjectFromNSPath(VLFileManager& fm, macfs::Store& store,
                                                    const std::optional<std::string>& path) {
  auto target = convertNSPath(fm, store, path);
  // A failed conversion ends here, because the lines below dereference both the path and the
  // reference.
  if (target.value.code) return noObject<Bytes>(target.value.code);
  auto a = recordOf(store, macfs::AgentAliasKind::Alias, *path, *target.value.ref);
  auto components = macfs::pathComponents(*path);
  if (!components.empty()) {  // anything but the root: relative to its folder
    // Stores a second way to the item: for "/a/b/c.txt" the origin is the reference of "/a/b" and
    // the relative path is "c.txt". Both come from the path as the caller gave it, not from the
    // one recordOf read back. A folder that cannot be converted fails the whole call.
    auto origin = convertNSPath(fm, store, parentPath(components));
    if (origin.value.code) return noObject<Bytes>(origin.value.code);
    a.origin = *origin.value.ref;
    a.relativePath = components.back();
  }
  auto bytes = macfs::encodeAgentAlias(a);
  if (!bytes) return noObject<Bytes>(kPathTooLongErr);
  return {std::move(*bytes), LastError::code(0)};
}

Outcome<std::optional<std::string>> getNSPathFromAliasObject(VLFileManager&, macfs::Store& store,
                                                             const std::optional<Bytes>& alias, bool) {
  // No object is not an error and leaves 0, whereas bytes that cannot be read leave -50.
  if (!alias) return noObject<std::string>(0);
  auto r = pathOfObject(store, macfs::AgentAliasKind::Alias, *alias, kFileNotFoundErr, kParamErr);
  // The added byte is room for a C string's terminator, so a path of exactly kClientPathBuffer
  // bytes is already refused. A lookup that failed has no value and keeps its own code.
  if (r.value && r.value->size() + 1 > kClientPathBuffer) return noObject<std::string>(kPathTooLongErr);
  return r;
}

Outcome<std::optional<Bytes>> bookmarkObjectFromNSPath(VLFileManager& fm, macfs::Store& store,
                                                       const std::optional<std::string>& path) {
  // Left when no absolute path can be formed: a nil or empty path, or a relative one while the
  // current folder is unknown.
  constexpr int kNoFileURL = 2;
  if (!path || path->empty()) return noObject<Bytes>(kNoFileURL);
  std::string absolute = *path;
  if (absolute.front() != '/') {
    auto here = currentDirectoryPath(fm, store).value.path;
    if (!here) return noObject<Bytes>(kNoFileURL);
    // With "/" as the current folder its slash is dropped, so "x" becomes "/x" and not "//x".
    absolute = (*here == "/" ? "" : *here) + "/" + absolute;
  }
  auto ref = store.referenceForPath(absolute);
  // Only a missing item keeps a code of its own; every other failure becomes the general read
  // error.
  if (!ref) return noObject<Bytes>(ref.error() == kFileNotFoundErr ? kCocoaFileReadNoSuchFileError
                                                               : kCocoaFileReadUnknownError);
  // Unlike an alias object, this record gets no origin or relative path and relies on the
  // reference and the absolute path.
  auto bytes = macfs::encodeAgentAlias(recordOf(store, macfs::AgentAliasKind::Bookmark, absolute, *ref));
  if (!bytes) return noObject<Bytes>(kCocoaFileReadUnknownError);
  return {std::move(*bytes), LastError::code(0)};
}

Outcome<std::optional<std::string>> getNSPathFromBookmarkObject(VLFileManager&, macfs::Store& store,
                                                                const std::optional<Bytes>& bookmark, bool) {
  if (!bookmark) return noObject<std::string>(0);
  // The codes passed here are what sets this apart from the alias getter, together with the
  // absence of a limit on the path's length.
  return pathOfObject(store, macfs::AgentAliasKind::Bookmark, *bookmark, kCocoaFileNoSuchFileError,
                      kCocoaFileReadCorruptFileError);
}

Outcome<ResolutionDictionary> resolveAliasObjectInDictionary(VLFileManager& fm, macfs::Store& store,
                                                             const Value& dictionary) {
  return resolveInDictionary(fm, store, dictionary, "aObj", false);
}

Outcome<ResolutionDictionary> resolveBookmarkObjectInDictionary(VLFileManager& fm, macfs::Store& store,
                                                                const Value& dictionary) {
  return resolveInDictionary(fm, store, dictionary, "bObj", true);
}

}  // namespace ha::ops
