/*
 * Answers the commands that steer a session: threaded commands, audit, last error, settings,
 * client form and ID mapping. A handler does little itself and passes its arguments to the front
 * end, to its file manager or to that manager's pool of threaded commands. Settings are read
 * through one shared pointer and changed through one edit callback. Values are returned as
 * replies, and plain setters return an empty one.
 */
#include "frontend/commands/session.h"
#include "frontend/commands/replies.h"

#include <algorithm>
#include <array>
#include <functional>

#include "base/errors.h"
#include "frontend/core_file_manager.h"
#include "frontend/user_group_mapper.h"

namespace ha::cmd {
namespace {

// Keys of a threaded command's record that hold the pool's own state and objects of this
// process: a client may not overwrite them, nor read the objects among them. "UIDEL" names
// the progress delegate of an in-process caller, kept in the copy state out of any key's
// reach; the name stays refused.
constexpr std::array<std::string_view, 6> kUnwritableCommandKeys = {"CMD", "TARG", "COND", "STATE", "ARGS", "UIDEL"};
// STATE is the one key missing here but present in the unwritable list: a client may read it but
// not set it. A new internal key has to be considered for both lists.
constexpr std::array<std::string_view, 5> kUnreadableCommandKeys = {"CMD", "TARG", "COND", "ARGS", "UIDEL"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  // The match is exact and case-sensitive, so "cmd" is not caught by the entry "CMD".
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The shared pointer keeps the settings object alive for the whole expression that reads from it,
// even if the manager moves on to another one meanwhile.
std::shared_ptr<const VLFileManager::Settings> settings(VLCoreFileManager& fe) { return fe.fileManager()->settings(); }

// The edits passed in capture the handler's arguments by reference, so they must run before the
// handler returns and must not be stored.
void changeSettings(VLCoreFileManager& fe, const std::function<void(VLFileManager::Settings&)>& edit) {
  fe.fileManager()->updateSettings(edit);
}

}  // namespace

// ---- Threaded commands of the private file manager ----

CommandReply statusForCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(fe.fileManager()->threadedCommands().status(a.commandID(0)));
}

CommandReply resultsForCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  return fe.fileManager()->threadedCommands().results(a.commandID(0));
}

CommandReply disposeCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.fileManager()->threadedCommands().dispose(a.commandID(0));
  return {};
}

CommandReply waitForCommandCompletion(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(fe.fileManager()->threadedCommands().waitForCompletion(a.commandID(0), a.doubleValue(1)));
}

CommandReply getProperty(VLCoreFileManager& fe, const CommandArgs& a) {
  // The key is tested before the pool is asked, so a refused key fails with kParamErr whatever the
  // command number is.
  if (listed(kUnreadableCommandKeys, a.string(0))) return CommandReply::failed(kParamErr);
  return fe.fileManager()->threadedCommands().property(a.string(0), a.commandID(1));
}

CommandReply setProperty(VLCoreFileManager& fe, const CommandArgs& a) {
  if (listed(kUnwritableCommandKeys, a.string(0))) return CommandReply::failed(kParamErr);
  // A missing third argument is passed on as a null value, not refused.
  fe.fileManager()->threadedCommands().setProperty(a.string(0), a.commandID(1), a.has(2) ? *a.object(2) : Value());
  return {};
}

CommandReply getAndClearDataCopiedCountForCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  return fe.fileManager()->threadedCommands().takeDataCopiedCount(a.commandID(0));
}

CommandReply setAsyncCompletionDelays(VLCoreFileManager& fe, const CommandArgs& a) {
  // Both delays are changed in a single edit, and each goes through the pool's clamp before it is
  // stored.
  changeSettings(fe, [&](VLFileManager::Settings& s) {
    s.shortAsyncCompletionDelay = ThreadedCommands::clampedWait(a.doubleValue(0));
    s.longAsyncCompletionDelay = ThreadedCommands::clampedWait(a.doubleValue(1));
  });
  return {};
}

// ---- Audit and last error ----

CommandReply setAuditEnabled(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.fileManager()->setAuditEnabled(a.boolValue(0));
  return {};
}

CommandReply auditEnabled(VLCoreFileManager& fe, const CommandArgs&) {
  return Value::boolean(fe.fileManager()->auditEnabled());
}

// Nothing is stored here. The argument goes out as the reply's second field, the place where other
// handlers put the code their operation leaves.
CommandReply setLastError(VLCoreFileManager&, const CommandArgs& a) { return {Value(), a.intValue(0)}; }

// The code comes from the command's arguments, which carry the session's last error, and not from
// the file manager.
CommandReply lastError(VLCoreFileManager&, const CommandArgs& a) { return Value(a.sessionLastError()); }

CommandReply errorMessageForCode(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(fe.fileManager()->errorMessageForCode(a.intValue(0)));
}

// ---- Host facts and settings ----

CommandReply isRunningWithRootPrivileges(VLCoreFileManager&, const CommandArgs&) {
  return Value::boolean(VLFileManager::isRunningWithRootPrivileges());
}

CommandReply defaultUserPath(VLCoreFileManager& fe, const CommandArgs&) {
  return Value(fe.fileManager()->defaultUserPath());
}

CommandReply setDefaultUserPath(VLCoreFileManager& fe, const CommandArgs& a) {
  changeSettings(fe, [&](VLFileManager::Settings& s) { s.defaultUserPath = a.string(0); });
  return {};
}

CommandReply setDefaultUserID(VLCoreFileManager& fe, const CommandArgs& a) {
  // The client's signed number is reinterpreted, not range-checked: -2 becomes 4294967294, and
  // defaultUserID casts it back to -2.
  fe.setDefaultUserID(uint32_t(a.intValue(0)));
  return {};
}

CommandReply defaultUserID(VLCoreFileManager& fe, const CommandArgs&) { return Value(int32_t(fe.defaultUserID())); }

CommandReply setDefaultGroupID(VLCoreFileManager& fe, const CommandArgs& a) {
  // The same signed and unsigned round trip as for the user ID.
  fe.setDefaultGroupID(uint32_t(a.intValue(0)));
  return {};
}

CommandReply defaultGroupID(VLCoreFileManager& fe, const CommandArgs&) { return Value(int32_t(fe.defaultGroupID())); }

CommandReply osVersion(VLCoreFileManager& fe, const CommandArgs&) {
  return Value(int64_t(fe.fileManager()->osVersion()));
}

CommandReply computerName(VLCoreFileManager&, const CommandArgs&) {
  auto name = VLFileManager::computerName();
  // A machine without a computer name yields null, which differs from an empty string.
  return name ? Value(*name) : Value();
}

CommandReply hostName(VLCoreFileManager&, const CommandArgs&) { return Value(VLFileManager::hostName()); }

CommandReply maximumCopyBufferSize(VLCoreFileManager&, const CommandArgs&) {
  return Value(VLFileManager::maximumCopyBufferSize());
}

CommandReply IOCacheFlags(VLCoreFileManager& fe, const CommandArgs&) { return Value(settings(fe)->IOCacheFlags()); }

CommandReply setIOCacheFlags(VLCoreFileManager& fe, const CommandArgs& a) {
  changeSettings(fe, [&](VLFileManager::Settings& s) { s.setIOCacheFlags(a.intValue(0)); });
  return {};
}

CommandReply ignoreResourceForks(VLCoreFileManager& fe, const CommandArgs&) {
  return Value::boolean(settings(fe)->ignoreResourceForks);
}

CommandReply setIgnoreResourceForks(VLCoreFileManager& fe, const CommandArgs& a) {
  changeSettings(fe, [&](VLFileManager::Settings& s) { s.ignoreResourceForks = a.boolValue(0); });
  return {};
}

CommandReply setAltAPIBehaviors(VLCoreFileManager& fe, const CommandArgs& a) {
  // Read as an unsigned 64-bit number so that the upper half of the value is not lost.
  changeSettings(fe, [&](VLFileManager::Settings& s) { s.setAltAPIBehaviors(a.unsignedLongLongValue(0)); });
  return {};
}

CommandReply altAPIBehaviors(VLCoreFileManager& fe, const CommandArgs&) {
  return Value(settings(fe)->altAPIBehaviors());
}

// The sign is tested before the cast, because -1 as unsigned would be 4294967295 and would look
// too large. With a buffer of 1000 bytes, 1000 passes and 1001 fails with kMemFullErr. Zero and
// negative sizes skip the limit and reach the front end as they are.
CommandReply executeReadBlockCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  // Never larger than one reply may be.
  if (a.intValue(0) > 0 && uint32_t(a.intValue(0)) > fe.commandBufferSize()) return CommandReply::failed(kMemFullErr);
  return fe.executeReadBlockCommand(a.intValue(0));
}

// ---- Client record form ----

CommandReply setClientByteOrder(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setClientByteOrder(a.intValue(0));
  return {};
}

CommandReply clientByteOrder(VLCoreFileManager& fe, const CommandArgs&) { return Value(fe.clientByteOrder()); }

CommandReply setClientDataWidth(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setClientDataWidth(a.intValue(0));
  return {};
}

CommandReply setClientINodeWidth(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setClientINodeWidth(a.intValue(0));
  return {};
}

CommandReply clientDataWidth(VLCoreFileManager& fe, const CommandArgs&) { return Value(fe.clientDataWidth()); }

CommandReply clientINodeWidth(VLCoreFileManager& fe, const CommandArgs&) { return Value(fe.clientINodeWidth()); }

// ---- Users and groups ----

CommandReply userGroupMapper(VLCoreFileManager& fe, const CommandArgs&) {
  auto mapper = fe.userGroupMapper();
  // The mapper is sent as an object value; with none set the answer is null.
  return mapper ? Value::object(mapper) : Value();
}

// An argument of another type is not reported as an error: the reply is empty in both cases, and
// the mapper set before is gone.
CommandReply setUserGroupMapper(VLCoreFileManager& fe, const CommandArgs& a) {
  // Anything but a mapper clears it, as a nil argument would.
  auto mapper = a.has(0) ? std::dynamic_pointer_cast<VLUserGroupMapper>(a.object(0)->objectValue()) : nullptr;
  fe.setUserGroupMapper(std::move(mapper));
  return {};
}

CommandReply createIDMappingsWithUsers(VLCoreFileManager& fe, const CommandArgs& a) {
  // Either list may be missing and is then passed as a null value, so the call always gets two
  // arguments.
  fe.createIDMappingsWithUsers(a.has(0) ? *a.object(0) : Value(), a.has(1) ? *a.object(1) : Value());
  return {};
}

CommandReply refreshLocalUsersAndGroups(VLCoreFileManager&, const CommandArgs&) {
  // Called on the class and not on fe, so the refresh is not bound to this session's front end.
  VLCoreFileManager::refreshLocalUsersAndGroups();
  return {};
}

}  // namespace ha::cmd
