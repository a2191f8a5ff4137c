/*
 * Resolves, creates and repairs alias files, alias data and bookmark data for the client. Commands
 * that differ only in the shape of their reply, or in a passive flag, share a helper that takes
 * the audit name as a parameter, so one operation serves several selectors. Arguments are read by
 * position into optionals, the operation runs through ops::perform, and the handler then picks the
 * parts of the result its command returns, together with the leaves.
 */
#include "frontend/commands/aliases.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/alias_files.h"
#include "filemanager/ops/alias_objects.h"
#include "filemanager/ops/edge.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// An absent argument and one that is not data both give no value, so the operations have a single
// case of missing data to handle.
std::optional<Bytes> aliasDataArgument(const CommandArgs& a, size_t i) {
  const Value* v = a.object(i);
  if (!v || !v->isData()) return std::nullopt;
  return v->dataValue();
}

// Records the length and not the content: 312 bytes of alias data are audited as "312 bytes", and
// a missing argument as "(null)".
AuditArg dataArg(const std::optional<Bytes>& d) {
  return AuditArg::plain(d ? std::to_string(d->size()) + " bytes" : "(null)");
}

Value pathOrNil(const std::optional<std::string>& path) { return path ? Value(*path) : Value(); }

// Returns a copy of argument 0, or a null value when it is absent, so the operation is called
// either way.
Value dictionaryArgument(const CommandArgs& a) { return a.object(0) ? *a.object(0) : Value(); }

// Serves the passive resolution by path with and without the folder flag. The operation gets the
// path as an optional, so an absent path can be told from an empty one.
ops::Outcome<ops::AliasFileResolution> passiveResolution(VLCoreFileManager& fe, std::string_view name,
                                                         const CommandArgs& a) {
  return ops::perform(*fe.fileManager(), name, {AuditArg::text(a.string(0))}, ops::passivelyResolveAliasFileAtNSPath,
                      a.optionalString(0));
}

// Serves the passive resolution by reference in both its forms. The audit entry holds the fixed
// word FSRef in place of the bytes of the reference.
ops::Outcome<ops::ReferenceResolution> referenceResolution(VLCoreFileManager& fe, std::string_view name,
                                                           const CommandArgs& a) {
  return ops::perform(*fe.fileManager(), name, {AuditArg::plain("FSRef")}, ops::passivelyResolveAliasFile,
                      macfs::ItemRef{a.fsRef(0)});
}

// The caller decides passively: false for the command without that argument, argument 1 for the
// one that has it. The name must match the command, since it is what the shared operation is
// audited under.
CommandReply aliasObjectPath(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a, bool passively) {
  auto data = aliasDataArgument(a, 0);
  return replyOf(ops::perform(*fe.fileManager(), name, {dataArg(data)}, ops::getNSPathFromAliasObject, data, passively),
                 pathOrNil);
}

// Follows aliasObjectPath step by step, but hands the data to the bookmark operation; the two
// kinds of data are not told apart here.
CommandReply bookmarkObjectPath(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a, bool passively) {
  auto data = aliasDataArgument(a, 0);
  return replyOf(
      ops::perform(*fe.fileManager(), name, {dataArg(data)}, ops::getNSPathFromBookmarkObject, data, passively),
      pathOrNil);
}

}  // namespace

CommandReply updateAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return boolReply(ops::perform(*fe.fileManager(), "updateAliasFileAtNSPath:toNSPath:",
                                {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))},
                                ops::updateAliasFileAtNSPath, a.optionalString(0), a.optionalString(1)));
}

CommandReply aliasObjectFromNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto data = ops::perform(*fe.fileManager(), "aliasObjectFromNSPath:", {AuditArg::text(a.string(0))},
                           ops::aliasObjectFromNSPath, a.optionalString(0));
  // The bytes are moved out of the outcome, while its leaves are a separate member and can still
  // be read afterwards. No data gives a null value.
  return {data.value ? Value(std::move(*data.value)) : Value(), data.leaves};
}

CommandReply resolveAliasObjectInDictionary(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = ops::perform(*fe.fileManager(), "resolveAliasObjectInDictionary:", {}, ops::resolveAliasObjectInDictionary,
                        dictionaryArgument(a));
  // The dictionary is moved into the reply as the operation left it; no failure code is added
  // here.
  return {std::move(r.value.dictionary), r.leaves};
}

CommandReply getNSPathFromAliasObject(VLCoreFileManager& fe, const CommandArgs& a) {
  return aliasObjectPath(fe, "getNSPathFromAliasObject:", a, false);
}

CommandReply getNSPathFromAliasObjectPassively(VLCoreFileManager& fe, const CommandArgs& a) {
  return aliasObjectPath(fe, "getNSPathFromAliasObject:passively:", a, a.boolValue(1));
}

CommandReply resolveAliasFileInDictionary(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = ops::perform(*fe.fileManager(), "resolveAliasFileInDictionary:", {}, ops::resolveAliasFileInDictionary,
                        dictionaryArgument(a));
  return {std::move(r.value.dictionary), r.leaves};
}

CommandReply resolveAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = ops::perform(*fe.fileManager(), "resolveAliasFileAtNSPath:", {AuditArg::text(a.string(0))},
                        ops::resolveAliasFileAtNSPath, a.optionalString(0));
  // The same operation also reports whether the target is a folder; this form drops that flag, and
  // the next one sends it.
  return {pathOrNil(r.value.path), r.leaves};
}

CommandReply resolveAliasFileAtNSPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] =
      ops::perform(*fe.fileManager(), "resolveAliasFileAtNSPath:isDirectory:", {AuditArg::text(a.string(0))},
                   ops::resolveAliasFileAtNSPath, a.optionalString(0));
  // Both slots are sent even when nothing was resolved: the path is then null, and the flag is
  // whatever the result holds.
  return {Value::array({pathOrNil(r.path), Value::boolean(r.isDirectory)}), leaves};
}

CommandReply passivelyResolveAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = passiveResolution(fe, "passivelyResolveAliasFileAtNSPath:", a);
  return {pathOrNil(r.value.path), r.leaves};
}

CommandReply passivelyResolveAliasFileAtNSPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = passiveResolution(fe, "passivelyResolveAliasFileAtNSPath:isDirectory:", a);
  return {Value::array({pathOrNil(r.path), Value::boolean(r.isDirectory)}), leaves};
}

// The resolved reference stays here: only the code and the folder flag travel back.
CommandReply passivelyResolveAliasFile(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = referenceResolution(fe, "passivelyResolveAliasFile:to:", a);
  return {Value(int32_t(r.value.code)), r.leaves};
}

CommandReply passivelyResolveAliasFileIsDirectory(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [r, leaves] = referenceResolution(fe, "passivelyResolveAliasFile:to:isDirectory:", a);
  // The code comes first and the folder flag second, where the path form puts the path first. The
  // flag is sent with a nonzero code too, so a client has to look at the code before using it.
  return {Value::array({Value(int32_t(r.code)), Value::boolean(r.isDirectory)}), leaves};
}

CommandReply fixAliasFile(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "fixAliasFile:", {AuditArg::plain("FSRef")}, ops::fixAliasFile,
                              macfs::ItemRef{a.fsRef(0)}),
                 [](auto code) { return Value(int32_t(code)); });
}

CommandReply fixAliasAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "fixAliasAtPath:", {AuditArg::text(a.string(0))}, ops::fixAliasAtPath,
                              a.optionalString(0)),
                 [](auto code) { return Value(int32_t(code)); });
}

// Mirrors aliasObjectFromNSPath with bookmark data: the path goes in as an optional, and a result
// without data becomes a null value.
CommandReply bookmarkObjectFromNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto data = ops::perform(*fe.fileManager(), "bookmarkObjectFromNSPath:", {AuditArg::text(a.string(0))},
                           ops::bookmarkObjectFromNSPath, a.optionalString(0));
  return {data.value ? Value(std::move(*data.value)) : Value(), data.leaves};
}

CommandReply resolveBookmarkObjectInDictionary(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = ops::perform(*fe.fileManager(), "resolveBookmarkObjectInDictionary:", {},
                        ops::resolveBookmarkObjectInDictionary, dictionaryArgument(a));
  return {std::move(r.value.dictionary), r.leaves};
}

CommandReply getNSPathFromBookmarkObject(VLCoreFileManager& fe, const CommandArgs& a) {
  return bookmarkObjectPath(fe, "getNSPathFromBookmarkObject:", a, false);
}

// The flag is read from argument 1, after the data in argument 0.
CommandReply getNSPathFromBookmarkObjectPassively(VLCoreFileManager& fe, const CommandArgs& a) {
  return bookmarkObjectPath(fe, "getNSPathFromBookmarkObject:passively:", a, a.boolValue(1));
}

}  // namespace ha::cmd
