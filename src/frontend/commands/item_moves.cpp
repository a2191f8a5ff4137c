#include "frontend/commands/item_moves.h"
#include "frontend/commands/replies.h"

#include "base/errors.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/link_copy_move.h"
#include "filemanager/ops/path_moves.h"
#include "filemanager/ops/removal.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

const AuditArg kNoHandler = AuditArg::plain("(null)");

// The copy and the move by path work in the folders held here as their paths are checked
// (ops::holdClientPathFolders); a path into the agent's own /proc entry is refused as the
// dispatcher refuses one, with no result.
using HeldTwoPathOperation = ops::Outcome<bool> (*)(VLFileManager&, macfs::Store&, const std::string&,
                                                    const std::string&,
                                                    const std::shared_ptr<ops::ClientPathFolders>&);
CommandReply heldTwoPaths(VLCoreFileManager& fe, std::string_view operation, HeldTwoPathOperation op,
                          const CommandArgs& a) {
  const std::string from = a.string(0), to = a.string(1);
  const auto held = ops::holdClientPathFolders(fe.fileManager()->store(), from, to, ops::ItemNamed::AsSpelled);
  if (!held) return CommandReply::failed(kParamErr);
  return boolReply(ops::perform(*fe.fileManager(), operation, {AuditArg::text(from), AuditArg::text(to), kNoHandler},
                                op, from, to, held));
}

}  // namespace

// The link is made in the folders held here as its paths are checked (posix_calls.cpp).
CommandReply linkPathToPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string from = a.string(0), to = a.string(1);
  const auto held = ops::holdClientLinkEntries(fe.fileManager()->store(), from, to);
  if (!held) return CommandReply::failed(kParamErr);
  return boolReply(ops::perform(*fe.fileManager(), "linkPath:toPath:handler:",
                                {AuditArg::text(from), AuditArg::text(to), kNoHandler}, ops::linkPathToPath, *held));
}
CommandReply copyPathToPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return heldTwoPaths(fe, "copyPath:toPath:handler:", ops::copyPathToPath, a);
}
CommandReply movePathToPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return heldTwoPaths(fe, "movePath:toPath:handler:", ops::movePathToPath, a);
}

CommandReply removeFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(ops::perform(*fe.fileManager(), "removeFileAtPath:handler:",
                                {AuditArg::text(a.string(0)), kNoHandler}, ops::removeFileAtPath, a.string(0)));
}

CommandReply asyncRemoveFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(
      ops::asyncRemoveFileAtPath(*fe.fileManager(), a.has(0) ? std::optional<std::string>(a.string(0)) : std::nullopt));
}

CommandReply deleteObject(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "deleteObject:", {}, ops::deleteObject, macfs::ItemRef{a.fsRef(0)}),
                 [](int16_t code) { return Value(int32_t(code)); });
}

CommandReply asyncDeleteObject(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto started = ops::asyncDeleteObject(*fe.fileManager(), macfs::ItemRef{a.fsRef(0)});
  return {started.value ? Value(started.value) : Value(), started.leaves};  // nil: no command was started
}

}  // namespace ha::cmd
