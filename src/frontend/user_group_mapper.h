#pragma once
// VLUserGroupMapper: translates user and group IDs between the client's numbering and this
// machine's, matching accounts by name, and rewrites the IDs, names and UUIDs in ACL text.
//
// The four account lists are held exactly as given (arrays of dictionaries: users
// {"uid", "uname", "uuid"?}, groups {"gid", "group", "uuid"?}); the four tables are built
// from them once and change only through the table setters, updaters or an archive.
// A mapper is not locked: share it read-only (the session holds it by shared_ptr and
// replaces it whole).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace ha {

// One table entry; also its archived form (16 raw bytes, host byte order).
struct MappingEntry {
  uint32_t id = 0;      // the ID on the source side
  uint32_t map_id = 0;  // the ID on the target side
  uint8_t hasAlt = 0;   // 1: alt_map_id overrides map_id
  uint8_t zero[3] = {0, 0, 0};
  uint32_t alt_map_id = 0;

  uint32_t target() const { return hasAlt ? alt_map_id : map_id; }
  bool operator==(const MappingEntry&) const = default;
};
static_assert(sizeof(MappingEntry) == 16);

// The target value that means "leave this ID as it is" (-99999 as u32).
inline constexpr uint32_t kNoMapping = 0xFFFE7961u;

using MappingTable = std::vector<MappingEntry>;  // empty = absent

// A local account as the directory layer lists it; turned into the list shape the mapper
// holds by userRecords / groupRecords.
struct AccountEntry {
  std::string name;
  uint32_t id = 0;
  std::string uuid;  // empty: no "uuid" key
};
Value::Array userRecords(const std::vector<AccountEntry>& users);
Value::Array groupRecords(const std::vector<AccountEntry>& groups);

class VLUserGroupMapper : public Archivable {
 public:
  static constexpr const char* kClassName = "VLUserGroupMapper";

  VLUserGroupMapper();  // no lists, no tables, mapping enabled
  VLUserGroupMapper(Value::Array serverUsers, Value::Array serverGroups, Value::Array clientUsers,
                    Value::Array clientGroups);

  // A deep copy (the copy() of the platform's copyable objects).
  std::shared_ptr<VLUserGroupMapper> copy() const;

  bool mappingEnabled() const { return enabled_; }
  void setMappingEnabled(bool on) { enabled_ = on; }

  // The account lists; setting one does not rebuild any table. A list absent from an
  // archive reads back as null.
  const Value& clientUsers() const { return clientUsers_; }
  const Value& clientGroups() const { return clientGroups_; }
  const Value& serverUsers() const { return serverUsers_; }
  const Value& serverGroups() const { return serverGroups_; }
  void setClientUsers(Value v) { clientUsers_ = std::move(v); }
  void setClientGroups(Value v) { clientGroups_ = std::move(v); }
  void setServerUsers(Value v) { serverUsers_ = std::move(v); }
  void setServerGroups(Value v) { serverGroups_ = std::move(v); }

  // Tables as arrays of {"id", "map_id", "alt_map_id"?}; the setter replaces a table by
  // that array, the updater changes the first entry with each given "id".
  Value::Array clientToServerUserMappings() const { return contentsOfTable(csUsers_); }
  void setClientToServerUserMappings(const Value::Array& a) { csUsers_ = createMappingTable(a); }
  void setServerToClientUserMappings(const Value::Array& a) { scUsers_ = createMappingTable(a); }
  void setServerToClientGroupMappings(const Value::Array& a) { scGroups_ = createMappingTable(a); }
  void updateClientToServerUserMappings(const Value::Array& a) { updateMappingTable(csUsers_, a); }

  static Value::Array contentsOfTable(const MappingTable& table);
  static MappingTable createMappingTable(const Value::Array& entries);
  static void updateMappingTable(MappingTable& table, const Value::Array& entries);

  // Raw tables, for the archive form and tests.
  const MappingTable& clientToServerUserTable() const { return csUsers_; }
  const MappingTable& clientToServerGroupTable() const { return csGroups_; }
  const MappingTable& serverToClientUserTable() const { return scUsers_; }
  const MappingTable& serverToClientGroupTable() const { return scGroups_; }
  void setTables(MappingTable csUsers, MappingTable csGroups, MappingTable scUsers, MappingTable scGroups);

  // For tables that came from, or go to, a peer of the other byte order.
  void swapMappingTablesByteOrder();

  // Lookup: the first entry with this ID decides; the ID passes unchanged (performed
  // false) when mapping is off, the table is empty, no entry has it, or it says kNoMapping.
  uint32_t mapID(uint32_t id, const MappingTable& table, bool* performed = nullptr) const;
  uint32_t mapClientUserToServerID(uint32_t id) const { return mapID(id, csUsers_); }
  uint32_t mapClientGroupToServerID(uint32_t id) const { return mapID(id, csGroups_); }
  uint32_t mapServerUserToClientID(uint32_t id) const { return mapID(id, scUsers_); }
  uint32_t mapServerGroupToClientID(uint32_t id) const { return mapID(id, scGroups_); }

  // ACL text ("!#acl 1" and entry lines) with its user and group entries rewritten into
  // the other side's IDs, names and UUIDs.
  std::string mapClientToServerACLString(const std::string& text) const;
  std::string mapServerToClientACLString(const std::string& text) const;

  // The account's name, or the ID as signed decimal when the list has none.
  std::string clientUserNameForID(uint32_t id) const;
  std::string clientGroupNameForID(uint32_t id) const;
  std::string serverUserNameForID(uint32_t id) const;
  std::string serverGroupNameForID(uint32_t id) const;
  // The account's "uuid", or the synthetic user / group UUID of the ID.
  std::string clientUserUUIDForID(uint32_t id) const;
  std::string serverUserUUIDForID(uint32_t id) const;
  std::string clientGroupUUIDForID(uint32_t id) const;
  std::string serverGroupUUIDForID(uint32_t id) const;

  // Equal flags and lists; per table the same count and the same first entry.
  bool isEqualToMapper(const VLUserGroupMapper& other) const;

  // Archivable
  std::string archiveClassName() const override { return kClassName; }
  bool isEqualTo(const Archivable& other) const override;

 private:
  std::string rewriteACL(const std::string& text, const MappingTable& userTable, const MappingTable& groupTable,
                         const Value& targetUsers, const Value& targetGroups) const;

  bool enabled_ = true;
  Value clientUsers_, clientGroups_, serverUsers_, serverGroups_;
  MappingTable csUsers_, csGroups_, scUsers_, scGroups_;
};

}  // namespace ha
