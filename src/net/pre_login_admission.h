#pragma once
// Limits on connections that have not logged in, in the manner of a mature SSH server:
// at most `perSource` from one source (net/peer_source.h) and `total` in all. A connection
// beyond its source's limit is closed by the listener at once, before any thread serves it.
// When every place in all is taken, a new connection from a source still under its limit
// takes the place of the oldest connection of the source holding the most places, which
// is told to end: clients from many addresses can fill the places, but never keep a client
// from a fresh address from reaching its login. Refusals and evictions are counted and
// logged at most once per `logInterval`. An admitted connection holds a ticket until it
// logs in or ends. A connection that has not logged in within `lifetime` (zero: no limit)
// is ended by its thread, however busy it keeps the session with keep-alives.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "net/throttled_count.h"

namespace ha {

struct PreLoginLimits {
  uint32_t perSource = 10;
  uint32_t total = 128;
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(30);
  std::chrono::steady_clock::duration logInterval = std::chrono::seconds(60);
};

class PreLoginAdmission : public std::enable_shared_from_this<PreLoginAdmission> {
 public:
  // Frees its place when released or destroyed; may outlive the admission.
  class Ticket {
   public:
    Ticket(std::weak_ptr<PreLoginAdmission> owner, uint64_t id, std::string source,
           std::optional<std::chrono::steady_clock::time_point> expiresAt,
           std::shared_ptr<const std::atomic<bool>> evicted)
        : owner_(std::move(owner)),
          id_(id),
          source_(std::move(source)),
          expiresAt_(expiresAt),
          evicted_(std::move(evicted)) {}
    ~Ticket() { release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void release();
    const std::string& source() const { return source_; }
    // When the connection must have logged in; none without a lifetime.
    std::optional<std::chrono::steady_clock::time_point> expiresAt() const { return expiresAt_; }
    // The place went to a newer connection: the holder ends unless it has logged in.
    bool evicted() const { return evicted_->load(); }

   private:
    std::weak_ptr<PreLoginAdmission> owner_;
    uint64_t id_;
    std::string source_;
    std::optional<std::chrono::steady_clock::time_point> expiresAt_;
    std::shared_ptr<const std::atomic<bool>> evicted_;
    bool released_ = false;
  };

  static std::shared_ptr<PreLoginAdmission> create(PreLoginLimits limits);

  // A place for a new connection from `source`, or null (counted, maybe logged) when its
  // source is at its limit. When the places in all are taken, the oldest connection of the
  // busiest source loses its place: its ticket reads evicted, and its `onEvicted` runs here,
  // on the caller's thread, with no lock of the admission held.
  std::unique_ptr<Ticket> admit(const std::string& source, std::function<void()> onEvicted = {});

  uint32_t admitted() const;
  uint32_t admittedFrom(const std::string& source) const;
  uint64_t refused() const;
  uint64_t evicted() const;
  const PreLoginLimits& limits() const { return limits_; }

 private:
  struct Place {
    std::string source;
    std::shared_ptr<std::atomic<bool>> evicted;
    std::function<void()> onEvicted;
  };

  explicit PreLoginAdmission(PreLoginLimits limits)
      : limits_(limits), refusals_(limits.logInterval), evictions_(limits.logInterval) {}
  void free(uint64_t id);
  std::function<void()> evictOne(const std::string& newcomer) REQUIRES(mutex_);
  void take(std::map<uint64_t, Place>::iterator place) REQUIRES(mutex_);

  const PreLoginLimits limits_;
  mutable Mutex mutex_;  // a leaf: held for one admission, release or count
  std::map<uint64_t, Place> places_ GUARDED_BY(mutex_);  // by age: ids grow
  std::unordered_map<std::string, uint32_t> perSource_ GUARDED_BY(mutex_);
  uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  ThrottledCount refusals_ GUARDED_BY(mutex_);
  ThrottledCount evictions_ GUARDED_BY(mutex_);
};

}  // namespace ha
