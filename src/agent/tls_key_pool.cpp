#include "agent/tls_key_pool.h"

#include <sched.h>
#include <unistd.h>

#include "base/console_log.h"
#include "net/pkey.h"

namespace ha {
namespace {
constexpr auto kGiveUpPoll = std::chrono::milliseconds(100);
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

// Keys made ahead take only time no other thread wants (a transfer never waits for them);
// a key an upgrade is waiting for, and the last one before a stop, are made at the normal
// priority. A kernel that refuses the change leaves the thread as it was.
void setIdlePriority(pid_t thread, bool idle) {
  const sched_param none{};
  if (thread > 0) ::sched_setscheduler(thread, idle ? SCHED_IDLE : SCHED_OTHER, &none);
}
}  // namespace

TlsKeyPool::TlsKeyPool(int strength, size_t depth, Maker maker)
    : depth_(depth), maker_(std::move(maker)), strength_(strength) {
  if (!maker_) maker_ = [](int bits) { return VLNPKey::initWithStrength(bits); };
  generator_ = std::thread([this] { run(); });
}

TlsKeyPool::~TlsKeyPool() {
  stop();
  if (generator_.joinable()) generator_.join();
}

void TlsKeyPool::stop() {
  std::lock_guard g(mutex_);
  stopping_ = true;
  setIdlePriority(generatorThread_, false);  // its key underway ends soon
  changed_.notify_all();
}

void TlsKeyPool::run() {
  setCurrentThreadName("tls key maker");
  std::unique_lock lock(mutex_);
  generatorThread_ = ::gettid();
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || ready_.size() < depth_ + waiting_; });
    if (stopping_) return;
    const int strength = strength_;
    // Under the lock, so that a taker's change after it stands.
    setIdlePriority(generatorThread_, ready_.size() >= waiting_);
    lock.unlock();
    auto key = maker_(strength);
    lock.lock();
    if (!key) {
      if (!failing_) logError("Could not make a key for TLS upgrades.");
      failing_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kRetryAfterFailure, [&] { return stopping_; });
      continue;
    }
    failing_ = false;
    ++made_;
    // Up to the target only: a key made for an upgrade that gave up meanwhile is dropped.
    if (strength == strength_ && ready_.size() < depth_ + waiting_) ready_.push_back(std::move(key));
    changed_.notify_all();
  }
}

std::shared_ptr<VLNPKey> TlsKeyPool::take(int strength, std::chrono::steady_clock::time_point deadline,
                                          const std::function<bool()>& giveUp) {
  std::unique_lock lock(mutex_);
  if (strength != strength_) {
    strength_ = strength;
    ready_.clear();
  }
  ++waiting_;
  if (ready_.empty()) setIdlePriority(generatorThread_, false);
  changed_.notify_all();
  std::shared_ptr<VLNPKey> key;
  while (!stopping_ && !failing_) {
    if (!ready_.empty() && strength_ == strength) {
      key = std::move(ready_.front());
      ready_.pop_front();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline || (giveUp && giveUp())) break;
    changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kGiveUpPoll));
  }
  --waiting_;
  changed_.notify_all();
  return key;
}

}  // namespace ha
