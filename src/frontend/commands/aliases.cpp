#include "frontend/commands/aliases.h"

#include "filemanager/ops/alias_files.h"
#include "filemanager/ops/alias_objects.h"
#include "filemanager/ops/edge.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

std::optional<Bytes> aliasDataArgument(const CommandArgs& a, size_t i) {
  const Value* v = a.object(i);
  if (!v || !v->isData()) return std::nullopt;
  return v->dataValue();
}

AuditArg dataArg(const std::optional<Bytes>& d) {
  return AuditArg::plain(d ? std::to_string(d->size()) + " bytes" : "(null)");
}

Value pathOrNil(const std::optional<std::string>& path) { return path ? Value(*path) : Value(); }

Value dictionaryArgument(const CommandArgs& a) { return a.object(0) ? *a.object(0) : Value(); }

ops::AliasFileResolution passiveResolution(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a) {
  return ops::perform(*fe.fileManager(), name, {AuditArg::text(a.string(0))}, ops::passivelyResolveAliasFileAtNSPath,
                      a.optionalString(0));
}

ops::ReferenceResolution referenceResolution(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a) {
  return ops::perform(*fe.fileManager(), name, {AuditArg::plain("FSRef")}, ops::passivelyResolveAliasFile,
                      macfs::ItemRef{a.fsRef(0)});
}

Value aliasObjectPath(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a, bool passively) {
  auto data = aliasDataArgument(a, 0);
  return pathOrNil(ops::perform(*fe.fileManager(), name, {dataArg(data)}, ops::getNSPathFromAliasObject, data,
                                passively));
}

Value bookmarkObjectPath(VLCoreFileManager& fe, std::string_view name, const CommandArgs& a, bool passively) {
  auto data = aliasDataArgument(a, 0);
  return pathOrNil(ops::perform(*fe.fileManager(), name, {dataArg(data)}, ops::getNSPathFromBookmarkObject, data,
                                passively));
}

}  // namespace

Value updateAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value::boolean(ops::perform(*fe.fileManager(), "updateAliasFileAtNSPath:toNSPath:",
                                     {AuditArg::text(a.string(0)), AuditArg::text(a.string(1))},
                                     ops::updateAliasFileAtNSPath, a.optionalString(0), a.optionalString(1)));
}

Value aliasObjectFromNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto data = ops::perform(*fe.fileManager(), "aliasObjectFromNSPath:", {AuditArg::text(a.string(0))},
                           ops::aliasObjectFromNSPath, a.optionalString(0));
  return data ? Value(std::move(*data)) : Value();
}

Value resolveAliasObjectInDictionary(VLCoreFileManager& fe, const CommandArgs& a) {
  return ops::perform(*fe.fileManager(), "resolveAliasObjectInDictionary:", {}, ops::resolveAliasObjectInDictionary,
                      dictionaryArgument(a))
      .dictionary;
}

Value getNSPathFromAliasObject(VLCoreFileManager& fe, const CommandArgs& a) {
  return aliasObjectPath(fe, "getNSPathFromAliasObject:", a, false);
}

Value getNSPathFromAliasObjectPassively(VLCoreFileManager& fe, const CommandArgs& a) {
  return aliasObjectPath(fe, "getNSPathFromAliasObject:passively:", a, a.boolValue(1));
}

Value resolveAliasFileInDictionary(VLCoreFileManager& fe, const CommandArgs& a) {
  return ops::perform(*fe.fileManager(), "resolveAliasFileInDictionary:", {}, ops::resolveAliasFileInDictionary,
                      dictionaryArgument(a))
      .dictionary;
}

Value resolveAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return pathOrNil(ops::perform(*fe.fileManager(), "resolveAliasFileAtNSPath:", {AuditArg::text(a.string(0))},
                                ops::resolveAliasFileAtNSPath, a.optionalString(0))
                       .path);
}

Value resolveAliasFileAtNSPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = ops::perform(*fe.fileManager(), "resolveAliasFileAtNSPath:isDirectory:", {AuditArg::text(a.string(0))},
                        ops::resolveAliasFileAtNSPath, a.optionalString(0));
  return Value::array({pathOrNil(r.path), Value::boolean(r.isDirectory)});
}

Value passivelyResolveAliasFileAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return pathOrNil(passiveResolution(fe, "passivelyResolveAliasFileAtNSPath:", a).path);
}

Value passivelyResolveAliasFileAtNSPathIsDirectory(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = passiveResolution(fe, "passivelyResolveAliasFileAtNSPath:isDirectory:", a);
  return Value::array({pathOrNil(r.path), Value::boolean(r.isDirectory)});
}

// The resolved reference stays here: only the code and the folder flag travel back.
Value passivelyResolveAliasFile(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(int32_t(referenceResolution(fe, "passivelyResolveAliasFile:to:", a).code));
}

Value passivelyResolveAliasFileIsDirectory(VLCoreFileManager& fe, const CommandArgs& a) {
  auto r = referenceResolution(fe, "passivelyResolveAliasFile:to:isDirectory:", a);
  return Value::array({Value(int32_t(r.code)), Value::boolean(r.isDirectory)});
}

Value fixAliasFile(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(int32_t(ops::perform(*fe.fileManager(), "fixAliasFile:", {AuditArg::plain("FSRef")}, ops::fixAliasFile,
                                    macfs::ItemRef{a.fsRef(0)})));
}

Value fixAliasAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(int32_t(ops::perform(*fe.fileManager(), "fixAliasAtPath:", {AuditArg::text(a.string(0))},
                                    ops::fixAliasAtPath, a.optionalString(0))));
}

Value bookmarkObjectFromNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto data = ops::perform(*fe.fileManager(), "bookmarkObjectFromNSPath:", {AuditArg::text(a.string(0))},
                           ops::bookmarkObjectFromNSPath, a.optionalString(0));
  return data ? Value(std::move(*data)) : Value();
}

Value resolveBookmarkObjectInDictionary(VLCoreFileManager& fe, const CommandArgs& a) {
  return ops::perform(*fe.fileManager(), "resolveBookmarkObjectInDictionary:", {},
                      ops::resolveBookmarkObjectInDictionary, dictionaryArgument(a))
      .dictionary;
}

Value getNSPathFromBookmarkObject(VLCoreFileManager& fe, const CommandArgs& a) {
  return bookmarkObjectPath(fe, "getNSPathFromBookmarkObject:", a, false);
}

Value getNSPathFromBookmarkObjectPassively(VLCoreFileManager& fe, const CommandArgs& a) {
  return bookmarkObjectPath(fe, "getNSPathFromBookmarkObject:passively:", a, a.boolValue(1));
}

}  // namespace ha::cmd
