#include "agent/replied_entries.h"

#include <utility>

#include "filemanager/ops/collected_entries.h"

namespace ha {

void RepliedEntries::remember(const Value& reply) {
  const auto* entries = dynamic_cast<const ops::CollectedEntries*>(reply.arrayRows());
  entries_ = entries ? entries->weak_from_this() : std::weak_ptr<const ops::CollectedEntries>();
}

void RepliedEntries::release() {
  const auto held = std::exchange(entries_, {}).lock();
  // Held here and by the one reply value the connection kept.
  if (held && held.use_count() == 2) std::const_pointer_cast<ops::CollectedEntries>(held)->entries.clear();
}

}  // namespace ha
