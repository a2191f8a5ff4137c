#include "frontend/commands/aggregation.h"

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
  return Value::array({Value::boolean(true), t.date ? Value::date(*t.date) : Value(),
                       Value::uinteger(t.size, NumType::ULongLong), Value::uinteger(t.valence, NumType::UInt)});
}

}  // namespace

Value aggregateFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  return aggregationTotalsSet(ops::perform(*fe.fileManager(), "aggregateFolder:forDate:andSize:andValence:", {},
                                ops::aggregateFolder, aggregationFolderReference(a), CommandID(0)));
}

Value aggregateFolderAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return aggregationTotalsSet(ops::perform(*fe.fileManager(), "aggregateFolderAtNSPath:forDate:andSize:andValence:",
                                {ops::auditResult(path)}, ops::aggregateFolderAtNSPath, path));
}

Value asyncAggregateFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  auto& fm = *fe.fileManager();
  AuditScope audit(fm, "asyncAggregateFolder:", {});
  const CommandID id = ops::asyncAggregateFolder(fm, aggregationFolderReference(a));
  if (fm.auditEnabled()) audit.setResult(AuditArg::plain(std::to_string(id)));
  return Value::integer(id, NumType::LongLong);
}

Value removeSocketsFromNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  return Value::boolean(ops::perform(*fe.fileManager(), "removeSocketsFromNSPath:", {ops::auditResult(path)},
                                     ops::removeSocketsFromNSPath, path));
}

}  // namespace ha::cmd
