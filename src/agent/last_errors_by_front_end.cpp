/*
 * Finds a connection's code by the front end's owner, in a small vector searched from the start;
 * only keep() adds, changes or drops entries.
 */
#include "agent/last_errors_by_front_end.h"

#include <algorithm>

namespace ha {
namespace {

// Two pointers have the same owner when neither orders before the other. This still works for an
// expired weak_ptr, which could not be locked for comparing.
bool sameOwner(const std::weak_ptr<VLCoreFileManager>& kept, const std::shared_ptr<VLCoreFileManager>& frontEnd) {
  return !kept.owner_before(frontEnd) && !frontEnd.owner_before(kept);
}

}  // namespace

int32_t LastErrorsByFrontEnd::of(const std::shared_ptr<VLCoreFileManager>& frontEnd) const {
  auto it = std::find_if(codes_.begin(), codes_.end(), [&](const auto& entry) { return sameOwner(entry.first, frontEnd); });
  return it != codes_.end() ? it->second : 0;
}

void LastErrorsByFrontEnd::keep(const std::shared_ptr<VLCoreFileManager>& frontEnd, int32_t code) {
  std::erase_if(codes_, [](const auto& entry) { return entry.first.expired(); });
  auto it = std::find_if(codes_.begin(), codes_.end(), [&](const auto& entry) { return sameOwner(entry.first, frontEnd); });
  if (it != codes_.end())
    it->second = code;
  else
    codes_.emplace_back(frontEnd, code);
}

}  // namespace ha
