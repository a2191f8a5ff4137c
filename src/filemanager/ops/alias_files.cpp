/*
 * Finds where alias files lead, checks classic alias records and writes bookmark alias files. The
 * path form makes one target lookup and then standardises what it found, while the reference form
 * walks a whole chain of aliases and symbolic links itself. Failures are values, not exceptions:
 * each answer travels with the last-error code to leave behind. Disk access goes through the store
 * that is passed in, and the only state shared between calls is the process-wide lock that the
 * classic record check holds.
 */
#include "filemanager/ops/alias_files.h"

#include "base/errors.h"
#include "filemanager/macfs/bookmark_data.h"
#include "filemanager/macfs/classic_alias.h"
#include "filemanager/macfs/resource_map.h"
#include "filemanager/ops/alias_targets.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/current_folder.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/paths.h"

namespace ha::ops {
namespace {

// Counts hops, not items: the loop looks at up to 11 items, so a chain of 10 hops still reaches
// its end and an eleventh hop is refused.
constexpr int kMaxAliasChain = 10;
constexpr uint32_t kBookmarkFileOptions = 0x600;  // suitable for a bookmark file, minimal

int16_t carbon16(int code) { return int16_t(VLFileManager::coerceToCarbonErrorCode(code)); }

// The fallback of passive resolution: the caller still gets a usable path, the alias file's own,
// and only the code tells it that nothing was resolved.
Outcome<AliasFileResolution> givenBack(const std::string& path, int code) {
  return {{path, false}, LastError::code(carbon16(code))};
}

// Leaves the reference empty, so a caller can tell that there is nothing to store whatever the
// code is.
Outcome<ReferenceResolution> referenceFailure(int code) {
  return {{int16_t(code), std::nullopt, false}, LastError::code(code)};
}

// Works on the text alone and never touches the disk: "/a/b" gives "/a", while "/a" and a name
// without a slash give "/". Repeated calls therefore end at "/", which volumeNear needs in order
// to stop.
std::string aliasFileFolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The Finder info of an alias file naming a file or a folder.
macfs::FinderInfo aliasFinderInfo(bool folder) {
  // Zeroed first, so every byte not set here stays 0. The type fills bytes 0-3, the creator bytes
  // 4-7 and the flags bytes 8-9, high byte first whatever the machine's own byte order.
  macfs::FinderInfo info{};
  const char* type = folder ? "fdrp" : "alis";
  std::copy_n(type, 4, info.begin());
  std::copy_n("MACS", 4, info.begin() + 4);
  info[8] = uint8_t(kFinderIsAlias >> 8);
  info[9] = uint8_t(kFinderIsAlias & 0xFF);
  return info;
}

// The volume of the target, or of its nearest folder that exists when it does not.
std::optional<macfs::MountedVolume> volumeNear(macfs::Store& store, std::string path) {
  // Climbs one folder at a time, so a target that does not exist yet still gets the volume it
  // would lie on. The test for "/" must come before the climb, since the parent of "/" is "/"
  // again and the loop would not end.
  while (true) {
    if (auto v = store.volumeContaining(path)) return *v;
    if (path == "/") return std::nullopt;
    path = aliasFileFolderOf(path);
  }
}

}  // namespace

AuditArg auditResult(const AliasFileResolution& r) {
  return r.path ? AuditArg::plain("\"" + *r.path + "\" " + (r.isDirectory ? "YES" : "NO")) : AuditArg::plain("(null)");
}

AuditArg auditResult(const ReferenceResolution& r) { return AuditArg::plain(std::to_string(r.code)); }

std::mutex& globalAliasResolutionLock() {
  static std::mutex lock;  // static: one alias fix at a time in the process, whichever manager asks
  return lock;
}

Outcome<AliasFileResolution> resolveAliasFileAtNSPath(VLFileManager&, macfs::Store&,
                                                      const std::optional<std::string>& path) {
  return {{path, false}, LastError::code(0)};
}

Outcome<AliasFileResolution> passivelyResolveAliasFileAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                               const std::optional<std::string>& path) {
  // Comes before the alias file is looked into, so a marked file is refused without its target
  // being searched for.
  if (path && hasCloudDocsMark(store, *path)) return {{std::nullopt, false}, LastError::code(kDarwinEACCES)};
  if (!path) return {{std::nullopt, false}, LastError::code(kParamErr)};
  auto lookup = findAliasFileTarget(store, *path);
  if (!lookup.target) return givenBack(*path, lookup.code);
  // A target whose path standardises to nothing is treated like a missing one, which also makes
  // the back() call below valid.
  auto standard = standardizePath(fm, store, lookup.target->path).value;
  if (!standard || standard->empty()) return givenBack(*path, kFileNotFoundErr);
  auto existence = fileExistsAtPath(fm, store, *standard).value;
  std::string resolved = *standard;
  // The slash is added only where there is none, so the root stays "/" and does not become "//".
  if (existence.isDirectory && resolved.back() != '/') resolved += '/';
  return {{resolved, existence.isDirectory}, LastError::code(0)};
}

Outcome<ResolutionDictionary> resolveAliasFileInDictionary(VLFileManager& fm, macfs::Store& store,
                                                           const Value& dictionary) {
  // Works on a copy, so the caller's other keys come back untouched; a value that is no dictionary
  // is replaced by an empty one.
  Value out = dictionary.isDictionary() ? dictionary : Value::dictionary();
  std::optional<std::string> path;
  // An "aPath" of another type counts as absent: the path stays nil, and neither "rPath" nor
  // "dirFlag" is added.
  if (const Value* v = out.find("aPath"); v && v->isString()) path = v->stringValue();
  auto r = resolveAliasFileAtNSPath(fm, store, path);
  if (r.value.path) {
    out.dictionaryValue()["rPath"] = Value(*r.value.path);
    out.dictionaryValue()["dirFlag"] = Value::boolean(r.value.isDirectory);
  }
  return {{std::move(out)}, r.leaves};
}

Outcome<ReferenceResolution> passivelyResolveAliasFile(VLFileManager&, macfs::Store& store,
                                                       const macfs::ItemRef& aliasFile) {
  if (aliasFile.isNull()) return referenceFailure(kParamErr);
  auto start = store.pathForReference(aliasFile);
  if (!start) return referenceFailure(start.error());
  std::string path = *start;
  bool followed = false;
  // Each pass looks at one item and either finds the end of the chain or moves path one hop on. A
  // loop such as a -> b -> a is not detected as such; it simply uses up the passes and falls
  // through to the failure below.
  for (int step = 0; step <= kMaxAliasChain; ++step) {
    auto status = store.itemStatus(path);
    // Status and alias lookup errors are converted to Carbon codes here, while the codes from
    // making or reading a reference are passed on as they come.
    if (!status) return referenceFailure(carbon16(status.error()));
    std::optional<std::string> next;
    if (status->kind == macfs::ItemKind::SymbolicLink) {
      auto text = store.linkDestination(path);
      if (!text || text->empty()) return referenceFailure(kFileNotFoundErr);
      // A relative link text counts from the folder holding the link, not from the current folder:
      // "/a/link" holding "b/c" leads to "/a/b/c". For a link directly in "/" the separator is
      // left out, giving "/b/c" and not "//b/c".
      next = text->front() == '/' ? *text : aliasFileFolderOf(path) + (aliasFileFolderOf(path) == "/" ? "" : "/") + *text;
    } else if (isAliasFile(store, path)) {
      auto lookup = findAliasFileTarget(store, path);
      if (!lookup.target) return referenceFailure(carbon16(lookup.code));
      next = lookup.target->path;
    }
    if (!next) {
      const bool folder = status->kind == macfs::ItemKind::Directory;
      // With no hop made, the item is the one the caller already holds, so no new reference is
      // made.
      if (!followed) return {{0, std::nullopt, folder}, LastError::code(0)};
      auto ref = store.referenceForPath(path);
      if (!ref) return referenceFailure(ref.error());
      return {{0, *ref, folder}, LastError::code(0)};
    }
    path = *next;
    followed = true;
  }
  return referenceFailure(kFileNotFoundErr);  // a chain that does not end
}

Outcome<int16_t> fixAliasFile(VLFileManager&, macfs::Store& store, const macfs::ItemRef& aliasFile) {
  if (aliasFile.isNull()) return {int16_t(kParamErr), LastError::code(kParamErr)};
  // Taken after the null check, which needs no disk access, and held until return, so it covers
  // reading the fork as well as the search for the target.
  std::lock_guard hold(globalAliasResolutionLock());
  auto status = [](int code) { return Outcome<int16_t>{int16_t(code), LastError::code(code)}; };
  auto path = store.pathForReference(aliasFile);
  if (!path) return status(path.error());
  auto fork = store.resourceForkValue(macfs::Item::atPath(*path), macfs::LinkMode::Target);
  if (!fork) return status(carbon16(fork.error()));
  // An empty fork is answered here, before the map is parsed, so that it counts as having no
  // record and not as a damaged map.
  if (!*fork || (*fork)->empty()) return status(0);
  auto lookup = macfs::findResource(**fork, FourCC("alis"), 0);
  // Both failure alternatives must be ruled out before std::get<Bytes> below, which throws if the
  // variant holds anything else.
  if (std::holds_alternative<macfs::ResourceMapDamaged>(lookup)) return status(kMapReadErr);
  if (std::holds_alternative<macfs::ResourceMissing>(lookup)) return status(0);
  auto alias = macfs::parseClassicAlias(std::get<Bytes>(lookup));
  if (!alias) return status(kParamErr);
  // Found or not, the record stays as its maker wrote it: rewriting it here could only
  // lose what this agent cannot read.
  auto target = findClassicAliasTarget(store, *path, *alias);
  return status(target.target ? 0 : kFileNotFoundErr);
}

Outcome<int16_t> fixAliasAtPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path) {
  auto ref = convertNSPath(fm, store, path);
  // A conversion code ends the call here; the reference is dereferenced only after a code of 0.
  if (ref.value.code) return {ref.value.code, LastError::code(ref.value.code)};
  return fixAliasFile(fm, store, *ref.value.ref);
}

Outcome<bool> updateAliasFileAtNSPath(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& aliasPath,
                                      const std::optional<std::string>& targetPath) {
  auto answer = [](bool ok, int code) { return Outcome<bool>{ok, LastError::code(int16_t(code))}; };
  if (aliasPath && hasCloudDocsMark(store, *aliasPath)) return answer(false, kDarwinEACCES);
  if (!aliasPath || aliasPath->empty() || !targetPath || targetPath->empty()) return answer(false, kParamErr);

  std::string target = *targetPath;
  // Noted before the path is standardised, which may drop the final slash. A bare "/" is left out
  // by the length test.
  const bool namesFolder = target.size() > 1 && target.back() == '/';
  if (target.front() != '/') {
    auto here = currentDirectoryPath(fm, store).value.path;
    if (!here) return answer(false, kParamErr);
    target = *here + "/" + target;
  }
  // If standardising yields nothing, the absolute path built so far is used as it is.
  if (auto standard = standardizePath(fm, store, target).value; standard && !standard->empty()) target = *standard;

  macfs::BookmarkTarget bookmark;
  bookmark.components = macfs::pathComponents(target);
  auto existing = existingItem(store, target);
  // What is on disk decides; the final slash counts only for a target that does not exist. An
  // existing file given as "/a/b/" is therefore still recorded as a file.
  bookmark.isFolder = existing ? existing->isFolder : namesFolder;
  if (auto volume = volumeNear(store, target)) {
    bookmark.volumePath = volume->mountPoint;
    auto name = macfs::pathComponents(volume->mountPoint);
    // The name is the last part of the mount point, "Disk" for "/Volumes/Disk". The root volume
    // has no parts and is named "/".
    bookmark.volumeName = name.empty() ? "/" : name.back();
  }
  bookmark.creationOptions = kBookmarkFileOptions;

  // An alias file that is there keeps its owner, group and permissions.
  CreationAttributes attributes;
  // Read before the write below replaces the file. Only a plain file passes its attributes on; for
  // anything else the new file gets the defaults. The mask keeps the permission, set-ID and sticky
  // bits and drops the file type bits of the mode.
  if (auto old = store.itemStatus(*aliasPath); old && old->kind == macfs::ItemKind::File) {
    attributes.changes.permissions = old->mode & 07777;
    attributes.changes.ownerID = old->userID;
    attributes.changes.groupID = old->groupID;
  }
  auto written = createFileAtPath(fm, store, *aliasPath, macfs::makeBookmarkFile(bookmark), attributes);
  if (!written.value) return answer(false, carbon16(written.leaves.value()));
  // Has to follow the write, as the Finder info belongs to the file just created. When this step
  // fails the answer is NO although the bookmark data is already in place.
  auto marked = store.setFinderInfo(macfs::Item::atPath(*aliasPath), aliasFinderInfo(*bookmark.isFolder),
                                    macfs::LinkMode::Link);
  if (!marked) return answer(false, carbon16(marked.error()));
  return answer(true, 0);
}

}  // namespace ha::ops
