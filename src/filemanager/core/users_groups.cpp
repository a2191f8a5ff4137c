/*
 * Gathers user or group records from directory services into uniform entries of ID, UUID and name.
 * Each node's records are filtered, given a made-up UUID where they have none, and appended to one
 * list shared by the nodes, so duplicates are caught across nodes too. The process-wide account
 * lists call this with the nodes that the shared manager's settings select.
 */
#include "filemanager/core/users_groups.h"

#include <cstdio>

#include "filemanager/core/account_lists.h"
#include "filemanager/core/file_manager.h"
#include "net/directory_services.h"

using namespace ha;

namespace {

// Native and standard names are both requested because collectNode falls back from one to the
// other for IDs and UUIDs.
constexpr std::string_view kAttributeList =
    "dsAttrTypeStandard:RecordName,dsAttrTypeNative:apple-generateduid,dsAttrTypeNative:uidNumber,"
    "dsAttrTypeNative:gidNumber,dsAttrTypeStandard:UniqueID,dsAttrTypeStandard:PrimaryGroupID,"
    "dsAttrTypeStandard:GeneratedUID";

// Appends the record unless one with equal values under both keys is there.
void appendRecord(const Value& record, Value::Array& collector, std::string_view primaryKey,
                  std::string_view secondaryKey) {
  const Value* p = record.find(primaryKey);
  const Value* s = record.find(secondaryKey);
  // The first entry wins, its UUID included: uid 501 "ann" from a second node is dropped, while
  // uid 501 "bob" is kept. An entry lacking either key never counts as a duplicate.
  for (const auto& existing : collector) {
    const Value* ep = existing.find(primaryKey);
    const Value* es = existing.find(secondaryKey);
    if (p && s && ep && es && ep->isEqual(*p) && es->isEqual(*s)) return;
  }
  collector.push_back(record);
}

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
    // A UUID is made from the ID's 32 bits, so uid 501 ends in 000001F5 and an ID of -2 in
    // FFFFFFFE.
    if (const Value* u = firstPresent(record, kDSAttrNativeGeneratedUID, kDSAttrGeneratedUID))
      uuid = u->stringValue();
    else
      uuid = users ? syntheticUserUUID(uint32_t(id->intValue())) : syntheticGroupUUID(uint32_t(id->intValue()));
    if (!name) continue;
    if (users) {
      // Mode 0 keeps every user; mode 1 drops 499 and keeps 500; other modes drop them all. Groups
      // are gathered whatever the mode.
      if (mode != 0 && !(mode == 1 && id->intValue() >= 500)) continue;
      Value entry = Value::dictionary();
      entry.set("uid", Value(id->intValue()));
      entry.set("uuid", Value(*uuid));
      entry.set("uname", Value(name->stringValue()));
      appendRecord(entry, out, "uid", "uname");
    } else {
      Value entry = Value::dictionary();
      entry.set("gid", Value(id->intValue()));
      entry.set("uuid", Value(*uuid));
      entry.set("group", Value(name->stringValue()));
      appendRecord(entry, out, "gid", "group");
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

std::string ha::syntheticUserUUID(uint32_t uid) {
  char buf[40];
  // The text takes 36 characters and a terminator, which fits the buffer. The prefix differs from
  // the one for groups, so uid 20 and gid 20 get different UUIDs.
  std::snprintf(buf, sizeof buf, "FFFFEEEE-DDDD-CCCC-BBBB-AAAA%08X", uid);
  return buf;
}

std::string ha::syntheticGroupUUID(uint32_t gid) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "AAAABBBB-CCCC-DDDD-EEEE-FFFF%08X", gid);
  return buf;
}

AccountLists& VLFileManager::localAccounts() {
  // Never destroyed: pool threads may still map accounts while the process exits.
  static auto* lists = new AccountLists([](bool users, int mode) {
    // The shared instance's directory settings decide which nodes are asked.
    const auto settings = sharedFileManager()->settings();
    std::vector<std::string> nodes;
    VLNDirectoryServices service;
    // Configured domains come first, then the service's own nodes when no domain is a string. With
    // the setting off, the list stays empty and collectAccounts asks the default node.
    if (settings->directoryServiceAware) {
      for (const auto& n : settings->directoryServiceDomains.arrayValue())
        if (n.isString()) nodes.push_back(n.stringValue());
      if (nodes.empty()) nodes = service.getNodes();
    }
    return collectAccounts(service, nodes, users, mode);
  });
  return *lists;
}
