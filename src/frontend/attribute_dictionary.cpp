/*
 * Turns a client's attribute dictionary into a set of changes: a key that is present fills its
 * field, an absent one leaves it untouched. Dates become seconds and nanoseconds since 1970, and
 * owner and group IDs pass through the ID mapping first.
 */
#include "frontend/attribute_dictionary.h"

#include <cmath>

namespace ha {

macfs::Timestamp timestampFromDate(double secondsSince2001) {
  const double unix = secondsSince2001 + kSecondsFrom1970To2001;
  // Rounding down keeps the fraction from going negative before 1970: -0.25 becomes -1 second and
  // 750000000 nanoseconds.
  const double whole = std::floor(unix);
  auto nanoseconds = uint32_t(std::llround((unix - whole) * 1e9));
  int64_t seconds = int64_t(whole);
  // A fraction such as 0.9999999999 rounds to a full 1000000000 nanoseconds, which has to carry
  // into the seconds.
  if (nanoseconds >= 1000000000u) {
    nanoseconds -= 1000000000u;
    ++seconds;
  }
  return {seconds, nanoseconds};
}

ops::AttributeChanges attributeChangesFrom(const Value& dictionary, const VLIDMappingDelegateProtocol& ids) {
  ops::AttributeChanges c;
  auto take = [&dictionary](const char* key, auto& field, auto read) {
    if (const Value* v = dictionary.find(key)) field = read(*v);
  };
  auto number = [](const Value& v) { return v.unsignedIntValue(); };
  auto flag = [](const Value& v) { return v.boolValue(); };
  auto date = [](const Value& v) { return timestampFromDate(v.dateValue()); };
  take(kNSFilePosixPermissions, c.permissions, number);
  take(kNSFileModificationDate, c.modified, date);
  take(kNSFileExtensionHidden, c.extensionHidden, flag);
  take(kNSFileImmutable, c.immutable, flag);
  take(kNSFileCreationDate, c.created, date);
  take(kNSFileHFSCreatorCode, c.creatorCode, number);
  take(kNSFileHFSTypeCode, c.typeCode, number);
  take(kNSFileGroupOwnerAccountID, c.groupID, [&ids](const Value& v) { return ids.mapClientGroupToLocalID(v.unsignedIntValue()); });
  take(kNSFileOwnerAccountID, c.ownerID, [&ids](const Value& v) { return ids.mapClientUserToLocalID(v.unsignedIntValue()); });
  return c;
}

}  // namespace ha
