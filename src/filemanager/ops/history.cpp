/*
 * Turns a path and a journal position into a change query, keeps it with the manager, and serves
 * later calls by looking it up by identifier. Building standardizes the path, reads the volume's
 * status and journal, splits the path into mount point and relative base, then folds the records
 * into the query's tree one by one. Base path and case rule must be set before the first record,
 * because the tree filters records and names its nodes by them. Tests standardize their path in
 * the same way, so that it can be compared with the stored mount point.
 */
#include "filemanager/ops/history.h"

#include "base/archive/sequential_archive.h"
#include "base/console_log.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/volume_formats.h"
#include "filemanager/ops/path_names.h"

namespace ha::ops {
namespace {

constexpr LastError kCleared = LastError::code(0);

// Null both for an absent identifier and for one that no kept query has, so callers need a single
// check.
std::shared_ptr<VLFFSEventQuery> find(VLFileManager& fm, const QueryText& id) {
  return id ? fm.fsEventQueries().find(*id) : nullptr;
}

int32_t testQuery(VLFileManager& fm, macfs::Store& store, const QueryText& id, const QueryText& path, bool beneath) {
  auto q = find(fm, id);
  if (!q || !path) return kTestCannotTell;
  // A path that cannot be standardized is tested as given; the query then answers "cannot tell"
  // unless it starts with the mount point.
  const std::string standardized = standardizePath(fm, store, *path).value.value_or(*path);
  return beneath ? q->testForChangeBeneathPath(standardized) : q->testForChangeAtPath(standardized);
}

void debugLine(const VLFFSEventQuery& q, const char* format, const std::string& value) {
  if (q.debugMode) logf(format, value.c_str());
}

}  // namespace

AuditArg auditResult(const QueryAnswer& a) { return AuditArg::plain(std::to_string(a.answer)); }
AuditArg auditResult(const QueryValue& v) { return AuditArg::plain(v.value ? v.value->describe() : "(null)"); }
AuditArg auditResult(const NewQuery& q) { return q.identifier ? AuditArg::text(*q.identifier) : AuditArg::plain("(null)"); }

std::shared_ptr<VLFFSEventQuery> buildFSEventQuery(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                   uint64_t referenceEvent, int64_t flags) {
  auto q = std::make_shared<VLFFSEventQuery>();
  q->debugMode = flags & kQueryDebug;
  q->aggressiveMode = flags & kQueryAggressive;
  q->ignoreRootPhantoms = flags & kQueryIgnoreRootPhantoms;
  q->inputPath = path;
  const std::string standardized = standardizePath(fm, store, path).value.value_or(path);
  if (q->debugMode) {
    logMessage("-------------- Creating FS Query --------------");
    logf("Input event ID: %llu", static_cast<unsigned long long>(referenceEvent));
    debugLine(*q, "Input path: %s", path);
    debugLine(*q, "Standardized input path: %s", standardized);
  }
  auto volume = store.volumeStatus(standardized);
  if (!volume) {
    debugLine(*q, "%s", "FAIL - could not obtain file system info.");
    return nullptr;
  }
  q->deviceID = volume->fsid[0];
  auto history = store.changeHistory(standardized, referenceEvent ? std::optional(referenceEvent) : std::nullopt);
  if (!history) {
    debugLine(*q, "%s", "FAIL - could not obtain device identifier.");
    return nullptr;
  }
  q->monitoredDeviceGUID = history->deviceUUID;
  debugLine(*q, "Device GUID: %s", q->monitoredDeviceGUID);

  const std::string volumeRoot = volume->mountPoint;
  q->mountPoint = volumeRoot;
  // The mount point gains its slash before the prefix test, so /mnt/vol2/docs is refused on a
  // volume mounted at /mnt/vol. For /mnt/vol/docs the mount point becomes /mnt/vol/ and the
  // relative base docs. When the volume root itself is monitored, no slash is added and the base
  // stays empty, which walk() allows for.
  if (standardized != volumeRoot) {
    if (q->mountPoint.empty() || q->mountPoint.back() != '/') q->mountPoint += "/";
    if (standardized.compare(0, q->mountPoint.size(), q->mountPoint) != 0) return nullptr;
    q->relativeBasePath = standardized.substr(q->mountPoint.size());
    if (!q->relativeBasePath.empty() && q->relativeBasePath.back() == '/') q->relativeBasePath.pop_back();
  }
  debugLine(*q, "Coerced mount point: %s", q->mountPoint);
  q->caseSensitiveFileSystem =
      volume->formatCapabilities && (volume->formatCapabilities->first & macfs::kCapCaseSensitive);
  q->monitoredPath = standardized;

  // No tree is set here, so tests of this query answer "cannot tell"; its only use is the latest
  // ID, from which a later query can start.
  if (referenceEvent == 0 || history->reset) {
    debugLine(*q, "%s", "Null Event ID - creating empty (initial) query.");
    q->startEventID = q->endEventID = history->lastID;
    return q;
  }
  // The tree must exist before the steps below: without one, markRootForRescan and
  // addTreeNodeForPath record no marks.
  q->setTree(ChangeTreeNode{});
  q->startEventID = referenceEvent;
  // Records between the reference and the oldest one kept are gone, or the reference lies
  // beyond the latest ID (the journal's IDs went back): nothing can be told.
  if ((history->oldestRetained > 0 && referenceEvent < history->oldestRetained - 1) ||
      referenceEvent > history->lastID) {
    // With 100 as the oldest record kept, a reference of 99 is still complete, because the first
    // record needed is 100; 98 is not, because record 99 is gone. The check for more than 0 keeps
    // the unsigned subtraction from wrapping round to a huge number.
    q->eventIDsWrapped = true;
    q->markRootForRescan();
  }
  // Asks the store as it is now, not as it was when the record was written, so a folder deleted
  // since then counts as missing.
  auto exists = [&](const std::string& partial) { return bool(store.itemStatus(macfs::joinPath(volumeRoot, partial))); };
  for (const macfs::HistoryRecord& r : history->records) {
    // A gap above the monitored folder covers all of it (the tree's prefix test would drop it).
    const bool gapAbove = (r.flags & kEventMustScanSubDirs) && q->holdsBasePath(r.path);
    if (gapAbove) {
      ++q->eventCounter;
      q->markRootForRescan();
      continue;
    }
    // Only the must-scan bit is handed on; whether IDs were lost has been settled by the range
    // test above.
    q->addTreeNodeForPath(r.path, r.flags & kEventMustScanSubDirs, exists);
  }
  q->endEventID = history->lastID;  // the end of the history counts as delivered
  // The reference is no longer a usable start, so getInfoForFSQuery reports 0 together with
  // evWrap.
  if (q->eventIDsWrapped) q->startEventID = 0;
  if (q->debugMode) {
    logMessage("*** Changed folder dump ***");
    for (const std::string& line : q->dumpLines()) logMessage(line);
    logMessage("*** End of folder dump ***");
    logf("Start event ID: %llu", static_cast<unsigned long long>(q->startEventID));
    logf("  End event ID: %llu", static_cast<unsigned long long>(q->endEventID));
  }
  return q;
}

Outcome<NewQuery> createFSQueryForPath(VLFileManager& fm, macfs::Store& store, const QueryText& path,
                                       const QueryText& deviceID, uint64_t referenceEvent, int64_t flags) {
  if (!path) return {{}, kCleared};
  auto q = buildFSEventQuery(fm, store, *path, deviceID ? referenceEvent : 0, flags);
  // The journal's identifier is known only once a query is built, so a mismatch shows up
  // afterwards and the query is built again as a new base. With reference 0 the first one is a new
  // base already.
  if (q && deviceID && referenceEvent && *deviceID != q->monitoredDeviceGUID) {
    if (flags & kQueryDebug) logMessage("FSQuery device reset!");
    q = buildFSEventQuery(fm, store, *path, 0, flags);
  }
  if (!q) return {{}, kCleared};
  fm.fsEventQueries().put(q);
  return {{q->identifier()}, kCleared};
}

CommandID asyncCreateFSQueryForPath(VLFileManager& fm, const QueryText& path, const QueryText& deviceID,
                                    uint64_t referenceEvent, int64_t flags) {
  // The arguments are captured by copy, since the caller's strings may be gone when the command
  // runs.
  auto body = [path, deviceID, referenceEvent, flags](VLFileManager& m, CommandID) {
    auto outcome = createFSQueryForPath(m, m.store(), path, deviceID, referenceEvent, flags);
    return ThreadedCommands::Outcome{0, outcome.value.identifier ? Value(*outcome.value.identifier) : Value()};
  };
  return fm.threadedCommands().run("asyncCreateFSQueryForPath:deviceID:referenceEvent:andFlags:", std::move(body),
                                   fm.settings()->longAsyncCompletionDelay);
}

Outcome<QueryValue> getInfoForFSQuery(VLFileManager& fm, macfs::Store&, const QueryText& id) {
  auto q = find(fm, id);
  if (!q) return {{}, kCleared};
  Value info = Value::dictionary();
  info.set("path", Value(q->monitoredPath));
  info.set("devID", Value(q->monitoredDeviceGUID));
  info.set("sEventID", Value::uinteger(q->startEventID, NumType::ULongLong));
  info.set("lEventID", Value::uinteger(q->endEventID, NumType::ULongLong));
  info.set("evWrap", Value::boolean(q->eventIDsWrapped));
  return {{info}, kCleared};
}

Outcome<QueryAnswer> testFSQueryForChangeAtPath(VLFileManager& fm, macfs::Store& store, const QueryText& id,
                                            const QueryText& path) {
  return {{testQuery(fm, store, id, path, false)}, kCleared};
}

Outcome<QueryAnswer> testFSQueryForChangeBeneathPath(VLFileManager& fm, macfs::Store& store, const QueryText& id,
                                                 const QueryText& path) {
  return {{testQuery(fm, store, id, path, true)}, kCleared};
}

Outcome<bool> disposeFSQuery(VLFileManager& fm, macfs::Store&, const QueryText& id) {
  return {id && fm.fsEventQueries().take(*id), kCleared};
}

Outcome<QueryValue> retrieveRawFSQuery(VLFileManager& fm, macfs::Store&, const QueryText& id) {
  auto q = find(fm, id);
  if (!q) return {{}, kCleared};
  VLFFSEventQuery::registerArchiveClass();
  auto bytes = archiveSequential(Value::object(q));
  if (!bytes) return {{}, kCleared};
  return {{Value(std::move(*bytes))}, kCleared};
}

}  // namespace ha::ops
