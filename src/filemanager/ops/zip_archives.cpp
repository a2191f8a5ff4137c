#include "filemanager/ops/zip_archives.h"

#include <optional>

#include "base/errors.h"
#include "base/plist.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/removal.h"
#include "filemanager/ops/server_mounts.h"
#include "filemanager/ops/sync_preparation.h"
#include "filemanager/ops/temporary_copy_names.h"
#include "filemanager/ops/temporary_items.h"
#include "filemanager/ops/volumes.h"
#include "filemanager/ops/zip_exit_codes.h"
#include "filemanager/ops/zip_member_names.h"

namespace ha::ops {
namespace {

using macfs::Item;
using macfs::LinkMode;

// Archivers run in another working folder than the agent's: every path they get is absolute.
std::string archiverPath(macfs::Store& store, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  auto here = store.currentFolder();
  return here ? macfs::joinPath(*here, path) : path;
}

bool zipPathTaken(macfs::Store& store, const std::string& path) { return store.itemStatus(path).ok(); }

bool sameItem(const macfs::ItemStatus& a, const macfs::ItemStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Whether the archive would be the item itself or lie inside it, so that moving the item
// out would take the archive along. The folders holding the archive are followed up by
// their ".." from where its path really leads (links and "..", too) to the root, and each
// compared with the item by identity.
bool archiveWithinItem(macfs::Store& store, const std::string& item, const std::string& archive) {
  auto own = store.itemStatus(item);
  if (!own) return false;
  if (auto there = store.itemStatus(archive); there && sameItem(*there, *own)) return true;
  if (own->kind != macfs::ItemKind::Directory) return false;
  std::string folder = macfs::splitPath(archive).parent;
  std::optional<macfs::ItemStatus> below;
  for (int depth = 0; depth < 4096; ++depth, folder += "/..") {
    auto at = store.metadata(Item::atPath(folder), LinkMode::Target);
    if (!at) return false;
    if (sameItem(at->status, *own)) return true;
    if (below && sameItem(at->status, *below)) return false;  // the root is its own ".."
    below = at->status;
  }
  return false;
}

// A free hidden name beside `path` ending as `path` ends.
std::optional<std::string> hiddenZipNameBeside(VLFileManager& fm, macfs::Store& store, const std::string& path) {
  auto chosen = determineTempFileForCopyFromNSPath(fm, store, path, true, 0).value;
  if (!chosen.chosen) return std::nullopt;
  return chosen.path;
}

int runArchiver(macfs::Store& store, const std::vector<std::string>& argv, const std::string& folder) {
  auto run = store.startTool(argv, folder);
  return run ? run->wait() : -1;
}

// A private temporary folder holding "metadata.plist", removed with it when it goes.
class ZipMetadataFolder {
 public:
  ZipMetadataFolder(VLFileManager& fm, macfs::Store& store) : store_(store) {
    if (auto made = makeTempDirectory(fm, store).value) path_ = *made;
  }
  ~ZipMetadataFolder() {
    if (!path_.empty()) (void)store_.removeItem(path_);  // a temporary folder: best effort
  }
  ZipMetadataFolder(const ZipMetadataFolder&) = delete;
  ZipMetadataFolder& operator=(const ZipMetadataFolder&) = delete;
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file() const { return macfs::joinPath(path_, kZipMetadataMember); }

 private:
  macfs::Store& store_;
  std::string path_;
};

// Writes the dictionary as XML; 0 or the Darwin errno of what failed.
int writeZipMetadataFile(macfs::Store& store, const ZipMetadataFolder& folder, const Value& dictionary) {
  if (!folder.made()) return kDarwinEIO;
  auto bytes = writePropertyList(dictionary, PlistFormat::XML);
  if (!bytes) return kDarwinEINVAL;
  return store.createFile(folder.file(), *bytes, 0644).error();
}

// Reads the extracted "metadata.plist" (never through a link a member may have made).
std::optional<Value> readZipMetadataFile(macfs::Store& store, const ZipMetadataFolder& folder) {
  auto reader = store.openContents(folder.file());
  if (!reader) return std::nullopt;
  Bytes bytes;
  uint8_t buffer[65536];
  const PlistReadLimits limits;
  for (;;) {
    auto n = (*reader)->read(buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (bytes.size() + *n > limits.maxInputBytes) return std::nullopt;
    bytes.insert(bytes.end(), buffer, buffer + *n);
  }
  auto value = parsePropertyList(bytes, nullptr, nullptr, limits);
  if (!value || !value->isDictionary()) return std::nullopt;
  return value;
}

struct ZipFolderPreparations {
  VLFileManager& fm;
  macfs::Store& store;
  std::string archiveFolder, itemFolder;
  SyncRestore archiveRestore, itemRestore;

  ZipFolderPreparations(VLFileManager& m, macfs::Store& s, const std::string& archive, const std::string& item)
      : fm(m), store(s), archiveFolder(macfs::splitPath(archive).parent), itemFolder(macfs::splitPath(item).parent) {
    archiveRestore = prepareToSyncToNSPath(fm, store, archiveFolder, SyncLifts{}, false).value.restore;
    itemRestore = elevateParentPermsToWritableAtNSPath(fm, store, item, true).value.restore;
  }
  // The folders' protections go back on best effort: the archive step gives the answer.
  ~ZipFolderPreparations() {
    (void)restoreSyncPreparation(fm, store, archiveFolder, archiveRestore);
    (void)restoreSyncPreparation(fm, store, itemFolder, itemRestore);
  }
  ZipFolderPreparations(const ZipFolderPreparations&) = delete;
  ZipFolderPreparations& operator=(const ZipFolderPreparations&) = delete;
};

// The archive under its hidden name, then put in place; 0 or the code of the failure.
int32_t archiveItemWithMetadata(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                const std::string& item, const std::string& hidden, ZipPreserve preserve) {
  const auto parts = macfs::splitPath(item);
  const std::string member = parts.leaf.starts_with("-") ? "./" + parts.leaf : parts.leaf;
  auto archiver = store.startTool({kZipToolPath, "-q", "-y", "-r", hidden, member}, parts.parent);
  const GatheredMetadata gathered = gatherZipMetadata(fm, store, forms, item, preserve);
  ZipMetadataFolder folder(fm, store);
  const int written = gathered.code ? 0 : writeZipMetadataFile(store, folder, gathered.dictionary);
  int status = archiver ? archiver->wait() : -1;
  if (status == 0 && gathered.code == 0 && written == 0)
    status = runArchiver(store, {kZipToolPath, "-g", "-q", "-y", hidden, kZipMetadataMember}, folder.path());
  if (gathered.code) return gathered.code;
  if (status != 0) return zipExitResult(status);
  return written;
}

}  // namespace

std::string zipArchiveFileName(const std::string& archive) {
  const auto leaf = macfs::splitPath(archive).leaf;
  return leaf.find('.') == std::string::npos ? archive + ".zip" : archive;
}

Outcome<int32_t> movePathToZIPArchive(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                      const std::string& item, const std::string& archive, ZipPreserve preserve) {
  // The item a path ending in "/" names is a link itself, never what it points to.
  const std::string source = macfs::withoutTrailingSlashes(archiverPath(store, item));
  const std::string target = zipArchiveFileName(archiverPath(store, archive));
  // An archive the move would remove with the item is refused before anything is written.
  if (archiveWithinItem(store, source, target)) return {kParamErr, LastError::code(kParamErr)};
  if (zipPathTaken(store, target)) return {kDuplicateNameErr, LastError::code(kDuplicateNameErr)};
  ZipFolderPreparations prepared(fm, store, target, source);
  auto hidden = hiddenZipNameBeside(fm, store, target);
  if (!hidden) return {kDuplicateNameErr, LastError::code(kDuplicateNameErr)};
  int32_t code = archiveItemWithMetadata(fm, store, forms, source, *hidden, preserve);
  if (code == 0) code = store.renameItem(*hidden, target).error();
  if (code != 0) {
    if (zipPathTaken(store, *hidden)) (void)store.removeItem(*hidden);  // best effort: `code` is the answer
    return {code, LastError::code(code)};
  }
  (void)store.setFlags(Item::atPath(source), 0, LinkMode::Link);  // the removal says whether it mattered
  auto removed = removeFileAtPath(fm, store, source);
  if (!removed.value) code = removed.leaves.value();
  return {code, LastError::code(code)};
}

Outcome<int32_t> extractFileFromZIPArchive(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                           const std::optional<std::string>& name, const std::string& archive,
                                           const std::optional<std::string>& folder, bool applyMetadata) {
  const std::string source = archiverPath(store, archive);
  const std::string into = folder ? archiverPath(store, *folder) : macfs::splitPath(source).parent;
  auto members = store.zipMembers(source);
  if (!members) return {kFileNotFoundErr, LastError::code(kFileNotFoundErr)};
  if (!zipMembersStayInside(store, *members, into)) return {kParamErr, LastError::code(kParamErr)};

  // The existing target waits aside, unlocked, until the extraction succeeded.
  const std::optional<std::string> target = name ? std::optional(macfs::joinPath(into, *name)) : std::nullopt;
  std::optional<std::string> aside;
  uint32_t asideFlags = 0;
  if (target && zipPathTaken(store, *target)) {
    asideFlags = flagsOrNone(store, Item::atPath(*target));
    if (asideFlags)
      (void)store.setFlags(Item::atPath(*target), 0, LinkMode::Link);  // the rename says whether it mattered
    aside = hiddenZipNameBeside(fm, store, *target);
    const int moved = aside ? store.renameItem(*target, *aside).error() : kDuplicateNameErr;
    if (moved != 0) {
      if (asideFlags) (void)store.setFlags(Item::atPath(*target), asideFlags, LinkMode::Link);  // best effort
      const int32_t code = classicCode(moved);
      return {code, LastError::code(code)};
    }
  }

  std::vector<std::string> argv{kUnzipToolPath, "-qq", "-o", source, "-x", kZipMetadataMember};
  if (folder) argv.insert(argv.end(), {"-d", into});
  int status = runArchiver(store, argv, macfs::splitPath(source).parent);
  int32_t metadataCode = 0;  // what the target could not take of its metadata
  if (status == 0 && target && applyMetadata) {
    ZipMetadataFolder metadata(fm, store);
    status = metadata.made()
                 ? runArchiver(store, {kUnzipToolPath, "-qq", "-o", source, kZipMetadataMember, "-d", metadata.path()},
                               metadata.path())
                 : -1;
    if (status == 0)
      if (auto dictionary = readZipMetadataFile(store, metadata))
        metadataCode = applyZipMetadata(fm, store, forms, *dictionary, *target);
  }

  if (status == 0 && metadataCode == 0) {
    // The extraction succeeded; an old item that will not go stays under its hidden name.
    if (aside) (void)removeFileAtPath(fm, store, *aside);
    return {0, noteFileSystemChanged(fm, store, target.value_or(into)).leaves};
  }
  if (target) {
    // The old item back in place, on best effort: the failure below is the answer.
    if (zipPathTaken(store, *target)) (void)removeFileAtPath(fm, store, *target);
    if (aside && store.renameItem(*aside, *target) && asideFlags)
      (void)store.setFlags(Item::atPath(*target), asideFlags, LinkMode::Link);
  }
  const int32_t code = metadataCode ? metadataCode : unzipExitResult(status);
  return {code, LastError::code(code)};
}

namespace {

std::optional<std::string> zipTextArgument(const Value::Dictionary& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->second.isString()) return std::nullopt;
  return it->second.stringValue();
}

bool zipFlagArgument(const Value::Dictionary& a, const char* key, bool missing) {
  auto it = a.find(key);
  return it == a.end() ? missing : it->second.boolValue();
}

template <class T>
void putZipArgument(Value::Dictionary& d, const char* key, const std::optional<T>& v) {
  if (!v) return;
  if constexpr (std::is_same_v<T, bool>)
    d[key] = Value::boolean(*v);
  else
    d[key] = Value(*v);
}

// Runs the worker as a threaded command, waits the long delay and audits the answer.
CommandID startZipCommand(VLFileManager& fm, AuditScope& audit, std::string_view command, Value::Dictionary arguments,
                          ThreadedCommands::Body body) {
  const CommandID id = fm.threadedCommands().run(command, std::move(arguments), std::move(body),
                                                 fm.settings()->longAsyncCompletionDelay);
  audit.setResult(AuditArg::plain(std::to_string(id)));
  return id;
}

}  // namespace

CommandID asyncMovePathToZIPArchive(VLFileManager& fm, const ZipMetadataForms& forms, const ZipMoveArguments& a) {
  AuditScope audit(fm, "asyncMovePath:toZIPArchiveAtPath:preserveComments:preserveACLs:preserveEAs:",
                   {AuditArg::text(a.item.value_or("(null)")), AuditArg::text(a.archive.value_or("(null)"))});
  Value::Dictionary arguments;
  putZipArgument(arguments, "VLFM_src_path", a.item);
  putZipArgument(arguments, "VLFM_dest_path", a.archive);
  putZipArgument(arguments, "VLFM_pcomments", a.comments);
  putZipArgument(arguments, "VLFM_pACLs", a.acls);
  putZipArgument(arguments, "VLFM_pEAs", a.attributes);
  auto body = [&forms](VLFileManager& m, CommandID, const Value::Dictionary& d) {
    auto item = zipTextArgument(d, "VLFM_src_path"), archive = zipTextArgument(d, "VLFM_dest_path");
    if (!item || !archive) return ThreadedCommands::Outcome{kParamErr, {}};
    const ZipPreserve preserve{zipFlagArgument(d, "VLFM_pcomments", false), zipFlagArgument(d, "VLFM_pACLs", false),
                               zipFlagArgument(d, "VLFM_pEAs", true)};
    const int32_t code = perform(m, "movePath:toZIPArchiveAtPath:preserveComments:preserveACLs:preserveEAs:",
                                 {AuditArg::text(*item), AuditArg::text(*archive)}, movePathToZIPArchive, forms, *item,
                                 *archive, preserve)
                             .value;
    return ThreadedCommands::Outcome{code, {}};
  };
  return startZipCommand(fm, audit, "movePathToZIPArchiveThreadedCommand:", std::move(arguments), body);
}

CommandID asyncExtractFileFromZIPArchive(VLFileManager& fm, const ZipMetadataForms& forms,
                                         const ZipExtractArguments& a) {
  AuditScope audit(fm, "asyncExtractFile:fromZIPArchiveAtPath:toPath:applyMetadata:",
                   {AuditArg::text(a.name.value_or("(null)")), AuditArg::text(a.archive.value_or("(null)"))});
  Value::Dictionary arguments;
  putZipArgument(arguments, "VLFM_name", a.name);
  putZipArgument(arguments, "VLFM_src_path", a.archive);
  putZipArgument(arguments, "VLFM_dest_path", a.folder);
  putZipArgument(arguments, "VLFM_metadta", a.applyMetadata);
  auto body = [&forms](VLFileManager& m, CommandID, const Value::Dictionary& d) {
    auto archive = zipTextArgument(d, "VLFM_src_path");
    if (!archive) return ThreadedCommands::Outcome{kParamErr, {}};
    const auto name = zipTextArgument(d, "VLFM_name"), folder = zipTextArgument(d, "VLFM_dest_path");
    const int32_t code =
        perform(m, "extractFile:fromZIPArchiveAtPath:toPath:applyMetadata:",
                {AuditArg::text(name.value_or("(null)")), AuditArg::text(*archive)}, extractFileFromZIPArchive, forms,
                name, *archive, folder, zipFlagArgument(d, "VLFM_metadta", false))
            .value;
    return ThreadedCommands::Outcome{code, {}};
  };
  return startZipCommand(fm, audit, "extractFileFromZIPArchiveThreadedCommand:", std::move(arguments), body);
}

}  // namespace ha::ops
