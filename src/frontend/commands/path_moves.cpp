#include "frontend/commands/path_moves.h"
#include "frontend/commands/replies.h"

#include <memory>
#include <utility>

#include "base/errors.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/path_moves.h"
#include "filemanager/ops/path_rename.h"
#include "filemanager/ops/trash.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// A copy, move or rename by path works in the folders held here as its paths are checked
// (ops::holdClientPathFolders, its items named as `named`); a path into the agent's own /proc
// entry is refused as the dispatcher refuses one, with no result.
using HeldPathsAndFlag = ops::Outcome<int32_t> (*)(VLFileManager&, macfs::Store&, const std::string&,
                                                   const std::string&, bool,
                                                   const std::shared_ptr<ops::ClientPathFolders>&);
CommandReply heldPathsAndFlag(VLCoreFileManager& fe, std::string_view operation, HeldPathsAndFlag op,
                              const CommandArgs& a, ops::ItemNamed named = ops::ItemNamed::Itself) {
  const std::string from = a.string(0), to = a.string(1);
  const auto held = ops::holdClientPathFolders(fe.fileManager()->store(), from, to, named);
  if (!held) return CommandReply::failed(kParamErr);
  return valueReply(
      ops::perform(*fe.fileManager(), operation,
                   {AuditArg::text(from), AuditArg::text(to), AuditArg::plain(a.boolValue(2) ? "YES" : "NO")}, op, from,
                   to, a.boolValue(2), held));
}

// The background form holds the folders the same way when the command is taken, and its task
// works in them; without both paths nothing is held and the task ends with -50.
using AsyncPathsAndFlag = CommandID (*)(VLFileManager&, const std::optional<std::string>&,
                                        const std::optional<std::string>&, bool,
                                        std::shared_ptr<ops::ClientPathFolders>);
CommandReply asyncPathsAndFlag(VLCoreFileManager& fe, AsyncPathsAndFlag op, const CommandArgs& a) {
  const std::optional<std::string> from = a.optionalString(0), to = a.optionalString(1);
  std::shared_ptr<ops::ClientPathFolders> held;
  if (from && to) {
    held = ops::holdClientPathFolders(fe.fileManager()->store(), *from, *to);
    if (!held) return CommandReply::failed(kParamErr);
  }
  return Value(op(*fe.fileManager(), from, to, a.boolValue(2), std::move(held)));
}

// The array's paths; an element that is no path names no item.
std::vector<std::string> pathsOf(const Value* array) {
  std::vector<std::string> paths;
  if (!array) return paths;
  for (const auto& element : array->arrayValue()) {
    if (element.isString()) {
      paths.push_back(element.stringValue());
    } else if (element.isData()) {
      const Bytes bytes = element.dataValue();
      paths.emplace_back(bytes.begin(), bytes.end());
    } else {
      paths.emplace_back();
    }
  }
  return paths;
}

}  // namespace

CommandReply copyPathPreservingComments(VLCoreFileManager& fe, const CommandArgs& a) {
  return heldPathsAndFlag(fe, "copyPath:toPath:preserveComments:", ops::copyPathToPathPreserveComments, a);
}
CommandReply asyncCopyPathPreservingComments(VLCoreFileManager& fe, const CommandArgs& a) {
  return asyncPathsAndFlag(fe, ops::asyncCopyPath, a);
}
CommandReply movePathPreservingComments(VLCoreFileManager& fe, const CommandArgs& a) {
  return heldPathsAndFlag(fe, "movePath:toPath:preserveComments:", ops::movePathToPathPreserveComments, a);
}
CommandReply asyncMovePathPreservingComments(VLCoreFileManager& fe, const CommandArgs& a) {
  return asyncPathsAndFlag(fe, ops::asyncMovePath, a);
}
CommandReply renamePath(VLCoreFileManager& fe, const CommandArgs& a) {
  return heldPathsAndFlag(fe, "renamePath:to:preserveComments:", ops::renamePath, a, ops::ItemNamed::AsSpelled);
}

CommandReply moveFilesToTrash(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(
      ops::perform(*fe.fileManager(), "moveFilesToTrash:", {}, ops::moveFilesToTrash, pathsOf(a.object(0))));
}

}  // namespace ha::cmd
