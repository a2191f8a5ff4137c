/*
 * Translates user and group IDs between a client's accounts and a server's, and rewrites ACL text
 * to match. The constructor takes an account list for each side and derives four tables from them,
 * one per direction for users and for groups. ID look-ups read only the tables, while names and
 * UUIDs come from the account lists, so replacing or updating a table leaves the names as they
 * were. ACL rewriting joins both: the tables of one direction with the account lists of the side
 * it leads to.
 */
#include "frontend/user_group_mapper.h"

#include <unordered_map>

#include "filemanager/core/users_groups.h"
#include "frontend/acl_text_mapping.h"

namespace ha {

namespace {

// The keys of one kind of account record.
struct AccountKeys {
  const char* id;
  const char* name;
};
// The "uuid" key is missing here because user and group records share it; uuidForID and recordsOf
// spell it out.
constexpr AccountKeys kUserKeys{"uid", "uname"};
constexpr AccountKeys kGroupKeys{"gid", "group"};

// Gives nullptr both for a record that is not a dictionary and for an absent key, so callers need
// one test for either case.
const Value* field(const Value& account, const char* key) {
  return account.isDictionary() ? account.find(key) : nullptr;
}

// An account's name; nullptr when it has none (or a name that is not text).
const std::string* accountName(const Value& account, const AccountKeys& keys) {
  const Value* v = field(account, keys.name);
  return v && v->isString() ? &v->stringValue() : nullptr;
}

// An account's ID, compared as unsigned 32 bits wherever IDs meet.
std::optional<uint32_t> accountID(const Value& account, const AccountKeys& keys) {
  const Value* v = field(account, keys.id);
  if (!v || !v->isNumber()) return std::nullopt;
  return v->unsignedIntValue();
}

// The entry for `source` against the target accounts: by exact name, then by the name with
// the leading "_" removed or added, then by an equal ID, else "no mapping".
MappingTable buildTable(const Value& sourceList, const Value& targetList, const AccountKeys& keys) {
  std::unordered_map<std::string, uint32_t> byName;
  // Collected for nameless accounts too, so that they can still be matched by an equal ID.
  std::vector<uint32_t> targetIDs;
  for (const Value& account : targetList.arrayValue()) {
    auto id = accountID(account, keys);
    if (!id) continue;  // an account without an ID cannot be a target
    targetIDs.push_back(*id);
    if (const std::string* name = accountName(account, keys)) byName[*name] = *id;  // later wins
  }

  // The table gets one entry per source account, in source order and with duplicates kept. The
  // order matters because mapID stops at the first entry with the ID it looks for.
  MappingTable table;
  table.reserve(sourceList.arrayValue().size());
  for (const Value& account : sourceList.arrayValue()) {
    MappingEntry e;
    auto id = accountID(account, keys);
    e.id = id.value_or(0);
    std::optional<uint32_t> target;
    if (const std::string* name = accountName(account, keys)) {
      auto it = byName.find(*name);
      // The variant is tried only after the exact name fails. A source "www" then finds a target
      // "_www", and a source "_www" finds "www"; a lone "_" has no variant, as removing the
      // underscore would leave nothing.
      if (it == byName.end()) {
        std::string variant;
        if (name->starts_with('_')) {
          if (name->size() >= 2) variant = name->substr(1);
        } else {
          variant = "_" + *name;
        }
        if (!variant.empty()) it = byName.find(variant);
      }
      if (it != byName.end()) target = it->second;
    }
    // Reached only when the name gave nothing, so a name match wins over an equal ID: source
    // "staff" 20 goes to target "staff" 50 even if another target account has ID 20.
    if (!target && id) {
      for (uint32_t t : targetIDs)
        if (t == *id) target = t;
    }
    // An unmatched account keeps its entry, marked as "no mapping", instead of being left out;
    // mapID then hands its ID back unchanged.
    if (target) {
      e.map_id = *target;
    } else {
      e.hasAlt = 1;
      e.alt_map_id = kNoMapping;
    }
    table.push_back(e);
  }
  return table;
}

const Value* findAccount(const Value& list, const AccountKeys& keys, uint32_t id) {
  // An account without an ID yields an empty optional, which equals no number, so it is passed
  // over. With duplicate IDs the first account is returned.
  for (const Value& account : list.arrayValue())
    if (accountID(account, keys) == id) return &account;
  return nullptr;
}

std::string nameForID(const Value& list, const AccountKeys& keys, uint32_t id) {
  const Value* account = findAccount(list, keys, id);
  if (account)
    if (const std::string* name = accountName(*account, keys)) return *name;
  // Printed as signed, the way recordsOf stores IDs: 4294967294 becomes "-2". An account that is
  // found but has no text name ends here too.
  return std::to_string(int32_t(id));
}

std::string uuidForID(const Value& list, const AccountKeys& keys, uint32_t id, std::string (*synthetic)(uint32_t)) {
  if (const Value* account = findAccount(list, keys, id)) {
    const Value* uuid = field(*account, "uuid");
    if (uuid && uuid->isString()) return uuid->stringValue();
  }
  return synthetic(id);
}

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

Value::Array recordsOf(const std::vector<AccountEntry>& accounts, const AccountKeys& keys) {
  Value::Array list;
  list.reserve(accounts.size());
  for (const AccountEntry& a : accounts) {
    Value record = Value::dictionary();
    // IDs are ints in the directory's records: uid 4294967294 travels as -2.
    record.set(keys.id, Value(int32_t(a.id)));
    record.set(keys.name, Value(a.name));
    // The key is left out rather than stored empty, so that uuidForID falls through to the
    // synthetic UUID.
    if (!a.uuid.empty()) record.set("uuid", Value(a.uuid));
    list.push_back(std::move(record));
  }
  return list;
}

}  // namespace

Value::Array userRecords(const std::vector<AccountEntry>& users) { return recordsOf(users, kUserKeys); }
Value::Array groupRecords(const std::vector<AccountEntry>& groups) { return recordsOf(groups, kGroupKeys); }

VLUserGroupMapper::VLUserGroupMapper() = default;

VLUserGroupMapper::VLUserGroupMapper(Value::Array serverUsers, Value::Array serverGroups, Value::Array clientUsers,
                                     Value::Array clientGroups)
    : clientUsers_(std::move(clientUsers)),
      clientGroups_(std::move(clientGroups)),
      serverUsers_(std::move(serverUsers)),
      serverGroups_(std::move(serverGroups)) {
  // Built from the members, because the parameters have already been moved from. Each direction is
  // matched separately and need not be the inverse of the other: with client "www" 70 and "_www"
  // 71 and server "_www" 33, both clients map to 33, but 33 maps back to 71.
  csUsers_ = buildTable(clientUsers_, serverUsers_, kUserKeys);
  csGroups_ = buildTable(clientGroups_, serverGroups_, kGroupKeys);
  scUsers_ = buildTable(serverUsers_, clientUsers_, kUserKeys);
  scGroups_ = buildTable(serverGroups_, clientGroups_, kGroupKeys);
}

std::shared_ptr<VLUserGroupMapper> VLUserGroupMapper::copy() const {
  return std::make_shared<VLUserGroupMapper>(*this);
}

void VLUserGroupMapper::setTables(MappingTable csUsers, MappingTable csGroups, MappingTable scUsers,
                                  MappingTable scGroups) {
  csUsers_ = std::move(csUsers);
  csGroups_ = std::move(csGroups);
  scUsers_ = std::move(scUsers);
  scGroups_ = std::move(scGroups);
}

Value::Array VLUserGroupMapper::contentsOfTable(const MappingTable& table) {
  Value::Array out;
  out.reserve(table.size());
  for (const MappingEntry& e : table) {
    Value d = Value::dictionary();
    d.set("id", Value(e.id));
    d.set("map_id", Value(e.map_id));
    // The key's presence carries the flag: createMappingTable sets hasAlt whenever it finds
    // "alt_map_id", whatever its value.
    if (e.hasAlt) d.set("alt_map_id", Value(e.alt_map_id));
    out.push_back(std::move(d));
  }
  return out;
}

MappingTable VLUserGroupMapper::createMappingTable(const Value::Array& entries) {
  MappingTable table;
  table.reserve(entries.size());
  // Each element yields an entry, even one lacking keys, so positions in the table match positions
  // in the list.
  for (const Value& d : entries) {
    MappingEntry e;
    if (const Value* v = field(d, "id")) e.id = v->unsignedIntValue();
    if (const Value* v = field(d, "map_id")) e.map_id = v->unsignedIntValue();
    if (const Value* v = field(d, "alt_map_id")) {
      e.hasAlt = 1;
      e.alt_map_id = v->unsignedIntValue();
    }
    table.push_back(e);
  }
  return table;
}

// Overwrites entries in place and never adds any: an ID the table lacks is ignored. A matched
// entry is replaced as a whole, so a missing "map_id" becomes 0 and a missing "alt_map_id" clears
// the alternative.
void VLUserGroupMapper::updateMappingTable(MappingTable& table, const Value::Array& entries) {
  for (const Value& d : entries) {
    const Value* id = field(d, "id");
    if (!id) continue;
    for (MappingEntry& e : table) {
      if (e.id != id->unsignedIntValue()) continue;
      const Value* mapID = field(d, "map_id");
      const Value* alt = field(d, "alt_map_id");
      e.map_id = mapID ? mapID->unsignedIntValue() : 0;
      e.hasAlt = alt ? 1 : 0;
      e.alt_map_id = alt ? alt->unsignedIntValue() : 0;
      // Only the first entry with this ID changes, which is also the one mapID uses.
      break;
    }
  }
}

// Swapping twice restores the tables. In between, mapID would compare against swapped values, with
// 501 (0x000001F5) held as 0xF5010000, so look-ups need the tables in host order.
void VLUserGroupMapper::swapMappingTablesByteOrder() {
  for (MappingTable* t : {&csUsers_, &csGroups_, &scUsers_, &scGroups_}) {
    for (MappingEntry& e : *t) {
      e.id = swap32(e.id);
      e.map_id = swap32(e.map_id);
      e.alt_map_id = swap32(e.alt_map_id);
    }
  }
}

uint32_t VLUserGroupMapper::mapID(uint32_t id, const MappingTable& table, bool* performed) const {
  if (performed) *performed = false;
  if (!enabled_) return id;
  for (const MappingEntry& e : table) {
    if (e.id != id) continue;
    uint32_t target = e.target();
    if (target == kNoMapping) return id;  // the first entry decides, even "no mapping"
    // Set even when the target equals the ID passed in, which lets a caller tell an ID mapped to
    // itself from one returned for want of a mapping.
    if (performed) *performed = true;
    return target;
  }
  return id;
}

// The name and UUID look-ups search the named side's own list and do no mapping, so an ID from the
// other side has to go through mapID first.
std::string VLUserGroupMapper::clientUserNameForID(uint32_t id) const { return nameForID(clientUsers_, kUserKeys, id); }
std::string VLUserGroupMapper::clientGroupNameForID(uint32_t id) const {
  return nameForID(clientGroups_, kGroupKeys, id);
}
std::string VLUserGroupMapper::serverUserNameForID(uint32_t id) const { return nameForID(serverUsers_, kUserKeys, id); }
std::string VLUserGroupMapper::serverGroupNameForID(uint32_t id) const {
  return nameForID(serverGroups_, kGroupKeys, id);
}

std::string VLUserGroupMapper::clientUserUUIDForID(uint32_t id) const {
  return uuidForID(clientUsers_, kUserKeys, id, syntheticUserUUID);
}
std::string VLUserGroupMapper::serverUserUUIDForID(uint32_t id) const {
  return uuidForID(serverUsers_, kUserKeys, id, syntheticUserUUID);
}
std::string VLUserGroupMapper::clientGroupUUIDForID(uint32_t id) const {
  return uuidForID(clientGroups_, kGroupKeys, id, syntheticGroupUUID);
}
std::string VLUserGroupMapper::serverGroupUUIDForID(uint32_t id) const {
  return uuidForID(serverGroups_, kGroupKeys, id, syntheticGroupUUID);
}

std::string VLUserGroupMapper::rewriteACL(const std::string& text, const MappingTable& userTable,
                                          const MappingTable& groupTable, const Value& targetUsers,
                                          const Value& targetGroups) const {
  auto side = [this](const MappingTable& table, const Value& accounts, const AccountKeys& keys,
                     std::string (*synthetic)(uint32_t)) {
    // The synthetic function pointer is captured by value because it is this lambda's own
    // parameter and is gone once the lambda returns. The tables, lists and keys are captured by
    // reference and outlive the rewriteACLText call below.
    return ACLAccountMapping{
        [this, &table](uint32_t id, bool* done) { return mapID(id, table, done); },
        [&accounts, &keys](uint32_t id) { return nameForID(accounts, keys, id); },
        [&accounts, &keys, synthetic](uint32_t id) { return uuidForID(accounts, keys, id, synthetic); }};
  };
  return rewriteACLText(text, side(userTable, targetUsers, kUserKeys, syntheticUserUUID),
                        side(groupTable, targetGroups, kGroupKeys, syntheticGroupUUID));
}

std::string VLUserGroupMapper::mapClientToServerACLString(const std::string& text) const {
  return rewriteACL(text, csUsers_, csGroups_, serverUsers_, serverGroups_);
}

std::string VLUserGroupMapper::mapServerToClientACLString(const std::string& text) const {
  return rewriteACL(text, scUsers_, scGroups_, clientUsers_, clientGroups_);
}

bool VLUserGroupMapper::isEqualToMapper(const VLUserGroupMapper& o) const {
  if (enabled_ != o.enabled_) return false;
  if (!clientUsers_.isEqual(o.clientUsers_) || !clientGroups_.isEqual(o.clientGroups_) ||
      !serverUsers_.isEqual(o.serverUsers_) || !serverGroups_.isEqual(o.serverGroups_))
    return false;
  auto sameTable = [](const MappingTable& a, const MappingTable& b) {
    return a.size() == b.size() && (a.empty() || a.front() == b.front());
  };
  return sameTable(csUsers_, o.csUsers_) && sameTable(csGroups_, o.csGroups_) && sameTable(scUsers_, o.scUsers_) &&
         sameTable(scGroups_, o.scGroups_);
}

bool VLUserGroupMapper::isEqualTo(const Archivable& other) const {
  // The pointer form of the cast gives null for another type, so such a comparison is false
  // instead of throwing.
  auto* m = dynamic_cast<const VLUserGroupMapper*>(&other);
  return m && isEqualToMapper(*m);
}

}  // namespace ha
