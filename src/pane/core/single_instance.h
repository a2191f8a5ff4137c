#pragma once
// One settings window per user: the first program started holds a lock file and listens on
// a socket beside it, both in the user's runtime folder; a second one finds the lock taken,
// asks the first to show its window and ends. Without a runtime folder every program runs
// on its own.
#include <string>

#include "base/unique_fd.h"

namespace ha {

class SingleInstance {
 public:
  enum class Role {
    Primary,    // this program shows the window; requests arrive on listeningFd()
    Secondary,  // another one runs and was asked to show its window
    Alone,      // no runtime folder, or the lock could not be used: run regardless
  };

  // `folder`: the user's runtime folder ($XDG_RUNTIME_DIR); `name`: the files' stem.
  static SingleInstance claim(const std::string& folder, const std::string& name);

  Role role() const { return role_; }
  // Readable when a request waits (Primary only; -1 otherwise).
  int listeningFd() const { return listener_.get(); }
  // Takes one waiting request: true when it came from a process of our own user.
  bool acceptRequest();

 private:
  Role role_ = Role::Alone;
  UniqueFd lock_;
  UniqueFd listener_;
};

}  // namespace ha
