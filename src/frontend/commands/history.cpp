/*
 * Answers the commands that create, inspect, test and dispose of change-history queries. A query
 * is known to the client by an identifier, which creation hands out and the other commands take as
 * their first argument. Synchronous commands go through ops::perform, while the asynchronous
 * creations open their own audit scope and answer a number at once. The public handlers mostly
 * just supply the operation name and flags to the shared helpers.
 */
#include "frontend/commands/history.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/history.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// Unsigned because event numbers are read as unsigned 64-bit values; the signed flags are cast by
// the caller.
AuditArg number(uint64_t n) { return AuditArg::plain(std::to_string(n)); }

// Path and device may both be absent and are passed on as optionals, leaving the operation to
// decide. The reply is the new identifier, or nil with the code when none was made.
CommandReply create(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a, int64_t flags) {
  const auto path = a.optionalString(0), device = a.optionalString(1);
  const uint64_t event = a.unsignedLongLongValue(2);
  auto q = ops::perform(*fe.fileManager(), name,
                        {ops::auditResult(path), ops::auditResult(device), number(event), number(uint64_t(flags))},
                        ops::createFSQueryForPath, path, device, event, flags);
  return {q.value.identifier ? Value(*q.value.identifier) : Value(), q.leaves};
}

Value createAsync(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a, int64_t flags) {
  auto& fm = *fe.fileManager();
  // The scope object must stay a named local: it lives until the function returns and so covers
  // the call below, which does not pass through perform. The flags are not among its values,
  // unlike in create.
  AuditScope audit(fm, name,
                   {ops::auditResult(a.optionalString(0)), ops::auditResult(a.optionalString(1)),
                    number(a.unsignedLongLongValue(2))});
  // The number is tagged as a long long, so it keeps its 64-bit type in the reply whatever its
  // size.
  return Value::integer(
      ops::asyncCreateFSQueryForPath(fm, a.optionalString(0), a.optionalString(1), a.unsignedLongLongValue(2), flags),
      NumType::LongLong);
}

using TestOp = ops::Outcome<ops::QueryAnswer> (*)(VLFileManager&, macfs::Store&, const ops::QueryText&,
                                                  const ops::QueryText&);
// Both tests share this body, so an operation passed in must match TestOp exactly. The answer is
// sent whatever the code is.
CommandReply test(VLCoreFileManager& fe, std::string_view name, TestOp op, const CommandArgs& a) {
  const auto id = a.optionalString(0), path = a.optionalString(1);
  auto r = ops::perform(*fe.fileManager(), name, {ops::auditResult(id), ops::auditResult(path)}, op, id, path);
  return {Value(r.value.answer), r.leaves};
}

// Takes its argument by value, so the content can be moved out instead of copied; an unset value
// becomes nil.
Value optional(ops::QueryValue v) { return v.value ? std::move(*v.value) : Value(); }

}  // namespace

CommandReply createFSQueryForPathDeviceIDAndReferenceEvent(VLCoreFileManager& fe, const CommandArgs& a) {
  // The variant without flags is the same creation with flags of 0.
  return create(fe, "createFSQueryForPath:deviceID:andReferenceEvent:", a, 0);
}
CommandReply createFSQueryForPathDeviceIDReferenceEventAndFlags(VLCoreFileManager& fe, const CommandArgs& a) {
  return create(fe, "createFSQueryForPath:deviceID:referenceEvent:andFlags:", a, a.longValue(3));
}
CommandReply asyncCreateFSQueryForPathDeviceIDAndReferenceEvent(VLCoreFileManager& fe, const CommandArgs& a) {
  return createAsync(fe, "asyncCreateFSQueryForPath:deviceID:andReferenceEvent:", a, 0);
}
CommandReply asyncCreateFSQueryForPathDeviceIDReferenceEventAndFlags(VLCoreFileManager& fe, const CommandArgs& a) {
  return createAsync(fe, "asyncCreateFSQueryForPath:deviceID:referenceEvent:andFlags:", a, a.longValue(3));
}
CommandReply getInfoForFSQuery(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto id = a.optionalString(0);
  return replyOf(
      ops::perform(*fe.fileManager(), "getInfoForFSQuery:", {ops::auditResult(id)}, ops::getInfoForFSQuery, id),
      optional);
}
CommandReply testFSQueryForChangeAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return test(fe, "testFSQuery:forChangeAtPath:", ops::testFSQueryForChangeAtPath, a);
}
CommandReply testFSQueryForChangeBeneathPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return test(fe, "testFSQuery:forChangeBeneathPath:", ops::testFSQueryForChangeBeneathPath, a);
}
// There is no result to send, so the reply is nil and success or failure shows only in the code.
CommandReply disposeFSQuery(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto id = a.optionalString(0);
  return {Value(),
          ops::perform(*fe.fileManager(), "disposeFSQuery:", {ops::auditResult(id)}, ops::disposeFSQuery, id).leaves};
}
CommandReply retrieveRawFSQuery(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto id = a.optionalString(0);
  return replyOf(
      ops::perform(*fe.fileManager(), "retrieveRawFSQuery:", {ops::auditResult(id)}, ops::retrieveRawFSQuery, id),
      optional);
}

}  // namespace ha::cmd
