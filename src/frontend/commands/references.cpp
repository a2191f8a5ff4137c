/*
 * Each handler turns its arguments into native values, runs one operation through ops::perform
 * under its audit name, and packs the result with the code the operation leaves. Conversions that
 * yield a reference answer a pair of code and reference, while those that start from a reference
 * answer a single value, null when there is nothing to give. Argument reading and client forms
 * come from the record argument helpers.
 */
#include "frontend/commands/references.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_info.h"
#include "filemanager/ops/references.h"
#include "frontend/commands/record_arguments.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {
namespace {

// "0" the code, "1" the reference as the conversion left it (zero-filled before the call).
Value codeAndReference(const ops::ReferenceResult& r) {
  // The order is fixed, since the client tells the two entries apart by position. Both are present
  // on failure too.
  return Value::array({Value(int32_t(r.code)), referenceData(r.ref)});
}

}  // namespace

CommandReply getFSSpecFromFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] =
      ops::perform(*fe.fileManager(), "convertFSRef:toFSSpec:", {}, ops::convertFSRefToFSSpec, itemRefArgument(a, 0));
  // On failure the half-made specification is not sent: the value is null and the code travels
  // only in the second field.
  if (r.code != 0) return {Value(), leaves};
  return {Value(fsSpecToClient(r.spec, fe.clientForm())), leaves};
}

CommandReply pathFromFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] =
      ops::perform(*fe.fileManager(), "convertFSRef:toPath:", {}, ops::convertFSRefToPath, itemRefArgument(a, 0));
  if (r.code != 0) return {Value(), leaves};
  Bytes path(r.path.begin(), r.path.end());
  // The path goes back as raw bytes with a closing zero, so "/a" is sent as three bytes.
  path.push_back(0);
  return {Value(std::move(path)), leaves};
}

CommandReply createNSPathFromFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [path, leaves] =
      ops::perform(*fe.fileManager(), "createNSPathFromFSRef:", {}, ops::createNSPathFromFSRef, itemRefArgument(a, 0));
  return {path ? Value(*path) : Value(), leaves};
}

CommandReply convertPathToFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  // One string serves both the audit argument and the operation, so the log names the path that
  // was used.
  const std::string path(a.bytePath(0));
  return replyOf(
      ops::perform(*fe.fileManager(), "convertPath:toFSRef:", {AuditArg::text(path)}, ops::convertPath, path),
      codeAndReference);
}

CommandReply convertNSPathToFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  // Kept optional so that an absent argument stays distinct from an empty string, down to the
  // operation.
  const auto path = a.optionalString(0);
  return replyOf(
      ops::perform(*fe.fileManager(), "convertNSPath:toFSRef:", {ops::auditResult(path)}, ops::convertNSPath, path),
      codeAndReference);
}

CommandReply convertUnicodeNameToFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  // The name is argument 0 and the parent's reference argument 1.
  return replyOf(ops::perform(*fe.fileManager(), "convertUnicodeName:withParent:toFSRef:", {}, ops::convertUnicodeName,
                              clientNameArgument(fe, a, 0), itemRefArgument(a, 1)),
                 codeAndReference);
}

CommandReply compareFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  // The comparison's outcome is the reply's value, separate from the code that is left.
  return int32Reply(ops::perform(*fe.fileManager(), "compareFSRef:to:", {}, ops::compareFSRef, itemRefArgument(a, 0),
                                 itemRefArgument(a, 1)));
}

CommandReply extractURLFromFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [url, leaves] =
      ops::perform(*fe.fileManager(), "extractURLFromFSRef:", {}, ops::extractURLFromFSRef, itemRefArgument(a, 0));
  return {url ? Value::url(*url) : Value(), leaves};
}

CommandReply extractDisplayNameStrFromFSRef(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = ops::perform(*fe.fileManager(), "extractDisplayNameStr:fromFSRef:", {}, ops::extractDisplayNameStr,
                                  itemRefArgument(a, 0));
  // The text itself decides between a string and null; no code is tested here.
  return {r.text ? Value(*r.text) : Value(), leaves};
}

}  // namespace ha::cmd
