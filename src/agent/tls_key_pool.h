#pragma once
// Fresh private keys for TLS upgrades, made ahead by one background thread.
//
// Every upgrade gets a key of its own that no other connection ever sees, but no command
// thread makes one: RSA key generation costs tens to hundreds of milliseconds of CPU, and
// before login anyone may ask for an upgrade. The one generator keeps `depth` keys ready
// (plus one for each upgrade that waits) and upgrades wait for it, so however many peers
// ask, key generation takes at most one core. Keys made ahead are made at idle priority
// (SCHED_IDLE), so that refilling the pool takes no time from transfers; a key an upgrade
// waits for (and one underway when the pool stops) is made at the normal priority. The pool
// holds no more than its target.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

class VLNPKey;

namespace ha {

class TlsKeyPool {
 public:
  using Maker = std::function<std::shared_ptr<VLNPKey>(int strength)>;
  static constexpr size_t kDefaultDepth = 2;

  // Starts the generator, which fills the pool with keys for `strength` (bits, as the
  // encryption-strength setting gives them). `maker` makes one key (tests count the calls);
  // by default VLNPKey::initWithStrength.
  explicit TlsKeyPool(int strength, size_t depth = kDefaultDepth, Maker maker = {});
  // Stops the generator and waits for it; takers still waiting get nothing.
  ~TlsKeyPool();
  TlsKeyPool(const TlsKeyPool&) = delete;
  TlsKeyPool& operator=(const TlsKeyPool&) = delete;

  // A key for `strength` that is handed out only this once. Waits for the generator until
  // `deadline`, polling `giveUp` (a stop of the session) every 100 ms; null past either or
  // when the generator cannot make keys. A new strength drops the keys made for the old.
  std::shared_ptr<VLNPKey> take(int strength, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& giveUp = {});
  // Ends the generator's work; takers waiting get nothing, later ones too.
  void stop();

 private:
  void run();

  const size_t depth_;
  Maker maker_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int strength_;
  std::deque<std::shared_ptr<VLNPKey>> ready_;
  size_t waiting_ = 0;
  uint64_t made_ = 0;
  bool failing_ = false;  // the last attempt made no key
  bool stopping_ = false;
  pid_t generatorThread_ = 0;  // its kernel thread id, once it runs
  std::thread generator_;
};

}  // namespace ha
