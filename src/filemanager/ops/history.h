#pragma once
// The change-history queries of a manager: which parts of a folder's tree changed since an
// ID of its volume's change journal (macfs/change_history.h), kept by identifier until the
// client disposes of them. Every operation clears the last error and sets none.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/threaded_command_record.h"
#include "base/value.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/history_query.h"
#include "filemanager/ops/outcome.h"

namespace ha::ops {

using QueryText = std::optional<std::string>;

struct NewQuery {
  std::optional<std::string> identifier;
};
AuditArg auditResult(const NewQuery& q);
// A test's answer.
struct QueryAnswer {
  int32_t answer = kTestCannotTell;
};
AuditArg auditResult(const QueryAnswer& a);
// Information or an archive; none for an unknown identifier.
struct QueryValue {
  std::optional<Value> value;
};
AuditArg auditResult(const QueryValue& v);

// Builds a query without keeping it: nothing when the path's volume has no statfs record,
// keeps no journal, or the path lies outside its mount point. A reference of 0 establishes
// a new base (the journal's latest ID, no tree); otherwise every record after the reference
// up to the latest ID is folded into the tree.
std::shared_ptr<VLFFSEventQuery> buildFSEventQuery(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                                   uint64_t referenceEvent, int64_t flags);

// createFSQueryForPath:deviceID:referenceEvent:andFlags: without a device string a new base;
// with one that is not the volume's journal identifier (a reset store, another volume), a
// new base too.
Outcome<NewQuery> createFSQueryForPath(VLFileManager& fm, macfs::Store& store, const QueryText& path,
                                       const QueryText& deviceID, uint64_t referenceEvent, int64_t flags);
// The same on a threaded command, waited for up to the long completion delay; the
// identifier (or nothing) is the command's result, its code always 0.
CommandID asyncCreateFSQueryForPath(VLFileManager& fm, const QueryText& path, const QueryText& deviceID,
                                    uint64_t referenceEvent, int64_t flags);

// "path", "devID", "sEventID", "lEventID", "evWrap"; nothing for an unknown identifier.
Outcome<QueryValue> getInfoForFSQuery(VLFileManager& fm, macfs::Store& store, const QueryText& id);
// 1 changed, 0 unchanged, -1 cannot tell; beneath: 2 for changes only beneath the path.
Outcome<QueryAnswer> testFSQueryForChangeAtPath(VLFileManager& fm, macfs::Store& store, const QueryText& id,
                                            const QueryText& path);
Outcome<QueryAnswer> testFSQueryForChangeBeneathPath(VLFileManager& fm, macfs::Store& store, const QueryText& id,
                                                 const QueryText& path);
Outcome<bool> disposeFSQuery(VLFileManager& fm, macfs::Store& store, const QueryText& id);
// The query archived as the root object of a sequential archive; nothing for an unknown one.
Outcome<QueryValue> retrieveRawFSQuery(VLFileManager& fm, macfs::Store& store, const QueryText& id);

}  // namespace ha::ops
