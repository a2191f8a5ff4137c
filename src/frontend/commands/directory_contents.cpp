/*
 * Answers commands that list folders, make folders, files and links, read contents and volume
 * figures, and convert paths to and from their byte form. Each handler takes its arguments, runs
 * one operation through perform and shapes the result for the client. A missing result becomes
 * null, which keeps it apart from an empty list, empty text or empty data. Link creation has two
 * checks of its own before the operation starts.
 */
#include "frontend/commands/directory_contents.h"
#include "frontend/commands/replies.h"

#include "base/errors.h"
#include "filemanager/macfs/own_process_paths.h"
#include "filemanager/ops/directory_contents.h"
#include "filemanager/ops/display_names.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_creation.h"
#include "filemanager/ops/path_representation.h"
#include "filemanager/ops/attribute_dictionary.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// These two keys are tested for presence only; their values aren't read in this code.
constexpr const char* kNSFileOwnerAccountName = "NSFileOwnerAccountName";
constexpr const char* kNSFileGroupOwnerAccountName = "NSFileGroupOwnerAccountName";

// Text that is present but empty stays text, so the client can tell it from no answer.
Value textOrNull(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value namesValue(const ops::Names& names) {
  // No list gives null, while a list with no names gives an empty array, as for an empty folder.
  if (!names) return Value();
  Value::Array out;
  out.reserve(names->size());
  for (const auto& n : *names) out.emplace_back(n);
  return Value::array(std::move(out));
}

// A listing entry as the browser reads it: the keys in order, up to the first one missing.
Value entryValue(const ops::ListingEntry& e) {
  // The name is the one key an entry is sure to have. An entry with a display name but no file
  // type ends with two keys, even if its creator code is known.
  Value::Dictionary d{{"NSFileName", Value(e.name)}};
  if (!e.displayName) return Value::dictionary(std::move(d));
  d["NSDisplayName"] = Value(*e.displayName);
  if (!e.fileType) return Value::dictionary(std::move(d));
  d["NSFileType"] = Value(*e.fileType);
  if (!e.creatorCode) return Value::dictionary(std::move(d));
  // Both codes travel as unsigned 32-bit numbers, so a code with its high bit set doesn't turn
  // negative.
  d[kNSFileHFSCreatorCode] = Value::uinteger(*e.creatorCode, NumType::UInt);
  // The type code is optional by itself: without it the entry just lacks that key. It is not
  // looked at when the creator code is missing.
  if (e.typeCode) d[kNSFileHFSTypeCode] = Value::uinteger(*e.typeCode, NumType::UInt);
  return Value::dictionary(std::move(d));
}

// Serves both extended listings; the one without a flag argument passes false, and both are
// audited under the same name with the flag shown.
CommandReply listing(VLCoreFileManager& fe, const std::string& path, bool showInvisibles) {
  auto [entries, leaves] = ops::perform(*fe.fileManager(), "extendedDirectoryContentsAtPath:showInvisibles:",
                                        {AuditArg::text(path), ops::auditResult(showInvisibles)},
                                        ops::extendedDirectoryContentsAtPath, path, showInvisibles);
  // The leaves must go back even when there is no listing, so this isn't a bare null reply.
  if (!entries) return {Value(), leaves};
  Value::Array out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(entryValue(e));
  return {Value::array(std::move(out)), leaves};
}

// The creation attributes of a dictionary argument, owner and group IDs as it holds them.
ops::CreationAttributes creationAttributes(VLCoreFileManager& fe, const Value* dictionary) {
  // With no dictionary the defaults go back, and the operation still gets a complete attributes
  // object.
  ops::CreationAttributes c;
  if (!dictionary) return c;
  c.changes = attributeChangesFrom(*dictionary, *fe.fileManager());  // the manager maps no IDs
  // Records that the dictionary names an owner, whatever the value under the key; the group is
  // treated alike. The operation receives these two facts beside the parsed changes.
  c.ownerNamed = dictionary->find(kNSFileOwnerAccountName) != nullptr;
  c.groupNamed = dictionary->find(kNSFileGroupOwnerAccountName) != nullptr;
  return c;
}

}  // namespace

CommandReply directoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // The handler's part ends with perform; namesValue then turns the optional list into null or an
  // array. The subpath and display component handlers work the same way.
  return replyOf(ops::perform(*fe.fileManager(), "directoryContentsAtPath:", {AuditArg::text(a.string(0))},
                              ops::directoryContentsAtPath, a.string(0)),
                 namesValue);
}

CommandReply extendedDirectoryContentsAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return listing(fe, a.string(0), false);
}

CommandReply extendedDirectoryContentsAtPathShowInvisibles(VLCoreFileManager& fe, const CommandArgs& a) {
  return listing(fe, a.string(0), a.boolValue(1));
}

CommandReply subpathsAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "subpathsAtPath:", {AuditArg::text(a.string(0))}, ops::subpathsAtPath,
                              a.string(0)),
                 namesValue);
}

CommandReply componentsToDisplayForPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "componentsToDisplayForPath:", {AuditArg::text(a.string(0))},
                              ops::componentsToDisplayForPath, a.string(0)),
                 namesValue);
}

// The session is the mapping delegate: owner and group IDs in the attributes are the client's.
CommandReply createDirectoryAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const VLIDMappingDelegateProtocol* delegate = &fe;
  // The IDs leave creationAttributes unmapped, so the delegate has to go along for the operation
  // to map them.
  return boolReply(ops::perform(
      *fe.fileManager(), "createDirectoryAtPath:attributes:mappingDelegate:", {AuditArg::text(a.string(0))},
      ops::createDirectoryAtPath, a.string(0), creationAttributes(fe, a.object(1)), delegate));
}

CommandReply contentsAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // The pair is not const, so the file's bytes can be moved into the reply instead of copied. An
  // empty file answers empty data, and null means there were no contents to give.
  auto [data, leaves] = ops::perform(*fe.fileManager(), "contentsAtPath:", {AuditArg::text(a.string(0))},
                                     ops::contentsAtPath, a.string(0));
  return {data ? Value(std::move(*data)) : Value(), leaves};
}

CommandReply createFileAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // Keeps a missing contents argument apart from one holding zero bytes; the operation is told
  // which it was.
  const std::optional<Bytes> contents = a.object(1) ? std::optional(a.object(1)->dataValue()) : std::nullopt;
  // Unlike createDirectoryAtPath, this call passes no mapping delegate, so the operation gets
  // owner and group IDs just as the dictionary holds them.
  return boolReply(ops::perform(*fe.fileManager(),
                                "createFileAtPath:contents:attributes:", {AuditArg::text(a.string(0))},
                                ops::createFileAtPath, a.string(0), contents, creationAttributes(fe, a.object(2))));
}

CommandReply pathContentOfSymbolicLinkAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return replyOf(ops::perform(*fe.fileManager(), "pathContentOfSymbolicLinkAtPath:", {AuditArg::text(a.string(0))},
                              ops::pathContentOfSymbolicLinkAtPath, a.string(0)),
                 textOrNull);
}

// The link is made in the folder held here as its path is checked; a path into the agent's
// own /proc entry is refused as the dispatcher refuses one, with no result. The content is
// text the agent never follows, refused all the same where it spells that entry, as before.
CommandReply createSymbolicLinkAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const std::string path = a.string(0), content = a.string(1);
  // The content is checked first, so a refused content leaves no folder held.
  if (macfs::reachesOwnProcessEntry(content)) return CommandReply::failed(kParamErr);
  const auto held = ops::holdClientEntry(fe.fileManager()->store(), path);
  if (!held) return CommandReply::failed(kParamErr);
  // The operation is given the held entry and not the path, which serves here for the audit alone.
  // Passing the path again would look it up a second time, apart from the entry that was checked.
  return boolReply(ops::perform(*fe.fileManager(), "createSymbolicLinkAtPath:pathContent:",
                                {AuditArg::text(path), AuditArg::text(content)}, ops::createSymbolicLinkAtClientEntry,
                                *held, content));
}

CommandReply fileSystemAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [f, leaves] = ops::perform(*fe.fileManager(), "fileSystemAttributesAtPath:", {AuditArg::text(a.string(0))},
                                  ops::fileSystemAttributesAtPath, a.string(0));
  if (!f) return {Value(), leaves};
  // Sizes and node counts are sent as 64-bit numbers, since a volume's size easily passes 4 GB;
  // the volume number is sent as 32 bits.
  return {Value::dictionary({{"NSFileSystemSize", Value::uinteger(f->size, NumType::ULongLong)},
                             {"NSFileSystemFreeSize", Value::uinteger(f->freeSize, NumType::ULongLong)},
                             {"NSFileSystemNodes", Value::uinteger(f->nodes, NumType::ULongLong)},
                             {"NSFileSystemFreeNodes", Value::uinteger(f->freeNodes, NumType::ULongLong)},
                             {"NSFileSystemNumber", Value::uinteger(f->number, NumType::UInt)}}),
          leaves};
}

// The path's bytes with their terminating NUL.
CommandReply fileSystemRepresentationWithPath(VLCoreFileManager& fe, const CommandArgs& a) {
  auto [bytes, leaves] =
      ops::perform(*fe.fileManager(), "fileSystemRepresentationWithPath:", {AuditArg::text(a.string(0))},
                   ops::fileSystemRepresentationWithPath, a.string(0));
  if (!bytes) return {Value(), leaves};
  // The end lies one past the text: "/a" has size 2, so three bytes are sent, the last being the
  // NUL that c_str() guarantees at that place.
  return {Value(Bytes(bytes->c_str(), bytes->c_str() + bytes->size() + 1)), leaves};
}

CommandReply stringWithFileSystemRepresentation(VLCoreFileManager& fe, const CommandArgs& a) {
  // A named empty buffer gives the reference below something to bind to when the argument is
  // missing. It has to live until perform returns, because the view made from it owns nothing.
  const Bytes empty;
  const Bytes& data = a.object(0) ? a.object(0)->dataValue() : empty;
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // The length is the client's own count and goes to the operation next to the view, which carries
  // the number of bytes received. The audit shows this count and not the bytes.
  const auto length = uint32_t(a.intValue(1));
  return replyOf(ops::perform(*fe.fileManager(), "stringWithFileSystemRepresentation:length:",
                              {AuditArg::plain(std::to_string(length) + " bytes")},
                              ops::stringWithFileSystemRepresentation, bytes, length),
                 textOrNull);
}

}  // namespace ha::cmd
