/*
 * Reads single entries out of attribute dictionaries, turning an absent key into a neutral answer
 * so that callers need no lookups of their own. Text entries are also checked for their type,
 * while numbers and flags go through the conversions of Value. Apart from building the blank
 * document's dictionary, the code only reads and keeps no state.
 */
#include "filemanager/ops/attribute_accessors.h"

namespace ha::ops {
namespace {

// 1946-02-14 08:34:56 UTC in seconds since 2001.
constexpr double kBlankDocumentCreationDate = -1731857104.0;

// An entry of another type is treated like a missing one, so fileTypeIs, which compares the
// optional directly, is then false.
std::optional<std::string> textAt(const Value& d, std::string_view key) {
  const Value* v = d.find(key);
  if (!v || !v->isString()) return std::nullopt;
  return v->stringValue();
}
bool flagAt(const Value& d, std::string_view key) {
  const Value* v = d.find(key);
  return v && v->boolValue();
}
bool fileTypeIs(const Value& d, std::string_view type) { return textAt(d, "NSFileType") == type; }

}  // namespace

std::optional<std::string> fileName(const Value& d) { return textAt(d, "NSFileName"); }
// Falls back only when the display name is missing or not a string; an empty string is returned as
// it is.
std::optional<std::string> fileDisplayName(const Value& d) {
  auto name = textAt(d, "NSDisplayName");
  return name ? name : fileName(d);
}
// NSFileType holds one value, so a package answers false to fileIsDirectory; code that wants both
// kinds of folder must ask both.
bool fileIsPackage(const Value& d) { return fileTypeIs(d, "NSFileTypePackage"); }
bool fileIsDirectory(const Value& d) { return fileTypeIs(d, "NSFileTypeDirectory"); }
bool fileIsSymLink(const Value& d) { return fileTypeIs(d, "NSFileTypeSymbolicLink"); }
// The first key present decides, even when it says NO: ".x" with NSIsInvisible set to NO is
// visible. The leading dot counts only when neither key exists.
bool fileIsInvisible(const Value& d) {
  for (std::string_view key : {"NSIsInvisible", "NSFileIsInvisible"})
    if (const Value* v = d.find(key)) return v->boolValue();
  auto name = fileName(d);
  return name && !name->empty() && (*name)[0] == '.';
}
bool fileIsAlias(const Value& d) { return flagAt(d, "NSIsAlias"); }
int64_t fileResourceSize(const Value& d) {
  const Value* v = d.find("NSFileResourceSize");
  return v ? v->longLongValue() : 0;
}
Value fileTags(const Value& d) {
  const Value* v = d.find("NSFileTags");
  return v ? *v : Value();
}

uint64_t fileSystemFreeSize(const Value& d) {
  const Value* v = d.find("NSFileSystemFreeSize");
  return v ? v->unsignedLongLongValue() : 0;
}
uint64_t fileSystemTotalSize(const Value& d) {
  const Value* v = d.find("NSFileSystemSize");
  return v ? v->unsignedLongLongValue() : 0;
}
uint64_t fileSystemID(const Value& d) {
  const Value* v = d.find("NSFileSystemNumber");
  return v ? v->unsignedLongLongValue() : 0;
}
bool fileSystemIsLocal(const Value& d) { return flagAt(d, "NSURLVolumeIsLocalKey"); }
bool fileSystemCaseSensitive(const Value& d) { return flagAt(d, "NSURLVolumeSupportsCaseSensitiveNamesKey"); }
std::optional<std::string> fileSystemUUID(const Value& d) { return textAt(d, "NSURLVolumeUUIDStringKey"); }

Value blankDocumentAttributes() {
  return Value(Value::Dictionary{{"NSFileCreationDate", Value::date(kBlankDocumentCreationDate)},
                                 {"NSFilePosixPermissions", Value(uint16_t(0777))}});
}

}  // namespace ha::ops
