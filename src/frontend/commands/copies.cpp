/*
 * Runs copies that take a dictionary of copy parameters, with source and folder given by reference
 * or by path. The synchronous handlers do the copy at the edge and build their result from the
 * parameter record the copy used; the threaded ones start a command and answer its status. The
 * path forms first put the held folders into that record, and go no further if this fails.
 */
#include "frontend/commands/copies.h"
#include "frontend/commands/replies.h"

#include <utility>

#include "filemanager/copy/copy_with_params.h"
#include "filemanager/ops/edge.h"
#include "frontend/commands/record_arguments.h"
#include "frontend/copy_param_dictionaries.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// Gives the options argument without copying it. The static null value lets a reference be
// returned when the argument is missing; otherwise the reference is good for as long as the
// arguments are.
const Value& optionsOf(const CommandArgs& a) {
  static const Value kNone;
  return a.object(3) ? *a.object(3) : kNone;
}

// Holds the folders of a copy by path in `params`, checked as they are held
// (copy::holdClientCopyFolders): false where a path reaches the agent's own /proc entry, and
// the copy is refused as the dispatcher refuses such a path, with no result.
bool holdsCopyFolders(VLCoreFileManager& fe, const CommandArgs& a, CopyParams& params) {
  // Call this after the options have been parsed, since parsing makes a fresh record, and before
  // the record is handed to a copy.
  params.at.clientFolders = copy::holdClientCopyFolders(fe.fileManager()->store(), a.string(0), a.string(1));
  return params.at.clientFolders != nullptr;
}

}  // namespace

CommandReply copyFSObject(VLCoreFileManager& fe, const CommandArgs& a) {
  CopyParams params = copyParamsFromDictionary(optionsOf(a));
  const macfs::ItemRef source = itemRefArgument(a, 0), folder = itemRefArgument(a, 1);
  const HFSUniStr255 name = clientNameArgument(fe, a, 2);
  // The audit list is empty for references, where the path form records source, folder and name.
  // The lambda takes the parameters by reference, so the record read for the result below is the
  // one the copy worked with.
  const auto copied = ops::perform(*fe.fileManager(), "copyFSObject:to:usingName:withCopyParams:", {},
                                   [&](VLFileManager& fm, macfs::Store& store) {
                                     return copy::copyFSObject(fm, store, source, folder, name, params);
                                   });
  return {copyResultDictionary(copied.value, params), copied.leaves};
}

CommandReply asyncCopyFSObject(VLCoreFileManager& fe, const CommandArgs& a) {
  VLFileManager& fm = *fe.fileManager();
  const CopyParams params = copyParamsFromDictionary(optionsOf(a));
  // The leaves are used twice: their value goes into the status dictionary, and they go with the
  // reply themselves.
  auto [id, leaves] =
      copy::asyncCopyFSObject(fm, itemRefArgument(a, 0), itemRefArgument(a, 1), clientNameArgument(fe, a, 2), params);
  return {copyStatusDictionary(fm, id, leaves.value()), leaves};
}

CommandReply copyObjectAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  CopyParams params = copyParamsFromDictionary(optionsOf(a));
  const std::string source = a.string(0), folder = a.string(1), name = a.string(2);
  // Refusing here, ahead of perform, means the copy operation isn't entered at all.
  if (!holdsCopyFolders(fe, a, params)) return CommandReply::failed(kParamErr);
  const auto copied = ops::perform(*fe.fileManager(), "copyObjectAtPath:toPath:usingName:withCopyParams:",
                                   {AuditArg::text(source), AuditArg::text(folder), AuditArg::text(name)},
                                   [&](VLFileManager& fm, macfs::Store& store) {
                                     return copy::copyObjectAtPath(fm, store, source, folder, name, params);
                                   });
  return {copyResultDictionary(copied.value, params), copied.leaves};
}

CommandReply asyncCopyObjectAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  VLFileManager& fm = *fe.fileManager();
  CopyParams params = copyParamsFromDictionary(optionsOf(a));
  // The task copies in the folders held here, as the paths were checked.
  if (!holdsCopyFolders(fe, a, params)) return CommandReply::failed(kParamErr);
  // The record is moved into the call because this handler has no more use for it; the held
  // folders go along with it.
  const auto started = copy::asyncCopyObjectAtPath(fm, a.string(0), a.string(1), a.string(2), std::move(params));
  return copyStatusDictionary(fm, started);
}

}  // namespace ha::cmd
