/*
 * Answers requests for collected file information: one item, one folder within the call, or one
 * folder through a threaded command that the client follows by its ID. Three helpers do this work,
 * and the handlers around them differ in where the flags come from: 0, or argument 1. Single items
 * and the applying of a collection use the session itself as mapping delegate, while folder
 * collections use a snapshot of it. Values the operations don't give become null in the reply, and
 * the leaves they report travel beside the value.
 */
#include "frontend/commands/collected_info.h"
#include "frontend/commands/replies.h"

#include <cstdlib>
#include <memory>

#include "base/console_log.h"
#include "filemanager/ops/collected_entries.h"
#include "filemanager/ops/collected_info.h"
#include "filemanager/ops/collection_applier.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/folder_collection.h"
#include "frontend/core_file_manager.h"
#include "frontend/user_group_mapper.h"

namespace ha::cmd {
namespace {

// Status of a command that is still at work. collectionStatus turns it into 0 before it judges the
// outcome, and sends it as "8" in the running reply.
constexpr int32_t kCommandRunning = 10102;

// A number argument's intValue; 0 when absent.
uint32_t flagWord(const CommandArgs& a, size_t i) { return a.object(i) ? uint32_t(a.object(i)->intValue()) : 0; }

// The session's record form and mapping as they are now, for a collection.
class SessionMappingSnapshot final : public VLIDMappingDelegateProtocol {
 public:
  // The settings are kept by value and the mapper by shared pointer, so a collection on another
  // thread can go on using both after the session has taken others or the handler has returned.
  explicit SessionMappingSnapshot(const VLCoreFileManager& fe)
      : settings_(fe.clientRecordSettings()), mapper_(fe.userGroupMapper()) {}
  VLClientRecordSettings clientRecordSettings() const override { return settings_; }
  uint32_t mapLocalUserToClientID(uint32_t id) const override {
    // With no mapper the ID passes unchanged, so 501 stays 501; the three mappings below follow
    // the same rule.
    return mapper_ ? mapper_->mapServerUserToClientID(id) : id;
  }
  uint32_t mapLocalGroupToClientID(uint32_t id) const override {
    return mapper_ ? mapper_->mapServerGroupToClientID(id) : id;
  }
  uint32_t mapClientUserToLocalID(uint32_t id) const override {
    return mapper_ ? mapper_->mapClientUserToServerID(id) : id;
  }
  uint32_t mapClientGroupToLocalID(uint32_t id) const override {
    return mapper_ ? mapper_->mapClientGroupToServerID(id) : id;
  }
  Bytes catalogInfoForClient(const FSCatalogInfo& info) const override { return catalogInfoToClient(info, form()); }
  Bytes statusForClient(const StructStat& st) const override { return statToClient(st, form()); }

 private:
  // Built anew for each record from the held settings, so byte order and field widths are the same
  // for all records of one collection.
  ClientForm form() const {
    return ClientForm::fromSettings(settings_.byteOrder, settings_.is64Bit, settings_.has64BitINodes);
  }
  VLClientRecordSettings settings_;
  std::shared_ptr<VLUserGroupMapper> mapper_;
};

// The entries a reply can carry: those whose name is text.
Value clientFacingEntries(Value entries, const std::string& folder) {
  bool dropped = false;
  // The list is moved in and the shortened one assigned back; the flag tells that something was
  // left out, not how many entries.
  entries = ops::entriesNamedInText(std::move(entries), &dropped);
  if (dropped) logError("Items whose names are not UTF-8 are left out of the collection of %s", folder.c_str());
  return entries;
}

CommandReply collectedItem(VLCoreFileManager& fe, const std::string& path, uint32_t flags) {
  const VLIDMappingDelegateProtocol* delegate = &fe;
  // The flags are audited as a decimal number, and the same word goes to the operation.
  auto info = ops::perform(*fe.fileManager(), "collectFileInfoAtPath:auxData:mappingDelegate:",
                           {AuditArg::text(path), AuditArg::plain(std::to_string(flags))}, ops::collectFileInfoAtPath,
                           path, flags, delegate);
  // Without a value the reply is null, but the leaves are still passed on.
  return {info.value ? std::move(*info.value) : Value(), info.leaves};
}

CommandReply collectedFolder(VLCoreFileManager& fe, const std::string& path, uint32_t flags) {
  // Taken once: the session's own answers look its mapper up under a lock, four times an item.
  const SessionMappingSnapshot snapshot(fe);
  const VLIDMappingDelegateProtocol* delegate = &snapshot;
  // This form waits for the entries and uses them at once, so it passes 0 as the command ID. The
  // snapshot can therefore live on the stack, unlike the shared one of the threaded form.
  auto entries =
      ops::perform(*fe.fileManager(), "collectContentsOfFolderAtPath:auxData:asyncCommandID:mappingDelegate:",
                   {AuditArg::text(path), AuditArg::plain(std::to_string(flags))}, ops::collectContentsOfFolderAtPath,
                   path, flags, CommandID(0), delegate);
  return {entries.value ? clientFacingEntries(std::move(*entries.value), path) : Value(), entries.leaves};
}

Value collectionStatus(VLCoreFileManager& fe, const std::string& path, uint32_t flags) {
  auto& fm = *fe.fileManager();
  CommandID id;
  {
    // The block ends the audit scope before the status is read, so the scope covers the start of
    // the command and not the reply built from it. The result is turned into text only when
    // auditing is on.
    AuditScope audit(fm, "asyncCollectContentsOfFolderAtPath:mappingDelegate:auxData:",
                     {AuditArg::text(path), AuditArg::plain(std::to_string(flags))});
    // The snapshot is shared with the operation, because the collection may still need it after
    // this function returns.
    id = ops::asyncCollectContentsOfFolderAtPath(fm, path, std::make_shared<SessionMappingSnapshot>(fe), flags);
    if (fm.auditEnabled()) audit.setResult(AuditArg::plain(std::to_string(id)));
  }
  // The sign of the ID carries meaning, but the command table is asked by magnitude: for -7 the
  // command is 7. The signed value is kept for the test below.
  const CommandID command = std::llabs(id);
  const int32_t status = fm.threadedCommands().status(command);
  const int32_t code = status == kCommandRunning ? 0 : status;
  // ID 7 with status 10102 gives code 0 and the running reply, with "A" 7. ID -7 with status 0
  // fails the sign test and goes on to the final reply, and so does ID 7 with a nonzero code such
  // as -43.
  if (id >= 0 && code == 0)
    return Value::dictionary(
        {{"8", Value::integer(kCommandRunning, NumType::Int)}, {"A", Value::integer(id, NumType::LongLong)}});
  Value::Dictionary reply{{"8", Value::integer(code, NumType::Int)}};
  // The results must be fetched before dispose gives the command up. When they are null the reply
  // has no "B", and the command is disposed of all the same.
  Value results = fm.threadedCommands().results(command);
  if (!results.isNull()) reply["B"] = clientFacingEntries(std::move(results), path);
  fm.threadedCommands().dispose(command);
  return Value::dictionary(std::move(reply));
}

}  // namespace

CommandReply collectFileInfoAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return collectedItem(fe, a.string(0), 0);
}

// A missing flags argument reads as 0, which gives the same answer as the form without flags.
CommandReply collectFileInfoAtPathAuxData(VLCoreFileManager& fe, const CommandArgs& a) {
  return collectedItem(fe, a.string(0), flagWord(a, 1));
}

CommandReply collectContentsOfFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return collectedFolder(fe, a.string(0), 0);
}

CommandReply collectContentsOfFolderAtPathAuxData(VLCoreFileManager& fe, const CommandArgs& a) {
  return collectedFolder(fe, a.string(0), flagWord(a, 1));
}

CommandReply asyncCollectContentsOfFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return collectionStatus(fe, a.string(0), 0);
}

CommandReply asyncCollectContentsOfFolderAtPathAuxData(VLCoreFileManager& fe, const CommandArgs& a) {
  return collectionStatus(fe, a.string(0), flagWord(a, 1));
}

CommandReply setFileInfoFromCollection(VLCoreFileManager& fe, const CommandArgs& a) {
  const Value info = a.object(0) ? *a.object(0) : Value();
  const uint32_t flags = flagWord(a, 1);
  const VLIDMappingDelegateProtocol* delegate = &fe;
  // The list exists only if the client asked for it; otherwise the operation gets a null pointer
  // and has nowhere to record failures.
  std::optional<Value::Array> errors;
  if (a.boolValue(2)) errors.emplace();
  const auto applied = ops::perform(*fe.fileManager(), "setFileInfoFromCollection:auxData:errorList:mappingDelegate:",
                                    {AuditArg::plain(std::to_string(flags))}, ops::setFileInfoFromCollection, info,
                                    flags, errors ? &*errors : nullptr, delegate);
  // The reply has two places in either case: the second is null when no list was asked for, and an
  // array, perhaps empty, when one was. The list is moved out here, after the operation has filled
  // it.
  return {Value::array({Value(int32_t(applied.value)), errors ? Value::array(std::move(*errors)) : Value()}),
          applied.leaves};
}

}  // namespace ha::cmd
