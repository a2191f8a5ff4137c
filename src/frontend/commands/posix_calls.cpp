/*
 * Handlers modelled on POSIX calls, mostly in pairs: one form takes a byte path, the other a text
 * path, and both meet in a helper that performs the operation under the audit name it is given.
 * User and group ids are translated at this layer, from the client's to local ones on the way in
 * and back on the way out. Records are converted to the client's form last.
 */
#include "frontend/commands/posix_calls.h"
#include "frontend/commands/replies.h"

#include "base/errors.h"
#include "filemanager/ops/edge.h"
#include "filemanager/ops/item_info.h"
#include "filemanager/ops/posix_calls.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {
namespace {

// A byte path, or a text path; absent when the argument is.
ops::CPath bytePath(const CommandArgs& a, size_t i) {
  // Absent must stay distinct from empty, because the operations receive an optional path.
  if (!a.has(i)) return std::nullopt;
  return std::string(a.bytePath(i));
}
// Audit numbers are written in decimal, modes and flags included.
AuditArg number(int64_t n) { return AuditArg::plain(std::to_string(n)); }

// The helpers here bear the names of system calls and hide them within this namespace.
CommandReply lstat(VLCoreFileManager& fe, std::string_view name, const ops::CPath& path) {
  // The null delegate leaves id mapping to the lines below; mapping in both places would translate
  // the ids twice.
  auto [r, leaves] = ops::perform(*fe.fileManager(), name, {ops::auditResult(path)}, ops::lstatPath, path,
                                  static_cast<const VLIDMappingDelegateProtocol*>(nullptr));
  // On failure the record is not sent, but the leaves still are.
  if (r.result != 0) return {Value(), leaves};
  // Owner and group become the client's here, once.
  r.record.st_uid = fe.mapLocalUserToClientID(r.record.st_uid);
  r.record.st_gid = fe.mapLocalGroupToClientID(r.record.st_gid);
  // Must follow the mapping, as the packed value is built from the record's ids at this point.
  return {Value(statToClient(r.record, fe.clientForm())), leaves};
}

// As with lstat, a nonzero result gives nil in place of the record.
CommandReply statfs(VLCoreFileManager& fe, std::string_view name, const ops::CPath& path) {
  auto [r, leaves] = ops::perform(*fe.fileManager(), name, {ops::auditResult(path)}, ops::statfsPath, path);
  if (r.result != 0) return {Value(), leaves};
  return {Value(statFSToClient(r.record, fe.clientForm())), leaves};
}

// The ids are mapped before the operation is performed, so both the change and the audit line use
// local numbers. The cast comes first: a client's -1 enters the mapping as 4294967295.
CommandReply lchown(VLCoreFileManager& fe, std::string_view name, const ops::CPath& path, const CommandArgs& a) {
  const uint32_t user = fe.mapClientUserToLocalID(uint32_t(a.intValue(1)));
  const uint32_t group = fe.mapClientGroupToLocalID(uint32_t(a.intValue(2)));
  return valueReply(ops::perform(*fe.fileManager(), name, {ops::auditResult(path), number(user), number(group)},
                                 ops::lchownPath, path, user, group));
}

// The link is made in the folders held here as its paths are checked; a path into the agent's
// own /proc entry is refused as the dispatcher refuses one, with no result.
CommandReply link(VLCoreFileManager& fe, std::string_view name, const ops::CPath& from, const ops::CPath& to) {
  // Stays empty when either path is absent; the operation is then still performed, and gets the
  // missing path and the empty hold.
  std::optional<ops::ClientLinkEntries> held;
  if (from && to) {
    held = ops::holdClientLinkEntries(fe.fileManager()->store(), *from, *to);
    // Returning here means that a refused link is never performed.
    if (!held) return CommandReply::failed(kParamErr);
  }
  return valueReply(ops::perform(*fe.fileManager(), name, {ops::auditResult(from), ops::auditResult(to)},
                                 ops::linkPath, from, to, held));
}

// Only the low 16 bits of the argument are kept: 65956 (65536 + 420) becomes 420, which is octal
// 0644 and appears in the audit line as 420.
CommandReply chmod(VLCoreFileManager& fe, std::string_view name, const ops::CPath& path, const CommandArgs& a) {
  const auto mode = uint16_t(a.intValue(1));
  return valueReply(
      ops::perform(*fe.fileManager(), name, {ops::auditResult(path), number(mode)}, ops::chmodPath, path, mode));
}

}  // namespace

CommandReply lstatPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return lstat(fe, "lstatPath:result:", bytePath(a, 0));
}
CommandReply lstatNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return lstat(fe, "lstatNSPath:result:", a.optionalString(0));
}
// The path is argument 0; the helper reads user and group from arguments 1 and 2.
CommandReply lchownPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return lchown(fe, "lchownPath:toUserID:toGroupID:", bytePath(a, 0), a);
}
CommandReply lchownNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return lchown(fe, "lchownNSPath:toUserID:toGroupID:", a.optionalString(0), a);
}
// The pair differs in how the paths are read; holding and refusal are the same for both, in link.
CommandReply linkPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return link(fe, "linkPath:toPath:", bytePath(a, 0), bytePath(a, 1));
}
CommandReply linkNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return link(fe, "linkNSPath:toNSPath:", a.optionalString(0), a.optionalString(1));
}
CommandReply chmodPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return chmod(fe, "chmodPath:toValue:", bytePath(a, 0), a);
}
CommandReply chmodNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return chmod(fe, "chmodNSPath:toValue:", a.optionalString(0), a);
}
CommandReply chflagsPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = bytePath(a, 0);
  const auto flags = uint32_t(a.intValue(1));
  return valueReply(ops::perform(*fe.fileManager(), "chflagsPath:toValue:", {ops::auditResult(path), number(flags)},
                                 ops::chflagsPath, path, flags));
}
// Not merged with chflagsPath, because the text form has an operation of its own.
CommandReply chflagsNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  const auto flags = uint32_t(a.intValue(1));
  return valueReply(ops::perform(*fe.fileManager(), "chflagsNSPath:toValue:", {ops::auditResult(path), number(flags)},
                                 ops::chflagsNSPath, path, flags));
}
CommandReply statfsPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return statfs(fe, "statfsPath:result:", bytePath(a, 0));
}
CommandReply statfsNSPath(VLCoreFileManager& fe, const CommandArgs& a) {
  return statfs(fe, "statfsNSPath:result:", a.optionalString(0));
}
CommandReply urlFromPath(VLCoreFileManager& fe, const CommandArgs& a) {
  // The one operation that writes no audit lines: its code is stored here.
  auto& fm = *fe.fileManager();
  // The store is passed by hand because this call bypasses ops::perform.
  auto url = ops::urlFromPath(fm, fm.store(), a.optionalString(0));
  // Sent as a URL value, not as a plain string.
  return {url.value ? Value::url(*url.value) : Value(), url.leaves};
}

// The reply depends on whether a kind was found, so nil stands for no kind.
CommandReply documentKindStringAtPath(VLCoreFileManager& fe, const CommandArgs& a) {
  const auto path = a.optionalString(0);
  auto [r, leaves] = ops::perform(*fe.fileManager(), "documentKindStringAtPath:result:", {ops::auditResult(path)},
                                  ops::documentKindStringAtPath, path);
  return {r.kind ? Value(*r.kind) : Value(), leaves};
}

}  // namespace ha::cmd
