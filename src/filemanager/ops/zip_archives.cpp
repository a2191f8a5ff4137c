#include "filemanager/ops/zip_archives.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/plist.h"
#include "filemanager/core/audit_scope.h"
#include "filemanager/core/threaded_commands.h"
#include "filemanager/macfs/own_process_paths.h"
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
#include "filemanager/ops/zip_extraction_folder.h"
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

// zip's exit status where it cannot create the archive it is to write.
constexpr int kZipCannotWriteArchive = 15;

// Whether the archive would be the item itself or lie inside it, so that moving the item
// out would take the archive along. The folders holding the archive are followed up by
// their ".." from where its path really leads (links and "..", too) to the root, and each
// compared with the item by identity.
bool archiveWithinItem(macfs::Store& store, const std::string& item, const std::string& archive) {
  auto own = store.itemStatus(item);
  if (!own) return false;
  if (auto there = store.itemStatus(archive); there && macfs::sameItem(*there, *own)) return true;
  if (own->kind != macfs::ItemKind::Directory) return false;
  std::string folder = macfs::splitPath(archive).parent;
  std::optional<macfs::ItemStatus> below;
  for (int depth = 0; depth < 4096; ++depth, folder += "/..") {
    auto at = store.metadata(Item::atPath(folder), LinkMode::Target);
    if (!at) return false;
    if (macfs::sameItem(at->status, *own)) return true;
    if (below && macfs::sameItem(at->status, *below)) return false;  // the root is its own ".."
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

// `archive` and `item` are entries of held folders' own paths ("/proc/self/fd/N/./name"):
// their folders are those held folders themselves.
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

// An entry of a held folder, by the folder's own path: its folder is then the held one.
std::string entryOfHeld(const ClientEntry& entry, const std::string& name) {
  return entry.folder->ownPath() + "/" + name;
}

// The archive under its hidden name, then put in place; 0 or the code of the failure. zip is
// given the held folders as it can reach them (the agent's descriptors).
int32_t archiveItemWithMetadata(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                const ZipMoveEntries& held, const std::string& item, const std::string& hidden,
                                ZipPreserve preserve) {
  const std::string leaf = macfs::splitPath(item).leaf;
  const std::string member = leaf.starts_with("-") ? "./" + leaf : leaf;
  const std::string archive = store.toolPath(*held.archive.folder) + "/" + macfs::splitPath(hidden).leaf;
  auto archiver = store.startTool({kZipToolPath, "-q", "-y", "-r", archive, member}, store.toolPath(*held.item.folder));
  const GatheredMetadata gathered = gatherZipMetadata(fm, store, forms, item, preserve);
  ZipMetadataFolder folder(fm, store);
  const int written = gathered.code ? 0 : writeZipMetadataFile(store, folder, gathered.dictionary);
  int status = archiver ? archiver->wait() : -1;
  if (status == 0 && gathered.code == 0 && written == 0)
    status = runArchiver(store, {kZipToolPath, "-g", "-q", "-y", archive, kZipMetadataMember}, folder.path());
  if (gathered.code) return gathered.code;
  if (status != 0) return zipExitResult(status);
  return written;
}

}  // namespace

std::string zipArchiveFileName(const std::string& archive) {
  const auto leaf = macfs::splitPath(archive).leaf;
  return leaf.find('.') == std::string::npos ? archive + ".zip" : archive;
}

std::shared_ptr<ZipMoveEntries> holdZipMoveEntries(macfs::Store& store, const std::string& item,
                                                   const std::string& archive) {
  auto source = holdClientEntry(store, item);
  if (!source) return nullptr;
  // The path as given is checked too where zip names the archive otherwise: it was refused so.
  const std::string named = zipArchiveFileName(archive);
  if (named != archive && macfs::reachesOwnProcessEntry(archive)) return nullptr;
  auto target = holdClientEntry(store, named);
  if (!target) return nullptr;
  return std::make_shared<ZipMoveEntries>(ZipMoveEntries{std::move(*source), std::move(*target)});
}

Outcome<int32_t> movePathToZIPArchive(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                      const ZipMoveEntries& held, ZipPreserve preserve) {
  auto failed = [](int32_t code) { return Outcome<int32_t>{code, LastError::code(code)}; };
  // A path naming no item in a folder names one that holds the archive's or the agent's.
  if (!held.item.error && held.item.name == ".") return failed(kParamErr);
  // The item a path ending in "/" names is a link itself, never what it points to.
  const std::string source = held.item.error ? "" : entryOfHeld(held.item, macfs::itemPath(held.item.name));
  const std::string target = held.archive.error ? "" : entryOfHeld(held.archive, held.archive.name);
  // An archive the move would remove with the item is refused before anything is written.
  if (!held.item.error && !held.archive.error && archiveWithinItem(store, source, target)) return failed(kParamErr);
  if (!held.archive.error && zipPathTaken(store, target)) return failed(kDuplicateNameErr);
  // Folders that could not be held answer as their paths did: no hidden name can be chosen
  // beside an archive whose folder is no folder; the item's status is read next; and zip
  // cannot write an archive into a folder that is missing.
  if (held.archive.error && held.archive.error != kDarwinENOENT) return failed(kDuplicateNameErr);
  if (held.item.error) return failed(classicCode(held.item.error));
  if (held.archive.error) return failed(zipExitResult(kZipCannotWriteArchive));
  ZipFolderPreparations prepared(fm, store, target, source);
  auto hidden = hiddenZipNameBeside(fm, store, target);
  if (!hidden) return failed(kDuplicateNameErr);
  int32_t code = archiveItemWithMetadata(fm, store, forms, held, source, *hidden, preserve);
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

namespace {

Outcome<int32_t> extractionFailed(int32_t code) { return {code, LastError::code(code)}; }

// An item already at the target waits aside, unlocked, under a hidden name beside it until
// the extraction is in place, and comes back when it fails. Every step goes through the
// held destination folder, so none of them can be led elsewhere by a link.
class ZipTargetAside {
 public:
  ZipTargetAside(VLFileManager& fm, macfs::Store& store, const macfs::HeldFolder& folder, const std::string& name)
      : fm_(fm), store_(store), folder_(folder), name_(name) {}
  // 0, or the classic code of a target that could not be moved aside.
  int32_t moveAside() {
    const std::string target = folder_.entryPath(name_);
    if (!zipPathTaken(store_, target)) return 0;
    flags_ = flagsOrNone(store_, Item::atPath(target));
    if (flags_) (void)store_.setFlags(Item::atPath(target), 0, LinkMode::Link);  // the rename says whether it mattered
    for (uint32_t counter = 0; counter < 4096 && !aside_; ++counter) {
      const std::string hidden = temporaryCopyName(name_, counter);
      const int moved = store_.renameItem(target, folder_.entryPath(hidden)).error();
      if (moved == 0) aside_ = hidden;
      else if (moved != kDarwinEEXIST) return restoreFlags(classicCode(moved));
    }
    return aside_ ? 0 : restoreFlags(kDuplicateNameErr);
  }
  // The extraction is in place: an old item that will not go stays under its hidden name.
  void drop() {
    if (aside_) (void)removeFileAtPath(fm_, store_, folder_.entryPath(*aside_));
    aside_.reset();
  }
  // The extraction failed: the old item back in place, on best effort.
  ~ZipTargetAside() {
    if (!aside_) return;
    if (store_.renameItem(folder_.entryPath(*aside_), folder_.entryPath(name_)) && flags_)
      (void)store_.setFlags(Item::atPath(folder_.entryPath(name_)), flags_, LinkMode::Link);
  }
  ZipTargetAside(const ZipTargetAside&) = delete;
  ZipTargetAside& operator=(const ZipTargetAside&) = delete;

 private:
  int32_t restoreFlags(int32_t code) {
    if (flags_) (void)store_.setFlags(Item::atPath(folder_.entryPath(name_)), flags_, LinkMode::Link);  // best effort
    return code;
  }
  VLFileManager& fm_;
  macfs::Store& store_;
  const macfs::HeldFolder& folder_;
  std::string name_;
  uint32_t flags_ = 0;
  std::optional<std::string> aside_;
};

// Applies the archive's metadata to `target` (an item the extraction made, still in its
// private folder): 0 or the code of what the target could not take. `status` is that of the
// unzip run extracting the metadata member (-1 when it could not start).
int32_t applyArchivedMetadata(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                              const macfs::HeldArchive& archive, const std::string& target, int& status) {
  ZipMetadataFolder metadata(fm, store);
  status = metadata.made() ? runArchiver(store,
                                         {kUnzipToolPath, "-qq", "-o", archive.toolPath(), kZipMetadataMember, "-d",
                                          metadata.path()},
                                         metadata.path())
                           : -1;
  if (status != 0) return 0;
  auto dictionary = readZipMetadataFile(store, metadata);
  return dictionary ? applyZipMetadata(fm, store, forms, *dictionary, target) : 0;
}

}  // namespace

std::shared_ptr<ZipExtractionEntries> holdZipExtractionEntries(macfs::Store& store, const std::string& archive,
                                                               const std::optional<std::string>& folder) {
  auto file = holdClientEntry(store, archive);
  if (!file) return nullptr;
  auto held = std::make_shared<ZipExtractionEntries>(ZipExtractionEntries{std::move(*file), nullptr, 0});
  if (!folder) return held;
  auto into = store.holdClientFolder(*folder, macfs::ClientFolderOf::Path);
  if (!into && into.error() == kParamErr) return nullptr;
  if (into) held->folder = std::move(into.value());
  else held->folderError = into.error();
  return held;
}

Outcome<int32_t> extractFileFromZIPArchive(VLFileManager& fm, macfs::Store& store, const ZipMetadataForms& forms,
                                           const std::optional<std::string>& name, const std::string& archive,
                                           const std::optional<std::string>& folder, bool applyMetadata,
                                           const ZipExtractionEntries& entries) {
  // The target is an item of the destination folder: a name that could lead out of it is refused.
  if (name && !macfs::isSingleName(*name)) return extractionFailed(kParamErr);
  const std::string into = folder ? archiverPath(store, *folder) : macfs::splitPath(archiverPath(store, archive)).parent;
  // The archive is opened once, in its held folder: the member check and every unzip run
  // read that very file.
  auto held = entries.archive.error
                  ? macfs::Result<std::unique_ptr<macfs::HeldArchive>>(macfs::Failure{entries.archive.error})
                  : store.holdArchive(entries.archive.path());
  auto members = held ? (*held)->members() : macfs::Result<std::vector<macfs::ZipMember>>(macfs::Failure{held.error()});
  if (!members) return extractionFailed(kFileNotFoundErr);
  const macfs::HeldFolder* destination = folder ? entries.folder.get() : entries.archive.folder.get();
  if (!zipMembersStayInside(store, *members, destination)) return extractionFailed(kParamErr);
  if (!destination) return extractionFailed(classicCode(entries.folderError));

  // unzip writes where nobody else can plant a link; the result is moved into place after.
  int made = 0;
  auto scratch = ZipExtractionFolder::make(store, *destination, &made);
  if (!scratch) return extractionFailed(classicCode(made));
  int status = runArchiver(
      store, {kUnzipToolPath, "-qq", "-o", (*held)->toolPath(), "-x", kZipMetadataMember, "-d", scratch->toolPath()},
      scratch->toolPath());
  int32_t code = 0;  // of what the target could not take of its metadata, or could not be put in place
  if (status == 0 && name && applyMetadata)
    code = applyArchivedMetadata(fm, store, forms, **held, scratch->held().entryPath(*name), status);
  if (status != 0) return extractionFailed(unzipExitResult(status));
  if (code != 0) return extractionFailed(code);

  std::optional<ZipTargetAside> aside;
  if (name) {
    aside.emplace(fm, store, *destination, *name);
    if (const int32_t moved = aside->moveAside()) return extractionFailed(moved);
  }
  if (const int placed = placeExtractedItems(store, scratch->held(), *destination)) {
    // What did reach the destination stays, as unzip leaves what it wrote before a failure;
    // a target that did is taken out again for the old item to come back.
    if (name && zipPathTaken(store, destination->entryPath(*name)))
      (void)removeFileAtPath(fm, store, destination->entryPath(*name));
    return extractionFailed(classicCode(placed));
  }
  if (aside) aside->drop();
  return {0, noteFileSystemChanged(fm, store, name ? macfs::joinPath(into, *name) : into).leaves};
}

namespace {

// Runs the worker as a threaded command, waits the long delay and audits the answer.
CommandID startZipCommand(VLFileManager& fm, AuditScope& audit, std::string_view command, ThreadedCommands::Body body) {
  const CommandID id = fm.threadedCommands().run(command, std::move(body), fm.settings()->longAsyncCompletionDelay);
  audit.setResult(AuditArg::plain(std::to_string(id)));
  return id;
}

}  // namespace

CommandID asyncMovePathToZIPArchive(VLFileManager& fm, const ZipMetadataForms& forms, const ZipMoveArguments& a,
                                    std::shared_ptr<ZipMoveEntries> held) {
  AuditScope audit(fm, "asyncMovePath:toZIPArchiveAtPath:preserveComments:preserveACLs:preserveEAs:",
                   {AuditArg::text(a.item.value_or("(null)")), AuditArg::text(a.archive.value_or("(null)"))});
  const HandedOnce entries(std::move(held));
  auto body = [&forms, a, entries](VLFileManager& m, CommandID) {
    const auto given = entries.take();
    if (!a.item || !a.archive || !given) return ThreadedCommands::Outcome{kParamErr, {}};
    const ZipPreserve preserve{a.comments.value_or(false), a.acls.value_or(false), a.attributes.value_or(true)};
    const int32_t code = perform(m, "movePath:toZIPArchiveAtPath:preserveComments:preserveACLs:preserveEAs:",
                                 {AuditArg::text(*a.item), AuditArg::text(*a.archive)}, movePathToZIPArchive, forms,
                                 *given, preserve)
                             .value;
    return ThreadedCommands::Outcome{code, {}};
  };
  return startZipCommand(fm, audit, "movePathToZIPArchiveThreadedCommand:", std::move(body));
}

CommandID asyncExtractFileFromZIPArchive(VLFileManager& fm, const ZipMetadataForms& forms,
                                         const ZipExtractArguments& a, std::shared_ptr<ZipExtractionEntries> held) {
  AuditScope audit(fm, "asyncExtractFile:fromZIPArchiveAtPath:toPath:applyMetadata:",
                   {AuditArg::text(a.name.value_or("(null)")), AuditArg::text(a.archive.value_or("(null)"))});
  const HandedOnce entries(std::move(held));
  auto body = [&forms, a, entries](VLFileManager& m, CommandID) {
    const auto given = entries.take();
    if (!a.archive || !given) return ThreadedCommands::Outcome{kParamErr, {}};
    const int32_t code =
        perform(m, "extractFile:fromZIPArchiveAtPath:toPath:applyMetadata:",
                {AuditArg::text(a.name.value_or("(null)")), AuditArg::text(*a.archive)}, extractFileFromZIPArchive,
                forms, a.name, *a.archive, a.folder, a.applyMetadata.value_or(false), *given)
            .value;
    return ThreadedCommands::Outcome{code, {}};
  };
  return startZipCommand(fm, audit, "extractFileFromZIPArchiveThreadedCommand:", std::move(body));
}

}  // namespace ha::ops
