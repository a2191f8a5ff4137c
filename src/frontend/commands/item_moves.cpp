#include "frontend/commands/item_moves.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/link_copy_move.h"
#include "filemanager/ops/removal.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

const AuditArg kNoHandler = AuditArg::plain("(null)");

using TwoPathOperation = ops::Outcome<bool> (*)(VLFileManager&, macfs::Store&, const std::string&, const std::string&);
Value twoPaths(VLCoreFileManager& fe, std::string_view operation, TwoPathOperation op, const CommandArgs& a) {
  return Value::boolean(ops::perform(*fe.fileManager(), operation,
                                     {AuditArg::text(a.string(0)), AuditArg::text(a.string(1)), kNoHandler}, op,
                                     a.string(0), a.string(1)));
}

}  // namespace

Value linkPathToPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return twoPaths(fe, "linkPath:toPath:handler:", ops::linkPathToPath, a);
}
Value copyPathToPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return twoPaths(fe, "copyPath:toPath:handler:", ops::copyPathToPath, a);
}
Value movePathToPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return twoPaths(fe, "movePath:toPath:handler:", ops::movePathToPath, a);
}

Value removeFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(ops::perform(*fe.fileManager(), "removeFileAtPath:handler:",
                                     {AuditArg::text(a.string(0)), kNoHandler}, ops::removeFileAtPath, a.string(0)));
}

Value asyncRemoveFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(ops::asyncRemoveFileAtPath(*fe.fileManager(),
                                          a.has(0) ? std::optional<std::string>(a.string(0)) : std::nullopt));
}

Value deleteObject(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(int32_t(ops::perform(*fe.fileManager(), "deleteObject:", {}, ops::deleteObject,
                                    macfs::ItemRef{a.fsRef(0)})));
}

Value asyncDeleteObject(VLCoreFileManager& fe, const CommandArgs& a) {
  const CommandID id = ops::asyncDeleteObject(*fe.fileManager(), macfs::ItemRef{a.fsRef(0)});
  return id ? Value(id) : Value();  // nil: no command was started
}

}  // namespace ha::cmd
