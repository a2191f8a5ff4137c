#pragma once
// The place a connection that has not logged in holds among those the listener admitted
// (pre_login_admission.h): held from its admission until its login or end. A logged-in
// session's every request asks for it, and then takes no lock. Its lock is a leaf.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "net/pre_login_admission.h"

namespace ha {

class SessionReclaim;

class PreLoginPlace {
 public:
  void hold(std::unique_ptr<PreLoginAdmission::Ticket> ticket) {
    MutexLock g(mutex_);
    ticket_ = std::move(ticket);
    holds_ = true;
  }
  void release() {
    std::unique_ptr<PreLoginAdmission::Ticket> ticket;  // let go outside the lock
    MutexLock g(mutex_);
    ticket.swap(ticket_);
    holds_ = false;
  }
  // When a connection that has not logged in must have done so; none once logged in.
  std::optional<std::chrono::steady_clock::time_point> expiry() const {
    if (!holds_.load()) return std::nullopt;
    MutexLock g(mutex_);
    return ticket_ ? ticket_->expiresAt() : std::nullopt;
  }
  // Not logged in, and its place went to a newer connection: it ends.
  bool lost() const {
    if (!holds_.load()) return false;
    MutexLock g(mutex_);
    return ticket_ && ticket_->evicted();
  }

 private:
  friend class SessionReclaim;  // names mutex_ in its lock order
  mutable Mutex mutex_;
  std::unique_ptr<PreLoginAdmission::Ticket> ticket_ GUARDED_BY(mutex_);
  // Whether ticket_ is set, written with it.
  std::atomic<bool> holds_{false};
};

}  // namespace ha
