/*
 * Answers questions about items by path and about the current folder. Each handler performs one
 * operation and turns its outcome into a dictionary, array, text or boolean, with nil where the
 * operation produced nothing. Only the plain attribute dictionary gets a further step, in which
 * local account IDs are exchanged for the client's.
 */
#include "frontend/commands/item_attributes.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/contents_equal.h"
#include "filemanager/ops/current_folder.h"
#include "filemanager/ops/display_names.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_attributes.h"
#include "filemanager/ops/attribute_dictionary.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// Owner and group in the client's terms: where the session's mapper names the local
// account, its client name and client ID replace the local ID. Without any such name the
// dictionary keeps this machine's IDs.
Value attributesForClient(Value d, const VLCoreFileManager& fe) {
  // Either entry may be missing from the dictionary; its pointer is then null and that half is
  // skipped.
  const Value* owner = d.find(kNSFileOwnerAccountID);
  const Value* group = d.find(kNSFileGroupOwnerAccountID);
  // Both lookups need the local IDs, so they must run before the first set below replaces one.
  const auto userName = owner ? fe.mappedLocalUserNameForID(owner->unsignedIntValue()) : std::nullopt;
  const auto groupName = group ? fe.mappedLocalGroupNameForID(group->unsignedIntValue()) : std::nullopt;
  // A name is what marks an account as mapped. If local ID 501 has the client name "editor" and
  // client ID 1001, the entry becomes 1001 and "editor"; without a name, 501 stays. User and group
  // are decided separately, so one may be mapped and the other not.
  if (userName) {
    d.set(kNSFileOwnerAccountID, Value(fe.mapLocalUserToClientID(owner->unsignedIntValue())));
    d.set(kNSFileOwnerAccountName, Value(*userName));
  }
  if (groupName) {
    d.set(kNSFileGroupOwnerAccountID, Value(fe.mapLocalGroupToClientID(group->unsignedIntValue())));
    d.set(kNSFileGroupOwnerAccountName, Value(*groupName));
  }
  return d;
}

}  // namespace

CommandReply fileAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [attributes, leaves] = ops::perform(*fe.fileManager(), "fileAttributesAtPath:traverseLink:",
                                           {AuditArg::text(a.string(0)), ops::auditResult(a.boolValue(1))},
                                           ops::fileAttributesAtPath, a.string(0), a.boolValue(1));
  // Without attributes there is nothing to map, so nil goes out with the operation's code.
  if (!attributes) return {Value(), leaves};
  return {attributesForClient(attributeDictionary(*attributes), fe), leaves};
}

CommandReply augmentedFileAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [attributes, leaves] = ops::perform(*fe.fileManager(), "augmentedFileAttributesAtPath:traverseLink:",
                                           {AuditArg::text(a.string(0)), ops::auditResult(a.boolValue(1))},
                                           ops::augmentedFileAttributesAtPath, a.string(0), a.boolValue(1));
  // The dictionary is sent as augmentedAttributeDictionary builds it, without the account mapping
  // of attributesForClient.
  return {attributes ? augmentedAttributeDictionary(*attributes) : Value(), leaves};
}

CommandReply augmentedAttributesOfDirectoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [listing, leaves] =
      ops::perform(*fe.fileManager(), "augmentedAttributesOfDirectoryContentsAtPath:", {AuditArg::text(a.string(0))},
                   ops::augmentedAttributesOfDirectoryContentsAtPath, a.string(0));
  // No listing and an empty listing differ: the first gives nil with the code, the second an empty
  // array.
  if (!listing) return {Value(), leaves};
  Value::Array entries;
  for (const auto& entry : *listing) entries.push_back(augmentedAttributeDictionary(entry));
  return {Value(std::move(entries)), leaves};
}

CommandReply displayNameAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto shown = ops::perform(*fe.fileManager(), "displayNameAtPath:", {AuditArg::text(a.string(0))},
                            ops::displayNameAtPath, a.string(0));
  // Only the text of the outcome is sent; the code beside it tells whether the operation
  // succeeded.
  return {Value(shown.value.text), shown.leaves};
}

CommandReply contentsEqualAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(ops::perform(
      *fe.fileManager(), "contentsEqualAtPath:andPath:", {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))},
      ops::contentsEqualAtPath, a.string(0), a.string(1)));
}

CommandReply currentDirectoryPath(VLCoreFileManager& fe, const CommandArgs&) {
  auto [folder, leaves] = ops::perform(*fe.fileManager(), "currentDirectoryPath", {}, ops::currentDirectoryPath);
  // An unknown folder is sent as nil, not as an empty string.
  return {folder.path ? Value(*folder.path) : Value(), leaves};
}

CommandReply changeCurrentDirectoryPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(ops::perform(*fe.fileManager(), "changeCurrentDirectoryPath:", {AuditArg::text(a.string(0))},
                                ops::changeCurrentDirectoryPath, a.string(0)));
}

}  // namespace ha::cmd
