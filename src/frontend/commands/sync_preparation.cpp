/*
 * Prepares destinations before a sync or copy: it creates paths, lifts protections that would
 * block writing, and chooses temporary file names. Each handler runs one audited operation and
 * answers a flag, mostly together with the values the client has to hold for later. The two
 * temporary name commands share one helper and differ in audit name and counter.
 */
#include "frontend/commands/sync_preparation.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/sync_preparation.h"
#include "filemanager/ops/temporary_copy_names.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// The client's form keeps flags and permissions; it has no place for an ACL text.
constexpr ops::SyncLifts kSyncClientLifts{.flags = true, .permissions = true, .acl = false};

// The audit line records the path and the flag but not the counter.
CommandReply syncTemporaryCopyPath(VLCoreFileManager& fe, const CommandArgs& a, std::string_view operation,
                                   uint32_t counter) {
  auto [chosen, leaves] = ops::perform(*fe.fileManager(), operation,
                                       {AuditArg::text(a.string(0)), AuditArg::plain(a.boolValue(1) ? "YES" : "NO")},
                                       ops::determineTempFileForCopyFromNSPath, a.string(0), a.boolValue(1), counter);
  // The path is sent even when the flag is false, so the client must look at the flag first.
  return {Value::array({Value::boolean(chosen.chosen), Value(chosen.path)}), leaves};
}

}  // namespace

CommandReply constructPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(ops::perform(*fe.fileManager(), "constructPath:", {AuditArg::text(a.string(0))}, ops::constructPath,
                                a.string(0)));
}

CommandReply prepareToSyncToNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [prepared, leaves] =
      ops::perform(*fe.fileManager(), "prepareToSyncToNSPath:restoreBSDFlags:restorePerms:createPath:",
                   {AuditArg::text(a.string(0)), AuditArg::plain(a.boolValue(1) ? "YES" : "NO")},
                   ops::prepareToSyncToNSPath, a.string(0), kSyncClientLifts, a.boolValue(1));
  // Success, flags and permissions go back in this order. The flags are cast to a signed 32-bit
  // number, so a set top bit shows up as a negative value with the same bits.
  return {Value::array({Value::boolean(prepared.ok), Value(int32_t(prepared.restore.flags)),
                        Value(prepared.restore.permissions)}),
          leaves};
}

CommandReply determineTempFileForCopyFromNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // The form without a counter behaves as the other one does with 0.
  return syncTemporaryCopyPath(fe, a, "determineTempFileForCopyFromNSPath:tempFilePath:forceNewFileName:", 0);
}
CommandReply determineTempFileForCopyFromNSPathCounter(VLCoreFileManager& fe, const CommandArgs& a) {
  // The counter is cast without a check, so -1 becomes 4294967295.
  return syncTemporaryCopyPath(
      fe, a, "determineTempFileForCopyFromNSPath:tempFilePath:forceNewFileName:counter:", uint32_t(a.intValue(2)));
}

CommandReply elevateParentPermsToWritableAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [elevated, leaves] = ops::perform(
      *fe.fileManager(), "elevateParentPermsToWritableAtNSPath:parentPerms:", {AuditArg::text(a.string(0))},
      ops::elevateParentPermsToWritableAtNSPath, a.string(0), false);
  // Nothing is kept here: the permissions in the reply are what the client has to remember if it
  // wants to put them back.
  return {Value::array({Value::boolean(elevated.ok), Value(elevated.restore.permissions)}), leaves};
}

}  // namespace ha::cmd
