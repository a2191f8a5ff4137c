#pragma once
// The collected entries (filemanager/ops/collected_entries.h) of the reply a connection
// answered its last file command with. The connection keeps that reply for a session reclaim
// until the next request's result replaces it, and refuses a reclaim while it serves a
// request: once it serves its next request, nothing can read that reply any more. Its
// entries, tens of megabytes for a large folder, are let go then, so that a collection in
// that request writes over their memory instead of faulting in fresh pages the kernel must
// clear first.
#include <memory>

#include "base/value.h"

namespace ha {
namespace ops {
class CollectedEntries;
}

class RepliedEntries {
 public:
  // Remembers the entries `reply` is made of (none when it is made of something else).
  void remember(const Value& reply);
  // Lets go of the entries remembered, unless something besides one array value holds them
  // (a copy of the array, a reclaim's answer that carries it): those keep them whole.
  void release();

 private:
  std::weak_ptr<const ops::CollectedEntries> entries_;
};

}  // namespace ha
