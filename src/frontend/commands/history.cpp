#include "frontend/commands/history.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/history.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

ops::QueryText queryText(const CommandArgs& a, size_t i) {
  if (!a.has(i)) return std::nullopt;
  return a.string(i);
}
AuditArg queryTextArg(const ops::QueryText& s) { return s ? AuditArg::text(*s) : AuditArg::plain("(null)"); }
AuditArg number(uint64_t n) { return AuditArg::plain(std::to_string(n)); }

Value create(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a, int64_t flags) {
  const auto path = queryText(a, 0), device = queryText(a, 1);
  const uint64_t event = a.unsignedLongLongValue(2);
  auto q = ops::perform(*fe.fileManager(), name, {queryTextArg(path), queryTextArg(device), number(event), number(uint64_t(flags))},
                        ops::createFSQueryForPath, path, device, event, flags);
  return q.identifier ? Value(*q.identifier) : Value();
}

Value createAsync(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a, int64_t flags) {
  auto& fm = *fe.fileManager();
  AuditScope audit(fm, name, {queryTextArg(queryText(a, 0)), queryTextArg(queryText(a, 1)), number(a.unsignedLongLongValue(2))});
  return Value::integer(ops::asyncCreateFSQueryForPath(fm, queryText(a, 0), queryText(a, 1), a.unsignedLongLongValue(2), flags),
                        NumType::LongLong);
}

using TestOp = ops::Outcome<ops::QueryAnswer> (*)(VLFileManager&, macfs::Store&, const ops::QueryText&, const ops::QueryText&);
Value test(VLCoreFileManager& fe, std::string_view name, TestOp op, const CommandArgs& a) {
  const auto id = queryText(a, 0), path = queryText(a, 1);
  return Value(ops::perform(*fe.fileManager(), name, {queryTextArg(id), queryTextArg(path)}, op, id, path).answer);
}

Value optional(ops::QueryValue v) { return v.value ? std::move(*v.value) : Value(); }

}  // namespace

Value createFSQueryForPathDeviceIDAndReferenceEvent(VLCoreFileManager& fe, const CommandArgs& a) {
  return create(fe, "createFSQueryForPath:deviceID:andReferenceEvent:", a, 0);
}
Value createFSQueryForPathDeviceIDReferenceEventAndFlags(VLCoreFileManager& fe, const CommandArgs& a) {
  return create(fe, "createFSQueryForPath:deviceID:referenceEvent:andFlags:", a, a.longValue(3));
}
Value asyncCreateFSQueryForPathDeviceIDAndReferenceEvent(VLCoreFileManager& fe, const CommandArgs& a) {
  return createAsync(fe, "asyncCreateFSQueryForPath:deviceID:andReferenceEvent:", a, 0);
}
Value asyncCreateFSQueryForPathDeviceIDReferenceEventAndFlags(VLCoreFileManager& fe, const CommandArgs& a) {
  return createAsync(fe, "asyncCreateFSQueryForPath:deviceID:referenceEvent:andFlags:", a, a.longValue(3));
}
Value getInfoForFSQuery(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto id = queryText(a, 0);
  return optional(ops::perform(*fe.fileManager(), "getInfoForFSQuery:", {queryTextArg(id)}, ops::getInfoForFSQuery, id));
}
Value testFSQueryForChangeAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return test(fe, "testFSQuery:forChangeAtPath:", ops::testFSQueryForChangeAtPath, a);
}
Value testFSQueryForChangeBeneathPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return test(fe, "testFSQuery:forChangeBeneathPath:", ops::testFSQueryForChangeBeneathPath, a);
}
Value disposeFSQuery(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto id = queryText(a, 0);
  ops::perform(*fe.fileManager(), "disposeFSQuery:", {queryTextArg(id)}, ops::disposeFSQuery, id);
  return Value();
}
Value retrieveRawFSQuery(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto id = queryText(a, 0);
  return optional(ops::perform(*fe.fileManager(), "retrieveRawFSQuery:", {queryTextArg(id)}, ops::retrieveRawFSQuery, id));
}

}  // namespace ha::cmd
