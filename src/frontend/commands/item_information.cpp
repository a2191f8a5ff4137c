/*
 * Answers file kinds and basic item information, found by extension and type codes or by item
 * reference. Each handler performs one operation and sends nil where it gave no text or record.
 */
#include "frontend/commands/item_information.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_info.h"
#include "frontend/commands/record_arguments.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {

// The extension may be absent; the type and creator codes are read as signed integers and cast to
// unsigned, which keeps all 32 bits.
CommandReply getFileKindStrForExtension(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto extension = a.optionalString(0);
  auto [r, leaves] = ops::perform(*fe.fileManager(),
                                  "getFileKindStr:forExtension:typeCode:creatorCode:", {ops::auditResult(extension)},
                                  ops::getFileKindStr, extension, uint32_t(a.intValue(1)), uint32_t(a.intValue(2)));
  return {r.text ? Value(*r.text) : Value(), leaves};
}

CommandReply LSCopyBasicItemInfoForFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = ops::perform(*fe.fileManager(), "LSCopyBasicItemInfoForFSRef:result:", {},
                                  ops::LSCopyBasicItemInfoForFSRef, itemRefArgument(a, 0));
  // The record is used only after a zero code, so a failure sends nil and no half-filled record.
  if (r.code != 0) return {Value(), leaves};
  // The record is converted to the client's form, while the extension is plain text and needs no
  // conversion.
  return {entriesUpToFirstMissing({{"r", Value(itemInfoToClient(r.record, fe.clientForm()))},
                                   {"e", r.extension ? Value(*r.extension) : Value()}}),
          leaves};
}

CommandReply LSCopyKindStringForRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = ops::perform(*fe.fileManager(), "LSCopyKindStringForRef:result:", {}, ops::LSCopyKindStringForRef,
                                  itemRefArgument(a, 0));
  return {r.text ? Value(*r.text) : Value(), leaves};
}

}  // namespace ha::cmd
