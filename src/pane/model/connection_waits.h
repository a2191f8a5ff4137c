#pragma once
// The waits on a specifier's connection: each is answered once, by the notification that
// brings the wanted state or by its time-out, whichever comes first. Both may come from
// any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ha::pane {

class ConnectionWaits {
 public:
  class Wait {
   public:
    Wait(bool wanted, std::function<void(bool reached)> done) : wanted_(wanted), done_(std::move(done)) {}
    bool wanted() const { return wanted_; }
    // The first call answers; later ones do nothing.
    void answer(bool reached) {
      std::function<void(bool)> done;
      {
        std::lock_guard l(mutex_);
        done.swap(done_);
      }
      if (done) done(reached);
    }
    bool answered() const {
      std::lock_guard l(mutex_);
      return !done_;
    }

   private:
    const bool wanted_;
    mutable std::mutex mutex_;
    std::function<void(bool)> done_;  // guarded by mutex_; empty once answered
  };

  std::shared_ptr<Wait> add(bool wanted, std::function<void(bool reached)> done);
  // The connection is now `connected`: the waits for it are answered, and those answered
  // already (timed out) are let go.
  void stateIs(bool connected);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Wait>> waits_;  // guarded by mutex_
};

}  // namespace ha::pane
