#include "agent/last_errors_by_front_end.h"

#include <algorithm>

namespace ha {

int32_t& LastErrorsByFrontEnd::of(const std::shared_ptr<VLCoreFileManager>& frontEnd) {
  std::erase_if(codes_, [](const auto& entry) { return entry.first.expired(); });
  auto it = std::find_if(codes_.begin(), codes_.end(), [&](const auto& entry) {
    return !entry.first.owner_before(frontEnd) && !frontEnd.owner_before(entry.first);
  });
  if (it != codes_.end()) return it->second;
  return codes_.emplace_back(frontEnd, 0).second;
}

}  // namespace ha
