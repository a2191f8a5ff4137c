#pragma once
// Whether a file of a reference tree may stand in for a source file as a hard link: the
// reference is an unchanged twin when its content date, fork sizes and (between managers
// that both run as root) Finder info, flags and, unless the caller says otherwise, mode,
// owner and group equal the source's.
#include <cstdint>

#include "filemanager/macfs/native_records.h"

namespace ha::copy {

// Bits of the copy's link-match options: either one lets mode, owner and group differ.
inline constexpr uint32_t kLinkMatchIgnoresOwnership = 0x3;

struct LinkMatchItem {
  FSCatalogInfo catalog{};
  StructStat status{};
};

// Dates: whole seconds equal; the fractions count only when both have one. Flags are
// compared without the compressed bit (0x20). Without `bothRoot` only dates and sizes count.
bool referenceMatches(const LinkMatchItem& source, const LinkMatchItem& reference, bool bothRoot,
                      uint32_t linkMatchOptions);

}  // namespace ha::copy
