#include "filemanager/core/users_groups.h"

#include <cstdio>

#include "filemanager/core/file_manager.h"
#include "net/directory_services.h"

using namespace ha;

namespace {

constexpr std::string_view kAttributeList =
    "dsAttrTypeStandard:RecordName,dsAttrTypeNative:apple-generateduid,dsAttrTypeNative:uidNumber,"
    "dsAttrTypeNative:gidNumber,dsAttrTypeStandard:UniqueID,dsAttrTypeStandard:PrimaryGroupID,"
    "dsAttrTypeStandard:GeneratedUID";

const Value* firstPresent(const Value& record, std::string_view a, std::string_view b) {
  const Value* v = record.find(a);
  return v ? v : record.find(b);
}

void collectNode(VLNDirectoryServices& service, std::optional<std::string_view> node, bool users, int mode,
                 Value::Array& out) {
  Value records =
      service.getRecordsOfTypeWithAttributes(users ? kDSRecTypeUsers : kDSRecTypeGroups, kAttributeList, node);
  for (const auto& record : records.arrayValue()) {
    const Value* name = record.find(kDSAttrRecordName);
    const Value* id = users ? firstPresent(record, kDSAttrNativeUIDNumber, kDSAttrUniqueID)
                            : firstPresent(record, kDSAttrNativeGIDNumber, kDSAttrPrimaryGroupID);
    if (!id) continue;
    std::optional<std::string> uuid;
    if (const Value* u = firstPresent(record, kDSAttrNativeGeneratedUID, kDSAttrGeneratedUID))
      uuid = u->stringValue();
    else
      uuid = users ? VLFileManager::syntheticUserUUID(uint32_t(id->intValue()))
                   : VLFileManager::syntheticGroupUUID(uint32_t(id->intValue()));
    if (!name) continue;
    if (users) {
      if (mode != 0 && !(mode == 1 && id->intValue() >= 500)) continue;
      Value entry = Value::dictionary();
      entry.set("uid", Value(id->intValue()));
      entry.set("uuid", Value(*uuid));
      entry.set("uname", Value(name->stringValue()));
      VLFileManager::appendUGRecord(entry, out, "uid", "uname");
    } else {
      Value entry = Value::dictionary();
      entry.set("gid", Value(id->intValue()));
      entry.set("uuid", Value(*uuid));
      entry.set("group", Value(name->stringValue()));
      VLFileManager::appendUGRecord(entry, out, "gid", "group");
    }
  }
}

}  // namespace

Value::Array ha::collectAccounts(VLNDirectoryServices& service, const std::vector<std::string>& nodes, bool users,
                                 int mode) {
  Value::Array out;
  if (nodes.empty()) {
    collectNode(service, std::nullopt, users, mode, out);
  } else {
    for (const auto& node : nodes) collectNode(service, node, users, mode, out);
  }
  return out;
}

std::string VLFileManager::syntheticUserUUID(uint32_t uid) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "FFFFEEEE-DDDD-CCCC-BBBB-AAAA%08X", uid);
  return buf;
}

std::string VLFileManager::syntheticGroupUUID(uint32_t gid) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "AAAABBBB-CCCC-DDDD-EEEE-FFFF%08X", gid);
  return buf;
}

void VLFileManager::appendUGRecord(const Value& record, Value::Array& collector, std::string_view primaryKey,
                                   std::string_view secondaryKey) {
  const Value* p = record.find(primaryKey);
  const Value* s = record.find(secondaryKey);
  for (const auto& existing : collector) {
    const Value* ep = existing.find(primaryKey);
    const Value* es = existing.find(secondaryKey);
    if (p && s && ep && es && ep->isEqual(*p) && es->isEqual(*s)) return;
  }
  collector.push_back(record);
}

Value VLFileManager::buildUserOrGroupList(bool users, int mode) {
  std::vector<std::string> nodes;
  VLNDirectoryServices service;
  if (auto settings = this->settings(); settings->directoryServiceAware) {
    for (const auto& n : settings->directoryServiceDomains.arrayValue())
      if (n.isString()) nodes.push_back(n.stringValue());
    if (nodes.empty()) nodes = service.getNodes();
  }
  return Value(collectAccounts(service, nodes, users, mode));
}

Value VLFileManager::sharedListOr(bool users, int mode, bool refresh) {
  auto shared = sharedFileManager();
  if (shared.get() != this) {
    if (refresh) {  // only the shared instance rebuilds; others see its kept list
      std::lock_guard lock(shared->usersAndGroupsLock_);
      return users ? shared->localUsers_ : shared->localGroups_;
    }
    return users ? shared->localUsers(mode) : shared->localGroups();
  }
  std::lock_guard lock(usersAndGroupsLock_);
  Value& kept = users ? localUsers_ : localGroups_;
  if (refresh || kept.isNull()) kept = buildUserOrGroupList(users, mode);
  return kept;
}

Value VLFileManager::localUsers(int mode) { return sharedListOr(true, mode, false); }
Value VLFileManager::refreshLocalUsers(int mode) { return sharedListOr(true, mode, true); }
Value VLFileManager::localGroups() { return sharedListOr(false, 0, false); }
Value VLFileManager::refreshLocalGroups() { return sharedListOr(false, 0, true); }
