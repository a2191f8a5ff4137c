/*
 * Tests, reads, writes and removes extended attributes, either a file's whole set or one by name.
 * Each command comes in two forms, one with text arguments and one with byte arguments, and both
 * end in the same operation. The exported handlers merely choose the audit name, the form and, for
 * the whole set, the operation; the helpers above them read the arguments and build the reply.
 */
#include "frontend/commands/extended_attributes.h"
#include "frontend/commands/replies.h"

#include "filemanager/ops/edge.h"
#include "filemanager/ops/extended_attributes.h"
#include "frontend/core_file_manager.h"

namespace ha::cmd {
namespace {

// Text arguments and byte arguments (data up to the first NUL) read alike.
std::string textAt(const CommandArgs& a, size_t i, bool bytes) {
  // Both branches return a string of their own, so the helpers can keep the result without regard
  // to how the argument was stored.
  return bytes ? std::string(a.bytePath(i)) : a.string(i);
}

// The existence test and remove-all: a path and the exclude-list flag, a BOOL answer.
template <class Op>
CommandReply onWholeSet(VLCoreFileManager& fe, const CommandArgs& a, std::string_view name, bool bytes, Op op) {
  // The operation is a template parameter, so any function that perform can call with a path and a
  // flag and whose result boolReply accepts will fit. The flag is read as a BOOL in both forms;
  // the form affects the path alone.
  const auto path = textAt(a, 0, bytes);
  const bool exclude = a.boolValue(1);
  return boolReply(
      ops::perform(*fe.fileManager(), name, {AuditArg::text(path), ops::auditResult(exclude)}, op, path, exclude));
}

CommandReply getAll(VLCoreFileManager& fe, const CommandArgs& a, std::string_view op, bool bytes) {
  const auto path = textAt(a, 0, bytes);
  const bool exclude = a.boolValue(1);
  auto [read, leaves] = ops::perform(*fe.fileManager(), op, {AuditArg::text(path), ops::auditResult(exclude)},
                                     ops::getExtendedAttributesAtPath, path, exclude);
  // No set gives null, while a set without attributes gives an empty dictionary, so the client can
  // tell the two apart.
  if (!read.set) return {Value(), leaves};
  Value::Dictionary d;
  // Names are copied as keys, and the values, which may be large, are moved out of the result.
  for (auto& [name, value] : *read.set) d.emplace(name, Value(std::move(value)));
  return {Value(std::move(d)), leaves};
}

CommandReply setAll(VLCoreFileManager& fe, const CommandArgs& a, std::string_view op, bool bytes) {
  // The set comes first and the path second here, the reverse of the whole-set commands that read
  // or remove, where the path is argument 0.
  const auto path = textAt(a, 1, bytes);
  const Value set = a.object(0) ? *a.object(0) : Value();
  // The audit tells just whether a set was given, as "(null)" or "{...}", which keeps attribute
  // names and contents out of it. A missing set still goes to the operation, as a null value.
  return boolReply(ops::perform(*fe.fileManager(), op,
                                {AuditArg::plain(set.isNull() ? "(null)" : "{...}"), AuditArg::text(path)},
                                ops::setExtendedAttributes, set, path));
}

CommandReply getOne(VLCoreFileManager& fe, const CommandArgs& a, std::string_view op, bool bytes) {
  // The form applies to the name as well as to the path, so in the byte form both end at their
  // first NUL.
  const auto name = textAt(a, 0, bytes);
  const auto path = textAt(a, 1, bytes);
  auto [read, leaves] = ops::perform(*fe.fileManager(), op, {AuditArg::text(name), AuditArg::text(path)},
                                     ops::getExtendedAttributeNamed, name, path);
  // An attribute that exists with no bytes answers empty data; null means no value was read.
  return {read.value ? Value(std::move(*read.value)) : Value(), leaves};
}

CommandReply setOne(VLCoreFileManager& fe, const CommandArgs& a, std::string_view op, bool bytes) {
  const auto name = textAt(a, 0, bytes);
  const auto path = textAt(a, 1, bytes);
  // A missing value stays apart from empty data, and the operation is told which of the two it
  // has. Merging them here would make "no value" look like an attribute of zero length.
  const std::optional<Bytes> value = a.object(2) ? std::optional(a.object(2)->dataValue()) : std::nullopt;
  // The value is wrapped as an AttributeRead to pick the audit text used for attribute values; the
  // operation gets the plain optional.
  return boolReply(ops::perform(
      *fe.fileManager(), op, {AuditArg::text(name), AuditArg::text(path), ops::auditResult(ops::AttributeRead{value})},
      ops::setExtendedAttributeNamed, name, path, value));
}

CommandReply removeOne(VLCoreFileManager& fe, const CommandArgs& a, std::string_view op, bool bytes) {
  const auto name = textAt(a, 0, bytes);
  const auto path = textAt(a, 1, bytes);
  // The answer is a BOOL alone, as for the setters.
  return boolReply(ops::perform(*fe.fileManager(), op, {AuditArg::text(name), AuditArg::text(path)},
                                ops::removeExtendedAttributeNamed, name, path));
}

}  // namespace

// False chooses text arguments; the handler below passes true for bytes and runs the very same
// operation.
CommandReply doExtendedAttributesExistAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return onWholeSet(fe, a, "doExtendedAttributesExistAtNSPath:useExcludeList:", false,
                    ops::doExtendedAttributesExistAtPath);
}
CommandReply doExtendedAttributesExistAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return onWholeSet(fe, a, "doExtendedAttributesExistAtPath:useExcludeList:", true,
                    ops::doExtendedAttributesExistAtPath);
}
CommandReply getExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return getAll(fe, a, "getExtendedAttributesAtNSPath:useExcludeList:", false);
}
CommandReply getExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return getAll(fe, a, "getExtendedAttributesAtPath:useExcludeList:", true);
}
// Differs from the byte form in how the path is read; the dictionary of attributes is taken from
// argument 0 in both.
CommandReply setExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return setAll(fe, a, "setExtendedAttributes:atNSPath:", false);
}
CommandReply setExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return setAll(fe, a, "setExtendedAttributes:atPath:", true);
}
// Removal of the whole set goes through the same helper as the existence test, because both take a
// path and the exclude-list flag.
CommandReply removeExtendedAttributesAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return onWholeSet(fe, a, "removeExtendedAttributesAtNSPath:useExcludeList:", false,
                    ops::removeExtendedAttributesAtPath);
}
CommandReply removeExtendedAttributesAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // The operation named here decides what is done; the audit text next to it is a label and has to
  // be kept in step by hand.
  return onWholeSet(fe, a, "removeExtendedAttributesAtPath:useExcludeList:", true, ops::removeExtendedAttributesAtPath);
}
CommandReply getExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return getOne(fe, a, "getExtendedAttributeNamed:atNSPath:", false);
}
CommandReply getExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return getOne(fe, a, "getExtendedAttributeNamed:atPath:", true);
}
// The value is argument 2 and is read as data in both forms; the form changes the reading of the
// name and path.
CommandReply setExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return setOne(fe, a, "setExtendedAttributeNamed:atNSPath:toData:", false);
}
CommandReply setExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return setOne(fe, a, "setExtendedAttributeNamed:atPath:toData:", true);
}
CommandReply removeExtendedAttributeNamedAtNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return removeOne(fe, a, "removeExtendedAttributeNamed:atNSPath:", false);
}
// The flag and the audit name must agree: "atPath" goes with true and "atNSPath" with false,
// throughout these pairs.
CommandReply removeExtendedAttributeNamedAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return removeOne(fe, a, "removeExtendedAttributeNamed:atPath:", true);
}

}  // namespace ha::cmd
