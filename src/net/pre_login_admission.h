#pragma once
// Limits on connections that have not logged in, in the manner of a mature SSH server:
// at most `perSource` from one source (net/peer_source.h) and `total` in all. A connection
// beyond them is closed by the listener at once, before any thread serves it; refusals are
// counted and logged at most once per `logInterval`. An admitted connection holds a ticket
// until it logs in or ends, so the threads serving clients that have not logged in never
// number more than `total`. A connection that has not logged in within `lifetime` (zero: no
// limit) is ended by its thread, however busy it keeps the session with keep-alives.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
    Ticket(std::weak_ptr<PreLoginAdmission> owner, std::string source,
           std::optional<std::chrono::steady_clock::time_point> expiresAt)
        : owner_(std::move(owner)), source_(std::move(source)), expiresAt_(expiresAt) {}
    ~Ticket() { release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    void release();
    const std::string& source() const { return source_; }
    // When the connection must have logged in; none without a lifetime.
    std::optional<std::chrono::steady_clock::time_point> expiresAt() const { return expiresAt_; }
    bool expired() const { return expiresAt_ && std::chrono::steady_clock::now() >= *expiresAt_; }

   private:
    std::weak_ptr<PreLoginAdmission> owner_;
    std::string source_;
    std::optional<std::chrono::steady_clock::time_point> expiresAt_;
    bool released_ = false;
  };

  static std::shared_ptr<PreLoginAdmission> create(PreLoginLimits limits);

  // A place for a new connection from `source`, or null (counted, maybe logged) when a
  // limit is reached.
  std::unique_ptr<Ticket> admit(const std::string& source);

  uint32_t admitted() const;
  uint32_t admittedFrom(const std::string& source) const;
  uint64_t refused() const;
  const PreLoginLimits& limits() const { return limits_; }

 private:
  explicit PreLoginAdmission(PreLoginLimits limits) : limits_(limits) {}
  void free(const std::string& source);
  void noteRefusal(const std::string& source, const char* limit);

  const PreLoginLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, uint32_t> perSource_;
  uint32_t total_ = 0;
  uint64_t refused_ = 0;
  uint64_t refusedSinceLog_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastLog_;
};

}  // namespace ha
