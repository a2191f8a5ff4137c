/*
 * Finder comments and tags are decoded here from the bytes that getExtendedAttributeNamed returns,
 * and tags are encoded again for writing; the comment setter writes nothing. Once a read has been
 * tried, its code is handed on whatever the decoding makes of the bytes, so a nil result can come
 * with the code of a read that found a value.
 */
#include "filemanager/ops/comments_tags.h"

#include "base/errors.h"
#include "base/plist.h"
#include "base/utf8.h"
#include "filemanager/ops/extended_attributes.h"

namespace ha::ops {

AuditArg auditResult(const std::optional<Value>& v) { return AuditArg::plain(v ? v->describe() : "(null)"); }

Outcome<std::optional<std::string>> getFinderCommentFromFile(VLFileManager& fm, macfs::Store& store,
                                                             const std::optional<std::string>& path) {
  // Decided before the path is looked at: with the setting off, even a nil path gives "" and
  // leaves 0, not -43.
  if (!fm.settings()->readFinderCommentDirectly) return {std::string(), LastError::code(0)};
  return readFinderComment(fm, store, path);
}

Outcome<std::optional<std::string>> readFinderComment(VLFileManager& fm, macfs::Store& store,
                                                      const std::optional<std::string>& path) {
  if (!path) return {std::string(), LastError::code(kFileNotFoundErr)};
  auto value = getExtendedAttributeNamed(fm, store, kFinderCommentAttribute, *path);
  const auto& bytes = value.value.value;
  if (!bytes) return {std::string(), value.leaves};
  // A property list that is not a string falls through too, and its raw bytes are then judged as
  // plain text.
  if (auto parsed = parsePropertyList(*bytes); parsed && parsed->isString())
    return {parsed->stringValue(), value.leaves};
  std::string text(bytes->begin(), bytes->end());
  if (!isValidUtf8(text)) return {std::nullopt, value.leaves};
  return {std::move(text), value.leaves};
}

Outcome<bool> setFinderCommentInFile(VLFileManager&, macfs::Store&, const std::optional<std::string>&,
                                     const std::string&) {
  return {false, LastError::code(0)};
}

Outcome<std::optional<Value>> getFinderTagsFromFile(VLFileManager& fm, macfs::Store& store,
                                                    const std::optional<std::string>& path) {
  if (!path) return {std::nullopt, LastError::code(kFileNotFoundErr)};
  auto value = getExtendedAttributeNamed(fm, store, kFinderTagsAttribute, *path);
  if (!value.value.value) return {std::nullopt, value.leaves};
  auto parsed = parsePropertyList(*value.value.value);
  if (!parsed || !parsed->isArray()) return {std::nullopt, value.leaves};
  return {std::move(*parsed), value.leaves};
}

Outcome<bool> setFinderTagsInFile(VLFileManager& fm, macfs::Store& store, const std::optional<std::string>& path,
                                  const Value& tags) {
  if (!path) return {false, LastError::code(kFileNotFoundErr)};
  if (!tags.isArray() || tags.arrayValue().empty())
    return removeExtendedAttributeNamed(fm, store, kFinderTagsAttribute, *path);
  // Encoded before the attribute is touched, so tags that cannot be encoded leave the stored ones
  // as they were.
  auto bytes = writePropertyList(tags, PlistFormat::Binary);
  if (!bytes) return {false, LastError::code(kParamErr)};  // a value no property list holds
  return setExtendedAttributeNamed(fm, store, kFinderTagsAttribute, *path, *bytes);
}

}  // namespace ha::ops
