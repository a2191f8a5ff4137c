#include "frontend/commands/session.h"

#include <algorithm>
#include <array>
#include <functional>

#include "base/errors.h"
#include "frontend/core_file_manager.h"
#include "frontend/user_group_mapper.h"

namespace ha::cmd {
namespace {

// Keys of a threaded command's record that hold the pool's own state and objects of this
// process: a client may not overwrite them, nor read the objects among them.
constexpr std::array<std::string_view, 6> kUnwritableCommandKeys = {"CMD", "TARG", "COND", "STATE", "ARGS", "UIDEL"};
constexpr std::array<std::string_view, 5> kUnreadableCommandKeys = {"CMD", "TARG", "COND", "ARGS", "UIDEL"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::shared_ptr<const VLFileManager::Settings> settings(VLCoreFileManager& fe) { return fe.fileManager()->settings(); }

void changeSettings(VLCoreFileManager& fe, const std::function<void(VLFileManager::Settings&)>& edit) {
  fe.fileManager()->updateSettings(edit);
}

}  // namespace

// ---- Threaded commands of the private file manager ----

Value statusForCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(fe.fileManager()->statusForCommand(a.commandID(0)));
}

Value resultsForCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  return fe.fileManager()->resultsForCommand(a.commandID(0));
}

Value disposeCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.fileManager()->disposeCommand(a.commandID(0));
  return {};
}

Value waitForCommandCompletion(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(fe.fileManager()->waitForCommandCompletion(a.commandID(0), a.doubleValue(1)));
}

Value getProperty(VLCoreFileManager& fe, const CommandArgs& a) {
  if (listed(kUnreadableCommandKeys, a.string(0))) {
    fe.setLastError(kParamErr);
    return {};
  }
  return fe.fileManager()->getProperty(a.string(0), a.commandID(1));
}

Value setProperty(VLCoreFileManager& fe, const CommandArgs& a) {
  if (listed(kUnwritableCommandKeys, a.string(0))) {
    fe.setLastError(kParamErr);
    return {};
  }
  fe.fileManager()->setProperty(a.string(0), a.commandID(1), a.has(2) ? *a.object(2) : Value());
  return {};
}

Value getAndClearDataCopiedCountForCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  return fe.fileManager()->getAndClearDataCopiedCountForCommand(a.commandID(0));
}

Value setAsyncCompletionDelays(VLCoreFileManager& fe, const CommandArgs& a) {
  changeSettings(fe, [&](VLFileManager::Settings& s) {
    s.shortAsyncCompletionDelay = VLFileManager::clampedWait(a.doubleValue(0));
    s.longAsyncCompletionDelay = VLFileManager::clampedWait(a.doubleValue(1));
  });
  return {};
}

// ---- Audit and last error ----

Value setAuditEnabled(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.fileManager()->setAuditEnabled(a.boolValue(0));
  return {};
}

Value auditEnabled(VLCoreFileManager& fe, const CommandArgs&) {
  return Value::boolean(fe.fileManager()->auditEnabled());
}

Value setLastError(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setLastError(a.intValue(0));
  return {};
}

Value lastError(VLCoreFileManager& fe, const CommandArgs&) { return Value(fe.lastError()); }

Value errorMessageForCode(VLCoreFileManager& fe, const CommandArgs& a) {
  return Value(fe.fileManager()->errorMessageForCode(a.intValue(0)));
}

// ---- Host facts and settings ----

Value isRunningWithRootPrivileges(VLCoreFileManager&, const CommandArgs&) {
  return Value::boolean(VLFileManager::isRunningWithRootPrivileges());
}

Value defaultUserPath(VLCoreFileManager& fe, const CommandArgs&) { return Value(fe.fileManager()->defaultUserPath()); }

Value setDefaultUserPath(VLCoreFileManager& fe, const CommandArgs& a) {
  changeSettings(fe, [&](VLFileManager::Settings& s) { s.defaultUserPath = a.string(0); });
  return {};
}

Value setDefaultUserID(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setDefaultUserID(uint32_t(a.intValue(0)));
  return {};
}

Value defaultUserID(VLCoreFileManager& fe, const CommandArgs&) { return Value(int32_t(fe.defaultUserID())); }

Value setDefaultGroupID(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setDefaultGroupID(uint32_t(a.intValue(0)));
  return {};
}

Value defaultGroupID(VLCoreFileManager& fe, const CommandArgs&) { return Value(int32_t(fe.defaultGroupID())); }

Value osVersion(VLCoreFileManager& fe, const CommandArgs&) { return Value(int64_t(fe.fileManager()->osVersion())); }

Value computerName(VLCoreFileManager&, const CommandArgs&) {
  auto name = VLFileManager::computerName();
  return name ? Value(*name) : Value();
}

Value hostName(VLCoreFileManager&, const CommandArgs&) { return Value(VLFileManager::hostName()); }

Value maximumCopyBufferSize(VLCoreFileManager&, const CommandArgs&) {
  return Value(VLFileManager::maximumCopyBufferSize());
}

Value IOCacheFlags(VLCoreFileManager& fe, const CommandArgs&) { return Value(settings(fe)->IOCacheFlags()); }

Value setIOCacheFlags(VLCoreFileManager& fe, const CommandArgs& a) {
  changeSettings(fe, [&](VLFileManager::Settings& s) { s.setIOCacheFlags(a.intValue(0)); });
  return {};
}

Value ignoreResourceForks(VLCoreFileManager& fe, const CommandArgs&) {
  return Value::boolean(settings(fe)->ignoreResourceForks);
}

Value setIgnoreResourceForks(VLCoreFileManager& fe, const CommandArgs& a) {
  changeSettings(fe, [&](VLFileManager::Settings& s) { s.ignoreResourceForks = a.boolValue(0); });
  return {};
}

Value setAltAPIBehaviors(VLCoreFileManager& fe, const CommandArgs& a) {
  changeSettings(fe, [&](VLFileManager::Settings& s) { s.setAltAPIBehaviors(a.unsignedLongLongValue(0)); });
  return {};
}

Value altAPIBehaviors(VLCoreFileManager& fe, const CommandArgs&) { return Value(settings(fe)->altAPIBehaviors()); }

Value executeReadBlockCommand(VLCoreFileManager& fe, const CommandArgs& a) {
  // Never larger than one reply may be.
  if (a.intValue(0) > 0 && uint32_t(a.intValue(0)) > fe.commandBufferSize()) {
    fe.setLastError(kMemFullErr);
    return {};
  }
  return fe.executeReadBlockCommand(a.intValue(0));
}

// ---- Client record form ----

Value setClientByteOrder(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setClientByteOrder(a.intValue(0));
  return {};
}

Value clientByteOrder(VLCoreFileManager& fe, const CommandArgs&) { return Value(fe.clientByteOrder()); }

Value setClientDataWidth(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setClientDataWidth(a.intValue(0));
  return {};
}

Value setClientINodeWidth(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.setClientINodeWidth(a.intValue(0));
  return {};
}

Value clientDataWidth(VLCoreFileManager& fe, const CommandArgs&) { return Value(fe.clientDataWidth()); }

Value clientINodeWidth(VLCoreFileManager& fe, const CommandArgs&) { return Value(fe.clientINodeWidth()); }

// ---- Users and groups ----

Value userGroupMapper(VLCoreFileManager& fe, const CommandArgs&) {
  auto mapper = fe.userGroupMapper();
  return mapper ? Value::object(mapper) : Value();
}

Value setUserGroupMapper(VLCoreFileManager& fe, const CommandArgs& a) {
  // Anything but a mapper clears it, as a nil argument would.
  auto mapper = a.has(0) ? std::dynamic_pointer_cast<VLUserGroupMapper>(a.object(0)->objectValue()) : nullptr;
  fe.setUserGroupMapper(std::move(mapper));
  return {};
}

Value createIDMappingsWithUsers(VLCoreFileManager& fe, const CommandArgs& a) {
  fe.createIDMappingsWithUsers(a.has(0) ? *a.object(0) : Value(), a.has(1) ? *a.object(1) : Value());
  return {};
}

Value refreshLocalUsersAndGroups(VLCoreFileManager&, const CommandArgs&) {
  VLCoreFileManager::refreshLocalUsersAndGroups();
  return {};
}

}  // namespace ha::cmd
