#include "filemanager/ops/aggregation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/classic_dates.h"
#include "base/console_log.h"
#include "base/darwin_errno.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_read.h"
#include "filemanager/ops/edge.h"

namespace ha::ops {
namespace {

// The main walker's fields: node flags, content modification, Finder info, data sizes; and
// the resource sizes unless resource forks are ignored.
constexpr uint32_t kAggregateMask = 0x4842;
constexpr uint32_t kAggregateMaskWithResources = 0xC842;

struct LevelTotals {
  std::optional<double> date;
  uint64_t size = 0;
  uint32_t valence = 0;
  void joinDate(std::optional<double> d) {
    if (d && (!date || *d > *date)) date = d;
  }
};

// One folder of a walk: the folder, held (held_folders.h), its totals so far and the names of
// the subfolders still to walk, in order.
struct AggregateLevel {
  std::unique_ptr<macfs::HeldFolder> folder;
  LevelTotals totals;
  std::vector<std::string> subfolders;
  size_t next = 0;
};

// Counts the folder levels a walk is in on the manager's aggregation depth, and takes them
// off again whichever way the walk ends.
class AggregateDepthCount {
 public:
  explicit AggregateDepthCount(VLFileManager& fm) : depth_(fm.aggregationDepth()) {}
  ~AggregateDepthCount() { depth_ -= entered_; }
  AggregateDepthCount(const AggregateDepthCount&) = delete;
  AggregateDepthCount& operator=(const AggregateDepthCount&) = delete;
  void enter() { ++entered_, ++depth_; }
  void leave() { --entered_, --depth_; }

 private:
  std::atomic<int32_t>& depth_;
  int32_t entered_ = 0;
};

bool aggregateCommandAborted(VLFileManager& fm, CommandID command) {
  if (command == 0) return false;
  auto state = fm.threadedCommands().copyState(command);
  return state && state->abort.isOn();
}
bool aggregateManagerAborted(VLFileManager& fm) { return fm.settings()->abortAggregation; }

// A Darwin errno as the system's text, for the log.
std::string aggregateReason(int darwin) {
  const int linux = linuxErrnoForDarwin(darwin);
  return linux < 0 ? "error " + std::to_string(darwin) : std::string(std::strerror(linux));
}

// The code a walk fails with where a folder cannot be held: a link where a folder was is no
// folder, as when a folder is opened without following links.
int aggregateHoldFailure(int darwinErrno) {
  return classicCode(darwinErrno == kDarwinELOOP ? kDarwinENOTDIR : darwinErrno);
}

// The walk itself, the same for both walkers. Each subfolder is held through the folder
// holding it, by its name, never by a path: the folders on the way down form one trail of
// which only a few are open, so the walk reaches any depth with a few descriptors and no
// path ever grows with it. `read` fills a level's totals and its subfolders (0, or the code
// the walk fails with); `finish` completes a level's totals once its subfolders are in;
// `holdFailure` gives the code for a subfolder that cannot be held (a Darwin errno).
// Every failure of a level carries its code, and a subfolder that fails fails the walk with
// that code.
template <class Read, class Finish>
int walkTree(VLFileManager& fm, macfs::Store& store, CommandID command, std::unique_ptr<macfs::HeldFolder> top,
             Read read, Finish finish, int (*holdFailure)(int), LevelTotals* out) {
  AggregateDepthCount depth(fm);
  std::vector<AggregateLevel> levels;
  levels.push_back({std::move(top), {}, {}, 0});
  depth.enter();
  if (int code = read(levels.back())) return code;
  for (;;) {
    AggregateLevel& level = levels.back();
    if (level.next < level.subfolders.size()) {
      if (aggregateCommandAborted(fm, command)) return kUserCanceledErr;
      auto sub = store.holdFolderEntry(*level.folder, level.subfolders[level.next++]);
      if (!sub) {
        logError("Aggregation could not enter a folder %zu levels down: %s", levels.size(),
                 aggregateReason(sub.error()).c_str());
        return holdFailure(sub.error());
      }
      levels.push_back({std::move(sub.value()), {}, {}, 0});
      depth.enter();
      if (int code = read(levels.back())) return code;
      continue;
    }
    finish(level);
    const LevelTotals done = level.totals;
    levels.pop_back();
    depth.leave();
    if (levels.empty()) {
      *out = done;
      return 0;
    }
    LevelTotals& parent = levels.back().totals;
    parent.size += done.size;
    parent.valence += done.valence + 1;
    parent.joinDate(done.date);
  }
}

// The folder at `path`, held as the path names it: the one look-up by name of a walk. A
// final link is not followed unless `followLink`.
macfs::Result<std::unique_ptr<macfs::HeldFolder>> holdWalkTop(macfs::Store& store, const std::string& path,
                                                              bool followLink) {
  const macfs::PathParts parts = macfs::splitPath(path);
  if (followLink || !macfs::isSingleName(parts.leaf)) return store.holdFolder(path);
  auto holder = store.holdFolder(parts.parent.empty() ? "." : parts.parent);
  if (!holder) return holder;
  return store.holdFolderEntry(**holder, parts.leaf);
}

// ---- Main walker ----

// The folder's own content modification date.
std::optional<double> aggregateFolderDate(macfs::Store& store, const macfs::HeldFolder& folder) {
  auto call = catalogInfoOfPath(store, folder.ownPath(), kFSCatInfoContentMod);
  if (call.code != 0) return std::nullopt;
  return GU_DateFromUTCDateTime(call.record.contentModDate);
}

// A record that says "slnk" on an item that is no symbolic link loses the type, creator
// and alias flag.
void aggregateRepairLinkType(macfs::Store& store, const std::string& entry, FSCatalogInfo& r) {
  auto status = store.itemStatus(entry);
  if (!status || status->kind == macfs::ItemKind::SymbolicLink) return;
  std::memset(r.finderInfo, 0, 8);
  const uint16_t flags = finderFlagsOf(r) & ~kFinderIsAlias;
  std::memcpy(r.finderInfo + 8, &flags, 2);
}

// One folder of the main walk: its items' records, read relative to the held folder as a
// folder iterator reads them. A folder whose entries change while it is read fails the walk.
int readCatalogLevel(VLFileManager& fm, macfs::Store& store, CommandID command, uint32_t mask,
                     AggregateLevel& level) {
  const macfs::HeldFolder& folder = *level.folder;
  const std::string own = folder.ownPath();
  auto cursor = store.openFolder(own);
  if (!cursor) return aggregateHoldFailure(cursor.error());
  const auto openedAt = (*cursor)->times();
  if (!openedAt) return classicCode(openedAt.error());
  level.totals.date = aggregateFolderDate(store, folder);
  const uint32_t bits = effectiveBitmap(*fm.settings(), mask);
  const macfs::EntryWants wants{false, bool(bits & kFSCatInfoRsrcSizes), false};
  const uint32_t batch = std::max<uint32_t>(1, fm.settings()->bulkRetrievalCount());
  bool reportedBadName = false;
  for (uint32_t read = 0;; ++read) {
    if (read % batch == 0 && aggregateCommandAborted(fm, command)) return kUserCanceledErr;
    if (aggregateManagerAborted(fm)) return kUserCanceledErr;
    auto name = (*cursor)->next();
    if (!name) return classicCode(name.error());
    if (!*name) break;
    if (!isValidUtf8(**name)) {  // left out, as listings leave it out
      if (!reportedBadName) logError("Items whose names are not UTF-8 are left out of the aggregation of a folder");
      reportedBadName = true;
      continue;
    }
    const macfs::EntryFacts facts = store.entryFacts(**cursor, own, **name, wants);
    const std::string entry = folder.entryPath(**name);
    auto call = catalogInfoOfPath(store, entry, bits, nullptr, {&facts, nullptr});
    if (call.code == kFileNotFoundErr) continue;  // gone since the folder was read
    if (call.code != 0) return call.code;
    FSCatalogInfo& r = call.record;
    if (finderTypeOf(r) == kSymbolicLinkType) aggregateRepairLinkType(store, entry, r);
    const uint32_t type = finderTypeOf(r);
    const bool alias = VLFileManager::isAliasTypeCode(type) || (finderFlagsOf(r) & kFinderIsAlias);
    if (type == kSymbolicLinkType || alias) continue;
    level.totals.joinDate(GU_DateFromUTCDateTime(r.contentModDate));
    if (r.nodeFlags & kNodeIsDirectory) {
      level.subfolders.push_back(std::move(**name));
    } else {
      level.totals.size += r.dataLogicalSize + r.rsrcLogicalSize;
      level.totals.valence += 1;
    }
  }
  if (auto now = (*cursor)->times(); now && !(*now == *openedAt)) {
    logError("Directory changed while aggregating.");
    return kFolderChangedErr;
  }
  return 0;
}

Outcome<AggregateTotals> aggregateOutcome(int code, const LevelTotals& t) {
  if (code != 0) return {{}, LastError::code(code)};
  return {{true, t.date, t.size, t.valence}, LastError::code(0)};
}

// ---- Alternate walker ----

double aggregateDateOf(const macfs::Timestamp& t) {
  return double(t.seconds) - kSecondsFrom1970To2001 + double(t.nanoseconds) / 1e9;
}

uint16_t aggregateStoredFlags(const macfs::FinderInfo& info) { return uint16_t(info[8] << 8 | info[9]); }
bool aggregateStoredAlias(const macfs::FinderInfo& info) {
  return VLFileManager::isAliasTypeCode(macfs::finderTypeCode(info)) || (aggregateStoredFlags(info) & kFinderIsAlias);
}

// The code the alternate walk fails with where a folder cannot be held: what its look at
// the folder's status (a Darwin errno) or its listing (a classic code) would have answered.
int altAggregateHoldFailure(int darwinErrno) {
  const bool noFolder = darwinErrno == kDarwinENOTDIR || darwinErrno == kDarwinELOOP;
  return noFolder ? classicCode(kDarwinENOTDIR) : darwinErrno;
}

struct PathWalkRules {
  CommandID command;
  bool byStatus;
  bool ignoreResourceForks;
};

// One item by its status, Finder info and resource fork size. 0, or the failure's code.
int readItemByStatus(macfs::Store& store, const PathWalkRules& rules, const std::string& name,
                     const std::string& entry, AggregateLevel& level) {
  auto status = store.itemStatus(entry);
  if (!status) return status.error();
  if (status->kind == macfs::ItemKind::Directory) {
    level.subfolders.push_back(name);
    return 0;
  }
  if (status->kind != macfs::ItemKind::File) return 0;
  auto info = store.attribute(macfs::Item::atPath(entry), "com.apple.FinderInfo", macfs::LinkMode::Link);
  if (info && info->size() >= 10) {
    macfs::FinderInfo stored{};
    std::memcpy(stored.data(), info->data(), std::min(info->size(), stored.size()));
    if (aggregateStoredAlias(stored)) return 0;
  }
  uint64_t size = status->size;
  if (!rules.ignoreResourceForks)
    if (auto rsrc = store.resourceForkSizes(entry)) size += rsrc->logical;
  level.totals.size += size;
  level.totals.valence += 1;
  level.totals.joinDate(aggregateDateOf(status->modified));
  return 0;
}

// One folder of the alternate walk: its entries by name, each read through the held folder.
int readPathLevel(VLFileManager& fm, macfs::Store& store, const PathWalkRules& rules, AggregateLevel& level) {
  if (aggregateCommandAborted(fm, rules.command) || aggregateManagerAborted(fm)) return kUserCanceledErr;
  const macfs::HeldFolder& folder = *level.folder;
  auto own = store.itemStatus(folder.ownPath());
  if (!own) return own.error();
  level.totals.date = aggregateDateOf(own->modified);
  auto names = store.heldFolderNames(folder);
  if (!names) return VLFileManager::coerceToCarbonErrorCode(names.error());
  AttributeRequest request;
  request.common = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_OBJTYPE | ATTR_CMN_MODTIME | ATTR_CMN_FNDRINFO;
  request.file = ATTR_FILE_DATALENGTH | (rules.ignoreResourceForks ? 0 : ATTR_FILE_RSRCLENGTH);
  for (const auto& name : *names) {
    const std::string entry = folder.entryPath(name);
    bool byStatus = rules.byStatus;
    if (!byStatus) {
      auto reply = getAttributeList(store, entry, request);
      if (reply) {
        if (reply->objectType == kObjectFolder) {
          level.subfolders.push_back(name);
        } else if (reply->objectType == kObjectRegular && !aggregateStoredAlias(reply->finderInfo)) {
          level.totals.size += reply->dataLength + reply->rsrcLength;
          level.totals.valence += 1;
          level.totals.joinDate(aggregateDateOf(reply->modified));
        }
      } else if (reply.error() == kDarwinENOTSUP) {
        byStatus = true;
      } else {
        return reply.error();
      }
    }
    if (byStatus)
      if (int code = readItemByStatus(store, rules, name, entry, level)) return code;
    if (aggregateCommandAborted(fm, rules.command) || aggregateManagerAborted(fm)) return kUserCanceledErr;
  }
  return 0;
}

}  // namespace

AuditArg auditResult(const AggregateTotals& t) {
  if (!t.ok) return AuditArg::plain("NO");
  return AuditArg::plain("YES size: " + std::to_string(t.size) + " valence: " + std::to_string(t.valence));
}

namespace {

// The main walk of the folder at `path` (a final link is no folder).
Outcome<AggregateTotals> mainAggregation(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                         CommandID command) {
  auto top = holdWalkTop(store, path, false);
  if (!top) return {{}, LastError::code(aggregateHoldFailure(top.error()))};
  const uint32_t mask = fm.settings()->ignoreResourceForks ? kAggregateMask : kAggregateMaskWithResources;
  LevelTotals totals;
  const int code = walkTree(
      fm, store, command, std::move(top.value()),
      [&](AggregateLevel& level) { return readCatalogLevel(fm, store, command, mask, level); },
      [&](AggregateLevel& level) {
        if (!level.totals.date) level.totals.date = aggregateFolderDate(store, *level.folder);
      },
      aggregateHoldFailure, &totals);
  return aggregateOutcome(code, totals);
}

}  // namespace

Outcome<AggregateTotals> aggregateFolder(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& folder,
                                         CommandID command) {
  if (folder.isNull()) return {{}, LastError::code(kParamErr)};
  auto path = store.pathForReference(folder);
  if (!path) return {{}, LastError::code(path.error())};
  if (fm.settings()->altAPIBehaviors() & kAltAggregateByPath) return altAggregateFolderAtNSPath(fm, store, *path, command);
  return mainAggregation(fm, store, *path, command);
}

Outcome<AggregateTotals> aggregateFolderAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                 const std::optional<std::string>& path) {
  if (fm.settings()->altAPIBehaviors() & kAltAggregateByPath) return altAggregateFolderAtNSPath(fm, store, path);
  if (!path || path->empty()) return {{}, LastError::code(kParamErr)};
  return mainAggregation(fm, store, *path, 0);
}

Outcome<AggregateTotals> altAggregateFolderAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                    const std::optional<std::string>& path, CommandID command) {
  if (!path) return {{}, LastError::code(kDarwinEINVAL)};
  // The folder the path leads to, as its listing by name found it.
  auto top = holdWalkTop(store, *path, true);
  if (!top) return {{}, LastError::code(altAggregateHoldFailure(top.error()))};
  const auto settings = fm.settings();
  const PathWalkRules rules{command, (settings->altAPIBehaviors() & kAltAggregateByStatus) != 0,
                            settings->ignoreResourceForks};
  LevelTotals totals;
  const int code = walkTree(
      fm, store, command, std::move(top.value()), [&](AggregateLevel& level) { return readPathLevel(fm, store, rules, level); },
      [](AggregateLevel&) {}, altAggregateHoldFailure, &totals);
  return aggregateOutcome(code, totals);
}

Outcome<CommandID> asyncAggregateFolder(VLFileManager& fm, const macfs::ItemRef& folder) {
  if (folder.isNull()) return {0, LastError::code(kParamErr)};
  return {fm.threadedCommands().run(
              "aggregateFolderThreadedCommand:",
              [folder](VLFileManager& m, CommandID command) { return aggregateFolderThreadedCommand(m, command, folder); },
              fm.settings()->shortAsyncCompletionDelay / 2),
          LastError::code(0)};
}

ThreadedCommands::Outcome aggregateFolderThreadedCommand(VLFileManager& fm, CommandID command,
                                                         const macfs::ItemRef& folder) {
  const auto aggregated = perform(fm, "aggregateFolder:forDate:andSize:andValence:asyncCommandID:",
                                  {AuditArg::plain(std::to_string(command))}, aggregateFolder, folder, command);
  const AggregateTotals& totals = aggregated.value;
  Value result = Value::dictionary({{"r", Value::boolean(totals.ok)}});
  if (totals.ok) {
    if (totals.date) result.set("rDate", Value::date(*totals.date));
    result.set("rSize", Value::uinteger(totals.size, NumType::ULongLong));
    result.set("rCount", Value::uinteger(totals.valence, NumType::UInt));
  }
  return {aggregated.leaves.value(), std::move(result)};
}

}  // namespace ha::ops
