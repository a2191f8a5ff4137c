#pragma once
// What a session keeps for a client that comes back on a new connection to take it over
// ("SREQ"): the record of its last request and reply, and the gate that keeps its own
// thread from starting a request while a reclaim of it is being decided.
// Lock: the monitor is held for a few field accesses, never across a call out and never
// with another session's; a reclaim's check of the session's login may run under it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/value.h"
#include "net/pre_login_place.h"
#include "net/session_clock.h"
#include "net/session_linger.h"
#include "net/session_login.h"

class VLNCommandServerConnection;

namespace ha {

// The last request's transaction ID and code, its result code and result (shared, never
// copied: a folder's collection is tens of thousands of dictionaries).
struct ReclaimRecord {
  uint32_t lastTransactionID = 0;
  uint32_t lastCommand = 0;
  int32_t lastCommandErrorCode = 0;
  std::shared_ptr<const Value> lastCommandResultData;
};

class CommandListener;

class SessionReclaim {
 public:
  // The session's own thread, before each request: false when the session was taken over
  // (waits while a reclaim of it is being decided).
  bool beginRequest();
  void endRequest();
  // Keeps the record of the reply just made; returns the result it held until now, to be
  // let go after the write.
  std::shared_ptr<const Value> keep(ReclaimRecord record);
  ReclaimRecord record() const;
  // The new connection of a reclaim takes the old one's record.
  void adopt(ReclaimRecord record);
  // The session ended: its last result goes.
  void dropResult();

  // A new connection claims this session: nothing when it may go on (no other request or
  // reclaim of it is under way, and `refusal`, asked under the monitor, names no reason),
  // else why not. A claim is ended by decide().
  const char* claim(const std::function<const char*()>& refusal);
  // The claim's end: when the session moved, its record.
  std::optional<ReclaimRecord> decide(bool moved);

 private:
  friend class CommandListener;               // names monitor_ in its lock order
  friend class ::VLNCommandServerConnection;  // likewise
  mutable Mutex monitor_ ACQUIRED_BEFORE(LoginState::mutex_, SessionClock::mutex_, PreLoginPlace::mutex_,
                                         SessionLinger::mutex_);
  std::condition_variable decided_;  // with monitor_
  bool requestInProgress_ GUARDED_BY(monitor_) = false;
  // A new connection is asking the delegate to take this session.
  bool pending_ GUARDED_BY(monitor_) = false;
  // The session moved to another connection.
  bool reclaimed_ GUARDED_BY(monitor_) = false;
  ReclaimRecord record_ GUARDED_BY(monitor_);
};

}  // namespace ha
