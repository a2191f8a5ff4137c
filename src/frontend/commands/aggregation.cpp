/*
 * Runs folder totals, by reference or by path, and the removal of sockets, and packs their
 * outcomes into replies. The two waiting forms of aggregation share one four-slot reply, while the
 * asynchronous form answers with the integer its start returned and does its auditing by hand.
 */
#include "frontend/commands/aggregation.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/aggregation.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/socket_removal.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

macfs::ItemRef aggregationFolderReference(const CommandArgs& a) { return macfs::ItemRef{a.fsRef(0)}; }

// The set "0" success, "1" date, "2" size, "3" count; only "0" on failure.
Value aggregationTotalsSet(const ops::AggregateTotals& t) {
  if (!t.ok) return Value::array({Value::boolean(false), Value(), Value(), Value()});
  // The date is optional even on success: a size of 4096 and a count of 3 without a date give
  // true, null, 4096, 3. Readers go by position, so a missing date must keep its slot.
  return Value::array({Value::boolean(true), t.date ? Value::date(*t.date) : Value(),
                       Value::uinteger(t.size, NumType::ULongLong), Value::uinteger(t.valence, NumType::UInt)});
}

}  // namespace

CommandReply aggregateFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "aggregateFolder:forDate:andSize:andValence:", {},
                              ops::aggregateFolder, aggregationFolderReference(a), CommandID(0)),
                 aggregationTotalsSet);
}

CommandReply aggregateFolderAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return replyOf(ops::perform(*fe.fileManager(), "aggregateFolderAtNSPath:forDate:andSize:andValence:",
                              {ops::auditResult(path)}, ops::aggregateFolderAtNSPath, path),
                 aggregationTotalsSet);
}

CommandReply asyncAggregateFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  auto& fm = *fe.fileManager();
  // The scope is opened before the operation starts, so that it spans the call.
  AuditScope audit(fm, "asyncAggregateFolder:", {});
  const auto started = ops::asyncAggregateFolder(fm, aggregationFolderReference(a));
  // The result text and code are built just when auditing is on; the reply below does not depend
  // on them.
  if (fm.auditEnabled()) {
    audit.setResult(AuditArg::plain(std::to_string(started.value)));
    audit.setCode(started.leaves.value());
  }
  return {Value::integer(started.value, NumType::LongLong), started.leaves};
}

CommandReply removeSocketsFromNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return boolReply(ops::perform(*fe.fileManager(), "removeSocketsFromNSPath:", {ops::auditResult(path)},
                                ops::removeSocketsFromNSPath, path));
}

}  // namespace ha::cmd
