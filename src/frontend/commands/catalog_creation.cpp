/*
 * Creates files and folders in a parent given by reference or by path, optionally with a catalog
 * record to apply. Four templates cover the combinations of parent kind and collected information:
 * the public handlers supply the audit name and the operation, and the template reads the
 * arguments, converts the record and shapes the reply. The last handler stands apart, since it
 * takes hold of the parent folder before anything else. Converted records live in a local optional
 * and reach the operations as a pointer that is null when the client sent none.
 */
#include "frontend/commands/catalog_creation.h"
#include "frontend/commands/replies.h"

#include <optional>

#include "base/classic_types.h"
#include "base/errors.h"
#include "filemanager/ops/catalog_attributes.h"
#include "filemanager/ops/collected_creation.h"
#include "filemanager/ops/creation_by_reference.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/file_io.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {
namespace {

// These positions hold for parents by reference and by path alike, as name and parent take up
// arguments 0 and 1 in both.
constexpr size_t kRecordAt = 2, kBitmapAt = 3;

// The record argument in this machine's form, owner and group mapped; none when absent.
std::optional<FSCatalogInfo> creationRecord(VLCoreFileManager& fe, const CommandArgs& a) {
  if (!a.has(kRecordAt)) return std::nullopt;
  FSCatalogInfo record = catalogInfoFromClient(a.object(kRecordAt)->dataValue(), fe.clientForm());
  // Owner and group are mapped just when the bitmap selects permissions. Without that bit a userID
  // of 501 stays 501, as the client does not ask for it to be applied.
  if (uint32_t(a.intValue(kBitmapAt)) & ops::kFSCatInfoPermissions) {
    record.permissions.userID = fe.mapClientUserToLocalID(record.permissions.userID);
    record.permissions.groupID = fe.mapClientGroupToLocalID(record.permissions.groupID);
  }
  return record;
}

// The pointer refers into the caller's optional, so the optional must be a named local that
// outlives the ops::perform call; a temporary would leave it dangling.
const FSCatalogInfo* orNull(const std::optional<FSCatalogInfo>& record) { return record ? &*record : nullptr; }

// The set of a creation by reference: its code and the new item's reference (80 zero
// bytes when it failed).
template <class Op>
CommandReply createdByReference(VLCoreFileManager& fe, const CommandArgs& a, const char* operation, Op op) {
  // The name is converted with the same client form as the record, giving the operation both in
  // this machine's layout.
  const HFSUniStr255 name = nameFromClient(a.name(0), fe.clientForm());
  const auto record = creationRecord(fe, a);
  const macfs::ItemRef parent{a.fsRef(1)};
  auto r =
      ops::perform(*fe.fileManager(), operation, {}, op, name, parent, orNull(record), uint32_t(a.intValue(kBitmapAt)));
  const macfs::ItemRef made = r.value.ref.value_or(macfs::ItemRef{});
  return {Value::array({Value(int32_t(r.value.code)), Value::data(made.bytes.data(), made.bytes.size())}), r.leaves};
}

// Name and folder path are plain strings here and are audited, unlike in the form by reference.
// The reply is the bare code, since there is no reference to return.
template <class Op>
CommandReply createdAtPath(VLCoreFileManager& fe, const CommandArgs& a, const char* operation, Op op) {
  const auto record = creationRecord(fe, a);
  return replyOf(ops::perform(*fe.fileManager(), operation, {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))},
                              op, a.string(0), a.string(1), orNull(record), uint32_t(a.intValue(kBitmapAt))),
                 [](auto code) { return Value(int32_t(code)); });
}

// Follows the bitmap and is read just by the collecting commands.
constexpr size_t kAuxDataAt = 4;

// The set of a creation with collected information: its code and the information.
Value collectedCreationSet(const ops::CollectedCreation& c) {
  // The second slot is null when nothing was collected, so the array has two entries on success
  // and on failure.
  return Value::array({Value(int32_t(c.code)), c.info ? *c.info : Value()});
}

// Reads the same arguments as createdByReference plus the auxiliary data at 4. The new item's
// reference is not sent; the collected information takes its place in the reply.
template <class Op>
CommandReply createdByReferenceCollecting(VLCoreFileManager& fe, const CommandArgs& a, const char* operation, Op op) {
  const HFSUniStr255 name = nameFromClient(a.name(0), fe.clientForm());
  const auto record = creationRecord(fe, a);
  const macfs::ItemRef parent{a.fsRef(1)};
  return replyOf(ops::perform(*fe.fileManager(), operation, {}, op, name, parent, orNull(record),
                              uint32_t(a.intValue(kBitmapAt)), uint32_t(a.intValue(kAuxDataAt))),
                 collectedCreationSet);
}

// Works as createdAtPath does, but adds the auxiliary data and replies with code and information
// instead of the code alone.
template <class Op>
CommandReply createdAtPathCollecting(VLCoreFileManager& fe, const CommandArgs& a, const char* operation, Op op) {
  const auto record = creationRecord(fe, a);
  return replyOf(ops::perform(*fe.fileManager(), operation, {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))},
                              op, a.string(0), a.string(1), orNull(record), uint32_t(a.intValue(kBitmapAt)),
                              uint32_t(a.intValue(kAuxDataAt))),
                 collectedCreationSet);
}

}  // namespace

CommandReply createFileNamedInFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  // The operation is passed as a function, so the template is instantiated for its signature, and
  // the name next to it must be the selector of that same operation.
  return createdByReference(fe, a,
                            "createFileNamed:inFolder:attributes:flags:newFileRef:", ops::createFileNamedInFolder);
}

CommandReply createFolderNamedInFolder(VLCoreFileManager& fe, const CommandArgs& a) {
  return createdByReference(
      fe, a, "createFolderNamed:inFolder:attributes:flags:newFolderRef:", ops::createFolderNamedInFolder);
}

CommandReply createFileNamedInFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return createdAtPath(fe, a, "createFileNamed:inFolderAtPath:attributes:flags:", ops::createFileNamedInFolderAtPath);
}

CommandReply createFolderNamedInFolderAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return createdAtPath(fe, a,
                       "createFolderNamed:inFolderAtPath:attributes:flags:", ops::createFolderNamedInFolderAtPath);
}

CommandReply createFileNamedInFolderCollecting(VLCoreFileManager& fe, const CommandArgs& a) {
  return createdByReferenceCollecting(fe, a, "createFileNamed:inFolder:attributes:flags:collectedInfo:auxData:",
                                      ops::createFileNamedInFolderCollecting);
}

CommandReply createFolderNamedInFolderCollecting(VLCoreFileManager& fe, const CommandArgs& a) {
  return createdByReferenceCollecting(fe, a, "createFolderNamed:inFolder:attributes:flags:collectedInfo:auxData:",
                                      ops::createFolderNamedInFolderCollecting);
}

CommandReply createFileNamedInFolderAtPathCollecting(VLCoreFileManager& fe, const CommandArgs& a) {
  return createdAtPathCollecting(fe, a, "createFileNamed:inFolderAtPath:attributes:flags:collectedInfo:auxData:",
                                 ops::createFileNamedInFolderAtPathCollecting);
}

// The folder is held as its path is checked (ops::holdFolderForCreation), and the new folder
// made in it; a path into the agent's own /proc entry is refused as the dispatcher refuses one.
CommandReply createFolderNamedInFolderAtPathCollecting(VLCoreFileManager& fe, const CommandArgs& a) {
  // The same local strings serve the check, the audit entry and the operation, so the folder that
  // was checked is the one that is named later.
  const std::string name = a.string(0), folder = a.string(1);
  const auto held = ops::holdFolderForCreation(fe.fileManager()->store(), folder);
  // Just this error ends the command here, before the record is converted or an operation is
  // performed. Any other failure to hold the folder stays in held and goes on to the operation,
  // which is then still audited.
  if (!held && held.error() == kParamErr) return CommandReply::failed(kParamErr);
  const auto record = creationRecord(fe, a);
  constexpr const char* kOperation = "createFolderNamed:inFolderAtPath:attributes:flags:collectedInfo:auxData:";
  // The held folder is passed along with its path, which lets the operation create in the folder
  // already taken hold of above.
  return replyOf(ops::perform(*fe.fileManager(), kOperation, {AuditArg::text(name), AuditArg::text(folder)},
                              ops::createFolderNamedInFolderAtPathCollecting, name, folder, held, orNull(record),
                              uint32_t(a.intValue(kBitmapAt)), uint32_t(a.intValue(kAuxDataAt))),
                 collectedCreationSet);
}

}  // namespace ha::cmd
