#pragma once
// The rule the agent decodes requests under, as the fuzz targets apply it: what a property
// list or an archive builds is charged to an allowance of the size a request may take, so an
// input that would build more is stopped, and one that builds more anyway shows as a finding
// of the RSS limit that scripts/fuzz-run.sh sets near this budget.
#include <cstdint>

#include "base/archive/archive_limits.h"
#include "base/build_allowance.h"
#include "base/plist.h"

namespace ha::fuzz {

inline constexpr uint64_t kDecodeBudgetBytes = uint64_t(64) << 20;

struct DecodeRule {
  BuildAllowance allowance{kDecodeBudgetBytes};
  PlistReadLimits plist() {
    PlistReadLimits limits;
    limits.allowance = &allowance;
    return limits;
  }
  ArchiveLimits archive() {
    ArchiveLimits limits;
    limits.allowance = &allowance;
    return limits;
  }
};

}  // namespace ha::fuzz
