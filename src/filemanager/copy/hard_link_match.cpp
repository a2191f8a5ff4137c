/*
 * Compares two already filled records and answers at the first difference, reading nothing from
 * disk and changing neither record.
 */
#include "filemanager/copy/hard_link_match.h"

#include <cstring>

namespace ha::copy {
namespace {

constexpr uint32_t kCompressedFlag = 0x20;

bool sameContentDate(const UTCDateTime& a, const UTCDateTime& b) {
  if (a.highSeconds != b.highSeconds || a.lowSeconds != b.lowSeconds) return false;
  // Fractions 0 and 500 match, 300 and 500 do not. Matching is therefore not transitive: 300 and
  // 500 each match 0.
  return a.fraction == 0 || b.fraction == 0 || a.fraction == b.fraction;
}

}  // namespace

bool referenceMatches(const LinkMatchItem& source, const LinkMatchItem& reference, bool bothRoot,
                      uint32_t linkMatchOptions) {
  const FSCatalogInfo& s = source.catalog;
  const FSCatalogInfo& r = reference.catalog;
  if (!sameContentDate(s.contentModDate, r.contentModDate)) return false;
  if (s.dataLogicalSize != r.dataLogicalSize || s.rsrcLogicalSize != r.rsrcLogicalSize) return false;
  if (!bothRoot) return true;
  if (std::memcmp(s.finderInfo, r.finderInfo, sizeof s.finderInfo) != 0) return false;
  // Flags 0x22 and 0x02 count as equal, 0x22 and 0x20 do not.
  if ((source.status.st_flags & ~kCompressedFlag) != (reference.status.st_flags & ~kCompressedFlag)) return false;
  // Options 1, 2 and 3 all end the comparison here.
  if (linkMatchOptions & kLinkMatchIgnoresOwnership) return true;
  return source.status.st_mode == reference.status.st_mode && source.status.st_uid == reference.status.st_uid &&
         source.status.st_gid == reference.status.st_gid;
}

}  // namespace ha::copy
