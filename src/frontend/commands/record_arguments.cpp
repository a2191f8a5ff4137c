/*
 * Converts between the blocks a client sends and the native values that operations take, in both
 * directions. Byte order and width come from the front end's client form, and owner and group IDs
 * are translated together with the record.
 */
#include "frontend/commands/record_arguments.h"
#include "frontend/commands/replies.h"

#include <cstring>

#include "filemanager/ops/catalog_read.h"
#include "frontend/core_file_manager.h"
#include "frontend/records/client_form.h"

namespace ha::cmd {

macfs::ItemRef itemRefArgument(const CommandArgs& a, size_t i) { return macfs::ItemRef{a.fsRef(i)}; }

HFSUniStr255 clientNameArgument(const VLCoreFileManager& fe, const CommandArgs& a, size_t i) {
  const NameBytes bytes = a.name(i);
  return nameFromClient(bytes, fe.clientForm());
}

FSCatalogInfo catalogRecordArgument(const VLCoreFileManager& fe, const CommandArgs& a, size_t i) {
  const Bytes given = a.has(i) ? a.object(i)->dataValue() : Bytes();
  // The IDs are mapped after the conversion, because the mapping works on native fields. An absent
  // argument goes in as empty bytes.
  FSCatalogInfo record = catalogInfoFromClient(given, fe.clientForm());
  record.permissions.userID = fe.mapClientUserToLocalID(record.permissions.userID);
  record.permissions.groupID = fe.mapClientGroupToLocalID(record.permissions.groupID);
  return record;
}

uint64_t iteratorTokenArgument(const CommandArgs& a, size_t i) {
  uint64_t token = 0;
  if (a.has(i)) {
    const Bytes& b = a.object(i)->dataValue();
    // Longer data is cut to eight bytes, and an absent argument leaves the token at 0.
    if (!b.empty()) std::memcpy(&token, b.data(), std::min(b.size(), sizeof token));  // empty data has no bytes
  }
  return token;
}

Value iteratorToken(uint64_t token) { return Value::data(&token, sizeof token); }

Bytes catalogRecordToClient(const VLCoreFileManager& fe, FSCatalogInfo record) {
  // The record is taken by value, so the caller's copy keeps this machine's IDs.
  ops::mapRecordIDs(&record, &fe);
  return catalogInfoToClient(record, fe.clientForm());
}

Value referenceData(const std::optional<macfs::ItemRef>& ref) {
  const macfs::ItemRef r = ref.value_or(macfs::ItemRef{});
  return Value(Bytes(r.bytes.begin(), r.bytes.end()));
}

Value entriesUpToFirstMissing(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Value::Dictionary d;
  for (const auto& [key, value] : entries) {
    // With the values 5, null and 7 only the first entry is kept, since the loop ends at the null.
    if (value.isNull()) break;
    d[std::string(key)] = value;
  }
  return Value(std::move(d));
}

}  // namespace ha::cmd
