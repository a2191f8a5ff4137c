/*
 * Turns a user and group mapper into a dictionary of short keys and back, and judges the value a
 * client sends as a new mapper. Writing leaves out null lists and empty tables, and reading turns
 * an absent or wrongly typed entry back into the same null or empty state. The registered class
 * wraps both directions, so mappers nested in other archived values use the same keys.
 */
#include "frontend/user_group_mapper_archive.h"

#include <algorithm>
#include <cstring>

#include "base/archive/archive_registry.h"

namespace ha {

namespace {

struct TableKeys {
  const char* data;
  const char* count;
};
constexpr TableKeys kCSUsers{"csum", "csum#"}, kCSGroups{"csgm", "csgm#"}, kSCUsers{"scum", "scum#"},
    kSCGroups{"scgm", "scgm#"};

void putTable(Value& keys, const TableKeys& k, const MappingTable& table) {
  if (table.empty()) return;  // an absent table writes neither key
  // The entries are stored as they lie in memory: three entries give 48 bytes here and a count of
  // 3 below.
  keys.set(k.data, Value::data(table.data(), table.size() * sizeof(MappingEntry)));
  keys.set(k.count, Value(int32_t(table.size())));
}

MappingTable getTable(const Value& keys, const TableKeys& k) {
  const Value* count = keys.find(k.count);
  const Value* data = keys.find(k.data);
  if (!count || !data || !data->isData()) return {};
  int32_t claimed = count->intValue();
  // This must come before the cast to size_t: a count of -1 would become huge there, and the
  // minimum would then accept every entry in the data.
  if (claimed <= 0) return {};
  // The data decides how much there is: a claimed count beyond it allocates nothing.
  const Bytes& bytes = data->dataValue();
  // With 40 bytes of data, a count of 5 gives min(5, 2) = 2 entries and the last 8 bytes are
  // ignored; a count of 1 gives one entry.
  size_t n = std::min<size_t>(size_t(claimed), bytes.size() / sizeof(MappingEntry));
  MappingTable table(n);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(table.data(), bytes.data(), n * sizeof(MappingEntry));
  return table;
}

void putList(Value& keys, const char* key, const Value& list) {
  if (!list.isNull()) keys.set(key, list);
}

Value getList(const Value& keys, const char* key) {
  // Only the outer type is checked here; the elements of the array are taken as they are.
  const Value* v = keys.find(key);
  return v && v->isArray() ? *v : Value();
}

}  // namespace

Value mapperArchiveKeys(const VLUserGroupMapper& m) {
  Value keys = Value::dictionary();
  keys.set("en", Value::boolean(m.mappingEnabled()));
  putList(keys, "cul", m.clientUsers());
  putList(keys, "cgl", m.clientGroups());
  putList(keys, "sul", m.serverUsers());
  putList(keys, "sgl", m.serverGroups());
  putTable(keys, kCSUsers, m.clientToServerUserTable());
  putTable(keys, kCSGroups, m.clientToServerGroupTable());
  putTable(keys, kSCUsers, m.serverToClientUserTable());
  putTable(keys, kSCGroups, m.serverToClientGroupTable());
  return keys;
}

std::shared_ptr<VLUserGroupMapper> mapperFromArchiveKeys(const Value& keys) {
  if (!keys.isDictionary()) return nullptr;
  auto m = std::make_shared<VLUserGroupMapper>();
  const Value* en = keys.find("en");
  // A newly made mapper starts enabled, so the flag is set even when the key is missing.
  m->setMappingEnabled(en && en->boolValue());
  m->setClientUsers(getList(keys, "cul"));
  m->setClientGroups(getList(keys, "cgl"));
  m->setServerUsers(getList(keys, "sul"));
  m->setServerGroups(getList(keys, "sgl"));
  // All four parameters have the same type, so the compiler would not notice a swapped pair:
  // client-to-server comes first, users before groups.
  m->setTables(getTable(keys, kCSUsers), getTable(keys, kCSGroups), getTable(keys, kSCUsers),
               getTable(keys, kSCGroups));
  return m;
}

bool registerUserGroupMapperClass() {
  ArchiveRegistry& registry = ArchiveRegistry::shared();
  if (registry.find(VLUserGroupMapper::kClassName)) return true;
  // The mapper's sequential class version is 0, as for any class that never set one.
  return registry.add(dictionaryArchiveClass(
      {{VLUserGroupMapper::kClassName, 0}},
      [](const Archivable& o) { return mapperArchiveKeys(static_cast<const VLUserGroupMapper&>(o)).dictionaryValue(); },
      [](const Value::Dictionary& keys) -> std::shared_ptr<Archivable> { return mapperFromArchiveKeys(Value(keys)); }));
}

MapperPayload decodeMapperPayload(FourCC format, const std::optional<Value>& decoded) {
  MapperPayload out;
  // The format is tested first, so a "null" request clears whatever `decoded` holds.
  if (format == FourCC("null")) {
    out.clear = true;
    return out;
  }
  // An object of another class casts to null and is refused just like a payload that could not be
  // decoded.
  auto mapper = decoded ? std::dynamic_pointer_cast<VLUserGroupMapper>(decoded->objectValue()) : nullptr;
  if (!mapper) {
    out.error = kParamErr;
    return out;
  }
  out.mapper = std::move(mapper);
  return out;
}

}  // namespace ha
