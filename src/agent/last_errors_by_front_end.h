#pragma once
// The last error of one connection's file commands, kept for each front end (each session
// file manager) the connection has sent commands to. A connection that joins a pool, or
// takes over another's session, reads 0 for a manager it has not used yet: its code for
// its own manager does not follow it to another one, and the codes other connections of a
// pool leave stay theirs. One command thread uses it; it takes no lock.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class VLCoreFileManager;

namespace ha {

class LastErrorsByFrontEnd {
 public:
  // This connection's code for `frontEnd` (0 before its first command there).
  int32_t of(const std::shared_ptr<VLCoreFileManager>& frontEnd) const;
  // Keeps `code` as this connection's code for `frontEnd`; lets go of the ended ones.
  void keep(const std::shared_ptr<VLCoreFileManager>& frontEnd, int32_t code);

 private:
  // Weak, so that a front end that ended is let go; compared by owner, so that another
  // front end made at the same address is never taken for it. A connection uses one or
  // two in its life (its own, its pool's).
  std::vector<std::pair<std::weak_ptr<VLCoreFileManager>, int32_t>> codes_;
};

}  // namespace ha
