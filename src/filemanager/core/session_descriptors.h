#pragma once
// The descriptors one session holds through its manager: its folder iterators, its open forks
// and its file descriptors. Together they stay under one cap for every session, so that one
// session (or one waiting to be reclaimed) can never take the descriptors other sessions and
// new logins need. A place is taken before the descriptor is opened and given back when the
// object holding it is let go. (Change-history queries hold no descriptor; the observers share
// their pool's one watch instance and are capped by number.)
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace ha {

class SessionDescriptors {
 public:
  // One place, given back when it is destroyed; it may outlive the manager.
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept {
      release();
      held_ = std::move(other.held_);
      return *this;
    }
    ~Place() { release(); }

   private:
    friend class SessionDescriptors;
    explicit Place(std::shared_ptr<std::atomic<size_t>> held) : held_(std::move(held)) {}
    void release() {
      if (held_) held_->fetch_sub(1);
      held_.reset();
    }
    std::shared_ptr<std::atomic<size_t>> held_;
  };

  // A place while the session holds fewer than the cap; none past it.
  std::optional<Place> take();
  size_t held() const { return held_->load(); }

  // The cap of every session; 0 (the default) is a quarter of the process's open-file limit
  // (its soft limit when the place is taken, as read at most a second before).
  static void setCap(size_t cap);
  static size_t cap();

 private:
  std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace ha
