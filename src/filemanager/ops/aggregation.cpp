#include "filemanager/ops/aggregation.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/classic_dates.h"
#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/catalog_bulk.h"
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

// One folder of a walk: its totals so far and the subfolders still to walk, in order.
template <class Folder>
struct AggregateLevel {
  Folder folder;
  LevelTotals totals;
  std::vector<Folder> subfolders;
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

// The walk itself, the same for both walkers. `read` fills a level's totals and its
// subfolders (0, or the code the walk fails with); `finish` completes a level's totals once
// its subfolders are in. Every failure of a level carries its code, and a subfolder that
// fails fails the walk with that code.
template <class Folder, class Read, class Finish>
int walkTree(VLFileManager& fm, CommandID command, Folder top, Read read, Finish finish, LevelTotals* out) {
  AggregateDepthCount depth(fm);
  std::vector<AggregateLevel<Folder>> levels;
  levels.push_back({std::move(top), {}, {}, 0});
  depth.enter();
  if (int code = read(levels.back())) return code;
  for (;;) {
    AggregateLevel<Folder>& level = levels.back();
    if (level.next < level.subfolders.size()) {
      if (aggregateCommandAborted(fm, command)) return kUserCanceledErr;
      Folder sub = std::move(level.subfolders[level.next++]);
      levels.push_back({std::move(sub), {}, {}, 0});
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

// ---- Main walker ----

std::optional<double> aggregateFolderDate(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& folder) {
  auto call = catalogInfoOfReference(fm, store, folder, kFSCatInfoContentMod);
  if (call.code != 0) return std::nullopt;
  return GU_DateFromUTCDateTime(call.record.contentModDate);
}

// A record that says "slnk" on an item that is no symbolic link loses the type, creator
// and alias flag.
void aggregateRepairLinkType(macfs::Store& store, const macfs::ItemRef& ref, FSCatalogInfo& r) {
  auto path = store.pathForReference(ref);
  if (!path) return;
  auto status = store.itemStatus(*path);
  if (!status || status->kind == macfs::ItemKind::SymbolicLink) return;
  std::memset(r.finderInfo, 0, 8);
  const uint16_t flags = finderFlagsOf(r) & ~kFinderIsAlias;
  std::memcpy(r.finderInfo + 8, &flags, 2);
}

// Closes the folder iterator when the level is read.
struct AggregateIteratorCloser {
  VLFileManager& fm;
  macfs::Store& store;
  uint64_t token;
  // The level is read; a token already gone is nothing to report.
  ~AggregateIteratorCloser() { (void)closeIterator(fm, store, token); }
};

// One folder of the main walk: its items' records, 16 at a time.
int readCatalogLevel(VLFileManager& fm, macfs::Store& store, CommandID command, uint32_t mask,
                     AggregateLevel<macfs::ItemRef>& level) {
  if (level.folder.isNull()) return kParamErr;
  auto opened = openIteratorForFolder(fm, store, level.folder).value;
  if (opened.code != 0) return opened.code;
  AggregateIteratorCloser closer{fm, store, opened.iterator};
  level.totals.date = aggregateFolderDate(fm, store, level.folder);
  for (;;) {
    if (aggregateCommandAborted(fm, command)) return kUserCanceledErr;
    auto bulk = getBulkCatalogInfo(fm, store, mask, opened.iterator, nullptr, {.records = true, .refs = true, .refsOfOtherItems = false}).value;
    if (bulk.containerChanged && (bulk.code == 0 || bulk.code == kFolderChangedErr)) {
      logError("Directory changed while aggregating.");
      return kFolderChangedErr;
    }
    if (bulk.code != 0 && bulk.code != kNoMoreItemsErr) return bulk.code;
    if (aggregateManagerAborted(fm)) return kUserCanceledErr;
    for (uint32_t i = 0; i < bulk.count; ++i) {
      FSCatalogInfo& r = bulk.records[i];
      if (finderTypeOf(r) == kSymbolicLinkType) aggregateRepairLinkType(store, bulk.refs[i], r);
      const uint32_t type = finderTypeOf(r);
      const bool alias = VLFileManager::isAliasTypeCode(type) || (finderFlagsOf(r) & kFinderIsAlias);
      if (type != kSymbolicLinkType && !alias) {
        level.totals.joinDate(GU_DateFromUTCDateTime(r.contentModDate));
        if (r.nodeFlags & kNodeIsDirectory) {
          level.subfolders.push_back(bulk.refs[i]);
        } else {
          level.totals.size += r.dataLogicalSize + r.rsrcLogicalSize;
          level.totals.valence += 1;
        }
      }
      if (aggregateManagerAborted(fm)) return kUserCanceledErr;
    }
    if (bulk.code == kNoMoreItemsErr) return 0;
  }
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

struct PathWalkRules {
  CommandID command;
  bool byStatus;
  bool ignoreResourceForks;
};

// One item by its status, Finder info and resource fork size. 0, or the failure's code.
int readItemByStatus(macfs::Store& store, const PathWalkRules& rules, const std::string& path,
                     AggregateLevel<std::string>& level) {
  auto status = store.itemStatus(path);
  if (!status) return status.error();
  if (status->kind == macfs::ItemKind::Directory) {
    level.subfolders.push_back(path);
    return 0;
  }
  if (status->kind != macfs::ItemKind::File) return 0;
  auto info = store.attribute(macfs::Item::atPath(path), "com.apple.FinderInfo", macfs::LinkMode::Link);
  if (info && info->size() >= 10) {
    macfs::FinderInfo stored{};
    std::memcpy(stored.data(), info->data(), std::min(info->size(), stored.size()));
    if (aggregateStoredAlias(stored)) return 0;
  }
  uint64_t size = status->size;
  if (!rules.ignoreResourceForks)
    if (auto rsrc = store.resourceForkSizes(path)) size += rsrc->logical;
  level.totals.size += size;
  level.totals.valence += 1;
  level.totals.joinDate(aggregateDateOf(status->modified));
  return 0;
}

// One folder of the alternate walk.
int readPathLevel(VLFileManager& fm, macfs::Store& store, const PathWalkRules& rules,
                  AggregateLevel<std::string>& level) {
  if (aggregateCommandAborted(fm, rules.command) || aggregateManagerAborted(fm)) return kUserCanceledErr;
  auto own = store.itemStatus(level.folder);
  if (!own) return own.error();
  level.totals.date = aggregateDateOf(own->modified);
  auto names = store.folderEntries(level.folder);
  if (!names) return VLFileManager::coerceToCarbonErrorCode(names.error());
  AttributeRequest request;
  request.common = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_OBJTYPE | ATTR_CMN_MODTIME | ATTR_CMN_FNDRINFO;
  request.file = ATTR_FILE_DATALENGTH | (rules.ignoreResourceForks ? 0 : ATTR_FILE_RSRCLENGTH);
  for (const auto& name : *names) {
    const std::string path = macfs::joinPath(level.folder, name);
    bool byStatus = rules.byStatus;
    if (!byStatus) {
      auto reply = getAttributeList(store, path, request);
      if (reply) {
        if (reply->objectType == kObjectFolder) {
          level.subfolders.push_back(path);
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
      if (int code = readItemByStatus(store, rules, path, level)) return code;
    if (aggregateCommandAborted(fm, rules.command) || aggregateManagerAborted(fm)) return kUserCanceledErr;
  }
  return 0;
}

}  // namespace

AuditArg auditResult(const AggregateTotals& t) {
  if (!t.ok) return AuditArg::plain("NO");
  return AuditArg::plain("YES size: " + std::to_string(t.size) + " valence: " + std::to_string(t.valence));
}

Outcome<AggregateTotals> aggregateFolder(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& folder,
                                         CommandID command) {
  const auto settings = fm.settings();
  if (settings->altAPIBehaviors() & kAltAggregateByPath) {
    if (folder.isNull()) return {{}, LastError::code(kParamErr)};
    auto path = store.pathForReference(folder);
    if (!path) return {{}, LastError::code(path.error())};
    return altAggregateFolderAtNSPath(fm, store, *path, command);
  }
  const uint32_t mask = settings->ignoreResourceForks ? kAggregateMask : kAggregateMaskWithResources;
  LevelTotals totals;
  const int code = walkTree(
      fm, command, folder,
      [&](AggregateLevel<macfs::ItemRef>& level) { return readCatalogLevel(fm, store, command, mask, level); },
      [&](AggregateLevel<macfs::ItemRef>& level) {
        if (!level.totals.date) level.totals.date = aggregateFolderDate(fm, store, level.folder);
      },
      &totals);
  return aggregateOutcome(code, totals);
}

Outcome<AggregateTotals> aggregateFolderAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                 const std::optional<std::string>& path) {
  if (fm.settings()->altAPIBehaviors() & kAltAggregateByPath) return altAggregateFolderAtNSPath(fm, store, path);
  if (!path) return {{}, LastError::code(kParamErr)};
  auto ref = store.referenceForPath(*path);
  if (!ref) return {{}, LastError::code(ref.error())};
  return aggregateFolder(fm, store, *ref);
}

Outcome<AggregateTotals> altAggregateFolderAtNSPath(VLFileManager& fm, macfs::Store& store,
                                                    const std::optional<std::string>& path, CommandID command) {
  if (!path) return {{}, LastError::code(kDarwinEINVAL)};
  const auto settings = fm.settings();
  const PathWalkRules rules{command, (settings->altAPIBehaviors() & kAltAggregateByStatus) != 0,
                            settings->ignoreResourceForks};
  LevelTotals totals;
  const int code = walkTree(
      fm, command, *path,
      [&](AggregateLevel<std::string>& level) { return readPathLevel(fm, store, rules, level); },
      [](AggregateLevel<std::string>&) {}, &totals);
  return aggregateOutcome(code, totals);
}

Outcome<CommandID> asyncAggregateFolder(VLFileManager& fm, const macfs::ItemRef& folder) {
  if (folder.isNull()) return {0, LastError::code(kParamErr)};
  Value::Dictionary arguments;
  arguments["VLFM_src_fsref"] = Value(Bytes(folder.bytes.begin(), folder.bytes.end()));
  return {fm.threadedCommands().run("aggregateFolderThreadedCommand:", std::move(arguments),
                                    aggregateFolderThreadedCommand, fm.settings()->shortAsyncCompletionDelay / 2),
          LastError::code(0)};
}

ThreadedCommands::Outcome aggregateFolderThreadedCommand(VLFileManager& fm, CommandID command,
                                                         const Value::Dictionary& arguments) {
  auto it = arguments.find("VLFM_src_fsref");
  if (it == arguments.end() || !it->second.isData()) return {kParamErr, {}};
  macfs::ItemRef folder;
  const Bytes& bytes = it->second.dataValue();
  std::memcpy(folder.bytes.data(), bytes.data(), std::min(bytes.size(), folder.bytes.size()));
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
