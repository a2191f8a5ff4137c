/*
 * Turns a folder path into an array Value of its items, through two collectors that share the
 * folder's resolution and the retry loop. resolveCollectedFolder runs once for a call; withRetries
 * then repeats an attempt, and each attempt builds its result from nothing, so entries of a
 * broken-off reading are not mixed into the next. The main attempt gathers CollectedEntry rows
 * from bulk reads, the alternate one dictionaries made item by item. Both may set packages aside
 * until the listing has ended and then add their totals. The asynchronous function runs the main
 * collector inside a threaded command.
 */
#include "filemanager/ops/folder_collection.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/macfs/held_folders.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/account_names.h"
#include "filemanager/ops/aggregation.h"
#include "filemanager/ops/alias_files.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_bulk.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/collected_entries.h"
#include "filemanager/ops/collected_entry.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/packages.h"
#include "filemanager/ops/path_names.h"
#include "filemanager/ops/paths.h"
#include "filemanager/ops/posix_calls.h"
#include "filemanager/ops/references.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

constexpr int kFolderCollectionAttempts = 16;
constexpr int kMaxLinksFollowed = 32;
constexpr int kDarwinELOOPCode = 62;
constexpr int kNotAFolderCode = 20;  // ENOTDIR
constexpr int kAccessDeniedErr = -5000;
// The two narrower masks are this one with bits cleared, 0x8000 in the first and 0xC in the
// second, so and-ing them leaves out both: 0xB5FFF & 0xBDFF3 is 0xB5FF3.
constexpr uint32_t kEntryFields = 0xBDFFF;
constexpr uint32_t kEntryFieldsWithoutRsrc = 0xB5FFF;
constexpr uint32_t kEntryFieldsWithoutVolume = 0xBDFF3;
constexpr uint16_t kAliasFinderFlag = 0x8000;
constexpr uint32_t kLinkFinderType = 0x736C6E6B;  // 'slnk'
constexpr uint64_t kAltCollectInfoLines = 0x200;
// Items a bulk read of the main collector: each read checks the folder twice (where it is,
// whether it changed), which in batches of the client's 16 cost more than an item's own calls.
constexpr uint32_t kCollectorBatch = 64;

enum class Collector { Main, Alternate };

struct Collected {
  int32_t code = 0;
  std::optional<Value> array;
};

// Compares whole strings: "/dev" matches, "/dev/" and "/dev/fd" do not. The resolver therefore
// standardizes paths and trims an alias target's trailing slashes before it asks.
bool isSpecialFolderPath(const std::string& path) {
  for (const std::string& special : {SystemPaths::get(SystemPath::VolumesRoot), std::string("/dev"),
                                    std::string("/.vol"), std::string("/Network")})
    if (path == special) return true;
  return false;
}

// Kernel and device file systems: their folders are no user data.
bool isOnSystemFileSystem(macfs::Store& store, const std::string& path) {
  // A path whose volume cannot be read counts as ordinary, so this check alone does not refuse it.
  auto volume = store.volumeStatus(path);
  if (!volume) return false;
  for (const char* type : {"proc", "sysfs", "devtmpfs", "cgroup", "cgroup2"})
    if (volume->fsTypeName == type) return true;
  // Reached when no type name matched: the number of the file system decides then, so either one
  // is enough.
  switch (volume->type) {
    case 0x9FA0:      // proc
    case 0x62656572:  // sysfs
    case 0x27E0EB:    // cgroup
    case 0x63677270:  // cgroup2
      return true;
    default:
      return false;
  }
}

// Three outcomes: a path with code 0, no path with an error, and no path with code 0, a quiet
// refusal that reaches the client as no array and no error.
struct ResolvedFolder {
  int32_t code = 0;
  std::optional<std::string> path;  // none: refused or missing, with `code`
};

// Steps 1 to 5 of both collectors: the folder to collect.
ResolvedFolder resolveCollectedFolder(VLFileManager& fm, macfs::Store& store, const std::string& given, uint32_t flags,
                                      Collector collector) {
  const bool special = flags & kCollectSpecialFolders;
  const int32_t refused = collector == Collector::Main ? 0 : kNotAFolderCode;
  const std::string path =
      macfs::isHeldFolderOwnPath(given) ? given : standardizePath(fm, store, given).value.value_or(given);
  if (!special && isSpecialFolderPath(path)) return {0, {}};
  auto item = fileExistsAtPath(fm, store, path).value;
  if (!item.exists) return {kFileNotFoundErr, {}};
  std::string resolved = path;
  // A link does not count as a folder yet, whatever `isDirectory` says of it; the loop below
  // decides by the item at the end of the chain.
  bool isFolder = item.isDirectory && !item.isSymbolicLink;
  if (item.isSymbolicLink) {
    int links = 0;
    for (;;) {
      // Counted before the link is read: 32 links are followed and the 33rd ends with 62, which
      // also stops links that point at each other.
      if (++links > kMaxLinksFollowed) return {kDarwinELOOPCode, {}};
      auto target = store.linkDestination(resolved);
      if (!target) return {kFileNotFoundErr, {}};
      // A relative target counts from the folder of the link itself: "/a/b/c" pointing to "../d"
      // is joined as "/a/b/../d" and then standardized.
      const std::string next =
          !target->empty() && target->front() == '/' ? *target
                                                     : macfs::joinPath(macfs::splitPath(resolved).parent, *target);
      resolved = standardizePath(fm, store, next).value.value_or(next);
      auto at = fileExistsAtPath(fm, store, resolved).value;
      if (!at.exists) return {collector == Collector::Main ? kFileNotFoundErr : kNotAFolderCode, {}};
      if (!at.isSymbolicLink) {
        isFolder = at.isDirectory;
        break;
      }
    }
  } else if (!isFolder) {
    auto alias = passivelyResolveAliasFileAtNSPath(fm, store, path).value;
    // Only a path other than the file's own means that an alias was resolved; otherwise `isFolder`
    // stays false and the file is refused below.
    if (alias.path && *alias.path != path) {
      resolved = *alias.path;
      while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
      isFolder = alias.isDirectory;
    }
  }
  if (special) return isFolder ? ResolvedFolder{0, resolved} : ResolvedFolder{refused, {}};
  // The special folders are checked a second time because a link or an alias may lead to one from
  // a harmless-looking path.
  if (!isFolder || isSpecialFolderPath(resolved) || isOnSystemFileSystem(store, resolved)) return {refused, {}};
  return {0, resolved};
}

bool abortRequested(VLFileManager& fm, CommandID command) {
  // Command 0 is a call made outside the threaded commands, which has no state to look up. A
  // command whose state is not found counts as not aborted.
  if (command == 0) return false;
  auto state = fm.threadedCommands().copyState(command);
  return state && state->abort.isOn();
}

void addTotals(const AggregateTotals& totals, Value::Dictionary& entry) {
  // "pd" is left out when the totals carry no date, while "ps" and "pv" are written even when they
  // are 0.
  if (totals.date) entry["pd"] = Value::date(*totals.date);
  entry["ps"] = Value::uinteger(totals.size, NumType::ULongLong);
  entry["pv"] = Value::uinteger(totals.valence, NumType::UInt);
}

// One entry of the main collector; `code` not 0 when it failed.
struct EntryBuilt {
  int32_t code = 0;
  CollectedEntry entry;
};

// `metadata` is the snapshot the catalog record was made from: the status record is its
// lstatPath form.
EntryBuilt mainCollectorEntry(VLFileManager& fm, macfs::Store& store, const std::string& folder, std::string name,
                              FSCatalogInfo record, const macfs::ItemRef& ref, const macfs::ItemMetadata& metadata,
                              std::optional<bool> hasAttributes, uint32_t flags,
                              const VLIDMappingDelegateProtocol* delegate) {
  const std::string path = macfs::joinPath(folder, name);
  StructStat status = statRecordOf(metadata, nullptr);
  const bool isLink = (status.st_mode & S_IFMT) == S_IFLNK;
  uint32_t type;
  std::memcpy(&type, record.finderInfo, 4);
  // A Finder type of 'slnk' on an item that is no symbolic link would make it look like one. Type
  // and creator (the first 8 bytes) are cleared, and of the flags behind them only 0x8000 goes:
  // 0xA000 becomes 0x2000. `record` is a copy, so the batch keeps its own values.
  if (type == kLinkFinderType && !isLink) {
    std::memset(record.finderInfo, 0, 8);
    uint16_t finderFlags;
    std::memcpy(&finderFlags, record.finderInfo + 8, 2);
    finderFlags &= ~kAliasFinderFlag;
    std::memcpy(record.finderInfo + 8, &finderFlags, 2);
  }
  bool isPackage = false;
  // The listing read the folder's metadata just now: no second look-up by its path.
  if (record.nodeFlags & kNodeIsDirectory) isPackage = isFolderAPackage(name, metadata);
  // Both rule calls change the record and the status in place, so they must come before the two
  // are turned into bytes below. Without a delegate the group bits are not narrowed.
  applyCollectedRecordRules(store, path, &record, &status, MountMark::No);
  if (delegate) narrowGroupBitsForClient(store, path, &record, &status, metadata.posixAccessAcl);

  EntryBuilt built;
  // `name` is moved away here; `path` and `isPackage`, which need it, are worked out above.
  built.entry = {RecordBytes(catalogForCollection(record, delegate)), ref, std::move(name), isPackage,
                 RecordBytes(statusForCollection(status, delegate))};
  built.entry.aclAttributes = metadata.aclAttributes;
  // With no flags there are no optional keys to add, and the call is saved for the plain listing.
  if (flags != 0)
    built.code =
        addOptionalCollectedKeys(fm, store, path, flags, {isLink, isPackage, hasAttributes, metadata.aclAttributes},
                                 built.entry.optional);
  return built;
}

// With the package totals flag alone every package is held back. With kCollectNoAppTotals as well,
// application packages go straight into the result and other packages still wait.
bool holdsBackForTotals(uint32_t flags, bool isPackage, const std::string& name) {
  return (flags & kCollectPackageTotals) && isPackage && !((flags & kCollectNoAppTotals) && isApplicationPackage(name));
}

// How the main collector reads: the facts read ahead on a second thread, and each entry's
// reference read (a client's reply always carries one).
struct CollectorReads {
  bool ahead = true;
  bool references = true;
};

// One attempt of the main collector.
Collected mainCollectorAttempt(VLFileManager& fm, macfs::Store& store, const std::string& folder, uint32_t flags,
                               CommandID command, const VLIDMappingDelegateProtocol* delegate, CollectorReads reads) {
  auto result = std::make_shared<CollectedEntries>();
  std::vector<CollectedEntry> held;
  // A folder the caller holds is read through its descriptor, with no reference made of it
  // and no look-up by the path it has now, when its entries need no references either (which
  // are made from the paths the items have now).
  const bool heldFolder = !reads.references && macfs::isHeldFolderOwnPath(folder);
  auto ref = heldFolder ? ReferenceResult{} : convertNSPath(fm, store, folder).value;
  if (!heldFolder && (ref.code != 0 || !ref.ref)) {
    const auto settings = fm.settings();
    if (ref.code == kIOErr) {
      logError("I/O error on convertNSPath:toFSRef: for path: %s", folder.c_str());
      logError("Aux data flages: %0X", flags);
      logError("Alt API flags: %0llX", static_cast<unsigned long long>(settings->altAPIBehaviors()));
      logError("Alt info collection: %s", (settings->altAPIBehaviors() & kAltCollectInfoLines) ? "YES" : "NO");
      logError("Skip FSRefs: %s", (flags & kCollectOmitReference) ? "Yes" : "No");
      if (flags & kCollectOmitReference) {
        logError("Retrying with altCollectContentsOfFolderAtPath:auxData:asyncCommandID:mappingDelegate:");
        // The folder has already passed the refusals, so kCollectSpecialFolders, which
        // mainCollection took out of the flags, is put back to keep the alternate collector from
        // refusing it again. That call makes its own retries.
        auto alt = altCollectContentsOfFolderAtPath(fm, store, folder, flags | kCollectSpecialFolders, command, delegate);
        return {alt.leaves.value(), std::move(alt.value)};
      }
    }
    // The empty array beside a code is a signal: mainCollection sees both and does not try again,
    // unlike the failures below, which return no array.
    return {ref.code, Value::array()};
  }
  auto opened =
      heldFolder ? openIteratorForHeldFolder(fm, store, folder).value : openIteratorForFolder(fm, store, *ref.ref).value;
  if (opened.code != 0) return {opened.code, {}};
  // Removes the iterator on every way out from here: a cancel, a changed folder, a failed entry or
  // success. It is made only after the opening succeeded, so there is an iterator to remove.
  struct Closer {
    VLFileManager& fm;
    uint64_t iterator;
    ~Closer() { fm.folderIterators().remove(iterator); }
  } closer{fm, opened.iterator};

  const auto settings = fm.settings();
  uint32_t mask = settings->ignoreResourceForks ? kEntryFieldsWithoutRsrc : kEntryFields;
  if (settings->autoCatalogMasks) mask &= kEntryFieldsWithoutVolume;
  for (bool last = false; !last;) {
    if (abortRequested(fm, command)) return {kUserCanceledErr, {}};
    auto batch = getBulkCatalogInfo(fm, store, mask, opened.iterator, nullptr,
                                    {.records = true, .refs = reads.references, .names = false,
                                     .refsOfOtherItems = true, .posixNames = true, .metadata = true,
                                     .readAhead = reads.ahead, .most = kCollectorBatch})
                     .value;
    // A change counts only beside success, the end of the list or the changed code itself; any
    // other error is reported as it is. The entries gathered so far are dropped, since they may
    // miss items or hold some twice, and withRetries starts over with a new iterator.
    if (batch.containerChanged && (batch.code == 0 || batch.code == kNoMoreItemsErr || batch.code == kFolderChangedErr)) {
      logError("Directory %s changed while enumerating, starting over...", folder.c_str());
      return {kFolderChangedErr, {}};
    }
    // The end code can come with a last group of items, so `batch.count` entries are still built
    // before the outer loop stops. With 100 items that may be 64 and then 36.
    if (batch.code == kNoMoreItemsErr)
      last = true;
    else if (batch.code != 0)
      return {batch.code, {}};
    for (uint32_t i = 0; i < batch.count; ++i) {
      auto built = mainCollectorEntry(fm, store, folder, std::move(batch.posixNames[i]), batch.records[i],
                                      reads.references ? batch.refs[i] : macfs::ItemRef{}, batch.metadata[i],
                                      batch.clientAttributes[i], flags, delegate);
      // One failed entry ends the whole attempt, so a client does not get a list that silently
      // lacks an item.
      if (built.code != 0) return {built.code, {}};
      if (holdsBackForTotals(flags, built.entry.isPackage, built.entry.name))
        held.push_back(std::move(built.entry));
      else
        result->entries.push_back(std::move(built.entry));
    }
  }
  // Totals walk whole package trees, so they wait until the folder is listed and its iterator has
  // met the end. A long walk between two batches would leave more time for the folder to change.
  for (CollectedEntry& entry : held) {
    if (abortRequested(fm, command)) return {kUserCanceledErr, {}};
    // Totals that are not ok but carry code 0 leave the entry in the result without its "ps" and
    // "pv"; a real code ends the attempt.
    auto totals = aggregateFolder(fm, store, entry.reference, command);
    if (totals.value.ok)
      addTotals(totals.value, entry.optional);
    else if (int32_t code = totals.leaves.value(); code != 0)
      return {code, {}};
    result->entries.push_back(std::move(entry));
  }
  return {0, Value::arrayOfRows(std::move(result))};
}

// One attempt of the alternate collector; `retry` says whether a failure may be retried.
Collected altCollectorAttempt(VLFileManager& fm, macfs::Store& store, const std::string& folder, uint32_t flags,
                              CommandID command, const VLIDMappingDelegateProtocol* delegate, bool* retry) {
  *retry = true;
  // A folder that cannot be listed is not tried again: the code goes back at once with an empty
  // array.
  auto names = store.folderEntries(folder);
  if (!names) {
    *retry = false;
    return {VLFileManager::coerceToCarbonErrorCode(names.error()), Value::array()};
  }
  Value::Array result, packages;
  // Totals are taken out of the flags because this function adds them itself further down, and
  // references are left out of every entry.
  const uint32_t entryFlags = (flags & ~kCollectPackageTotals) | kCollectOmitReference;
  for (const auto& name : *names) {
    const std::string path = macfs::joinPath(folder, name);
    auto info = collectFileInfoAtPath(fm, store, path, entryFlags, delegate);
    const int32_t code = info.leaves.value();
    if (info.value) {
      const Value* package = info.value->find("p");
      if ((flags & kCollectPackageTotals) && package && package->boolValue())
        packages.push_back(std::move(*info.value));
      else
        result.push_back(std::move(*info.value));
      continue;
    }
    // The name was listed a moment ago, so a missing item means the folder changed in between. The
    // attempt is given up and made again with a fresh list.
    if (code == kFileNotFoundErr) {
      logError("Directory %s changed while enumerating, starting over...", folder.c_str());
      return {code, {}};
    }
    // An item that may not be read is left out and the listing goes on; only a process without
    // root privileges logs it.
    if (code == kPermissionErr) {
      if (!VLFileManager::isRunningWithRootPrivileges()) {
        logError("Could not read attributes for: %s", path.c_str());
        logError("Ignoring!");
      }
      continue;
    }
    return {code, {}};
  }
  // Packages are appended after the other items, in the order they were listed, each with its
  // totals if they could be made.
  for (auto& entry : packages) {
    if (abortRequested(fm, command)) {
      *retry = false;
      return {kUserCanceledErr, {}};
    }
    const Value* name = entry.find("n");
    auto totals = altAggregateFolderAtNSPath(fm, store, macfs::joinPath(folder, name ? name->stringValue() : ""), command);
    if (totals.value.ok)
      addTotals(totals.value, entry.dictionaryValue());
    else if (int32_t code = totals.leaves.value(); code != 0)
      return {code, {}};
    result.push_back(std::move(entry));
  }
  return {0, Value::array(std::move(result))};
}

// kAccessDeniedErr ends the main collector at its first attempt, while the alternate one goes on
// trying after it.
bool isNeverRetried(int32_t code, Collector collector) {
  return code == kAttributesTooLarge || code == 89 || code == 3072 || code == kUserCanceledErr ||
         (collector == Collector::Main && code == kAccessDeniedErr);
}

template <class AttemptFn>
Collected withRetries(Collector collector, AttemptFn attempt) {
  // Holds the outcome of the latest attempt only, so after 16 failures the last code is reported.
  // The pause comes before the second and later attempts: success at once costs no wait, and 16
  // failures wait 15 times 0.1 s, 1.5 s in all.
  Collected last;
  for (int n = 0; n < kFolderCollectionAttempts; ++n) {
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool retry = true;
    last = attempt(&retry);
    if (last.code == 0 || !retry || isNeverRetried(last.code, collector)) break;
  }
  return last;
}

Outcome<std::optional<Value>> finished(Collected c) { return {std::move(c.array), LastError::code(c.code)}; }

Outcome<std::optional<Value>> mainCollection(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                             uint32_t auxData, CommandID command,
                                             const VLIDMappingDelegateProtocol* delegate, CollectorReads reads) {
  auto folder = resolveCollectedFolder(fm, store, path, auxData, Collector::Main);
  if (!folder.path) return {std::nullopt, LastError::code(folder.code)};
  // Only the resolution reads kCollectSpecialFolders. Taken out here, it also lets an otherwise
  // empty flag word be 0, which spares each entry the optional keys.
  const uint32_t flags = auxData & ~kCollectSpecialFolders;
  const AccountNamesRemembered owners;  // the same few owners name most entries' access lists
  return finished(withRetries(Collector::Main, [&](bool* retry) {
    auto attempt = mainCollectorAttempt(fm, store, *folder.path, flags, command, delegate, reads);
    // The reference failure answers the (empty) array at once, as the alternate's result does.
    if (attempt.array && attempt.code != 0) *retry = false;
    return attempt;
  }));
}

}  // namespace

Outcome<std::optional<Value>> collectContentsOfFolderAtPath(VLFileManager& fm, macfs::Store& store,
                                                            const std::string& path, uint32_t auxData,
                                                            CommandID command,
                                                            const VLIDMappingDelegateProtocol* delegate) {
  // The empty braces take the defaults of CollectorReads: read ahead, with references.
  return mainCollection(fm, store, path, auxData, command, delegate, {});
}

Outcome<std::optional<Value>> collectContentsOfFolderOnThisThread(VLFileManager& fm, macfs::Store& store,
                                                                  const std::string& path, uint32_t auxData) {
  // Package totals are aggregated through the packages' references.
  const bool references = !(auxData & kCollectOmitReference) || (auxData & kCollectPackageTotals);
  // Omitting references turns them off only without package totals; with both flags they are still
  // read. Command 0 means that no abort is looked for, and a null delegate leaves the group bits
  // as they are.
  return mainCollection(fm, store, path, auxData, 0, nullptr, {.ahead = false, .references = references});
}

Outcome<std::optional<Value>> altCollectContentsOfFolderAtPath(VLFileManager& fm, macfs::Store& store,
                                                               const std::string& path, uint32_t auxData,
                                                               CommandID command,
                                                               const VLIDMappingDelegateProtocol* delegate) {
  auto folder = resolveCollectedFolder(fm, store, path, auxData, Collector::Alternate);
  if (!folder.path) return {std::nullopt, LastError::code(folder.code)};
  const uint32_t flags = auxData & ~kCollectSpecialFolders;
  const AccountNamesRemembered owners;
  return finished(withRetries(Collector::Alternate, [&](bool* retry) {
    return altCollectorAttempt(fm, store, *folder.path, flags, command, delegate, retry);
  }));
}

CommandID asyncCollectContentsOfFolderAtPath(VLFileManager& fm, const std::string& path,
                                             std::shared_ptr<const VLIDMappingDelegateProtocol> delegate,
                                             uint32_t auxData) {
  // Path and delegate are captured by value, so the command does not depend on the caller's
  // variables when it runs later. A collection without an array becomes an empty Value beside its
  // code.
  auto body = [path, delegate, auxData](VLFileManager& manager, CommandID id) {
    auto collected = collectContentsOfFolderAtPath(manager, manager.store(), path, auxData, id, delegate.get());
    return ThreadedCommands::Outcome{collected.leaves.value(), collected.value ? std::move(*collected.value) : Value()};
  };
  return fm.threadedCommands().run("collectContentsOfFolderAtPathThreadedCommand:", std::move(body),
                                   fm.settings()->shortAsyncCompletionDelay / 2);
}

}  // namespace ha::ops
