#include "frontend/commands/item_information.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_info.h"
#include "frontend/commands/record_arguments.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {

Value getFileKindStrForExtension(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto extension = a.optionalString(0);
  auto r = ops::perform(*fe.fileManager(), "getFileKindStr:forExtension:typeCode:creatorCode:",
                        {ops::auditResult(extension)}, ops::getFileKindStr, extension, uint32_t(a.intValue(1)),
                        uint32_t(a.intValue(2)));
  return r.text ? Value(*r.text) : Value();
}

Value LSCopyBasicItemInfoForFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = ops::perform(*fe.fileManager(), "LSCopyBasicItemInfoForFSRef:result:", {}, ops::LSCopyBasicItemInfoForFSRef,
                        itemRefArgument(a, 0));
  if (r.code != 0) return Value();
  return entriesUpToFirstMissing({{"r", Value(itemInfoToClient(r.record, fe.clientForm()))},
                                  {"e", r.extension ? Value(*r.extension) : Value()}});
}

Value LSCopyKindStringForRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = ops::perform(*fe.fileManager(), "LSCopyKindStringForRef:result:", {}, ops::LSCopyKindStringForRef,
                        itemRefArgument(a, 0));
  return r.text ? Value(*r.text) : Value();
}

}  // namespace ha::cmd
