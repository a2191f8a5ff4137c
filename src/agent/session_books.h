#pragma once
// The agent's books of sessions: their numbering, their records in the registry, pools,
// reclaim, the counters and byte totals of ended sessions, the duration ring, and the hold
// on the machine's idle sleep while sessions are logged in. The agent hands it the command
// server's session events; what the agent knows of one session is its Session record
// (session_registry.h).
//
// Locks, in this order: the agent lock (agent_lock.h), the books' object mutex
// (objectsMutex_), a record's linkMutex, the registry's mutex. The login lock of the
// LoginChecker comes before all of them and is never taken while one of them is held.
// - sessionCounter_: atomic; counted under the agent lock.
// - abendCounter_, durations_, aggregate byte totals: the agent lock.
// - sleepGuard_ (made at first use) and the stop of a parent's children: objectsMutex_.
// The status-sink calls go through the status queue, off every lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/logged_in_sleep_guard.h"
#include "agent/session_duration_ring.h"
#include "agent/session_registry.h"
#include "base/mutex.h"

class VLCoreFileManager;
class VLNCommandServerConnection;
class VLNSocketConnection;

namespace ha {

class AgentStatusQueue;
class Bundle;
struct RunningSummarySnapshot;

class SessionBooks {
 public:
  using Connection = VLNCommandServerConnection;

  // `sleepReleaseDelaySeconds`: how long the machine stays kept from idle sleep after the
  // last session ended.
  SessionBooks(Bundle& bundle, AgentStatusQueue& status, double sleepReleaseDelaySeconds);
  SessionBooks(const SessionBooks&) = delete;
  SessionBooks& operator=(const SessionBooks&) = delete;

  // The running sessions' records.
  SessionRegistry& registry() { return sessions_; }
  const SessionRegistry& registry() const { return sessions_; }

  // --- The command server's session events.
  // Numbers the session and makes its record.
  void commandSessionIsStartingOnConnection(Connection* connection);
  // Ends the pool the session leads or leaves, books an ended session and retires its
  // record; a second report of the same stop does nothing.
  void commandSessionIsStoppingOnConnection(Connection* connection);
  // The new connection takes over the old one's front end, description and pool.
  std::optional<bool> reclaimSessionOnConnection(Connection* oldConnection, Connection* newConnection);
  // Runs under the connection's own lock: keeps the closing socket's byte totals.
  void willCloseConnection(VLNSocketConnection* connection);

  // --- Records.
  // Creates or refreshes the session record of a running session (nothing for another).
  void updateConnectionInfo(Connection* connection);
  // Refreshes the record of every active session (under the agent lock).
  void refreshAllConnectionInfo();
  // Copies the session counters, byte totals, duration ring and live records.
  void fillSessionSummary(RunningSummarySnapshot& snapshot);
  // Whether a running session has its status record.
  bool anySessionListed() const REQUIRES(agentLock);
  // Sessions started since start-up (the latest session number).
  uint32_t sessionCounter() const { return sessionCounter_.load(); }
  // The running session with this GUID, or null.
  std::shared_ptr<Connection> sessionWithID(const std::string& guid);
  // Tells that session's command thread to stop; unknown identifiers are ignored.
  void terminateSessionWithID(const std::string& guid);

  // --- Pools.
  // `child` joins the pool of `parent` and shares its file manager. A parent that is itself
  // a pool child stands for its own parent. False (nothing changed) when the two are one
  // connection, the parent's session has ended or never logged in (it has no file manager
  // to share), or the child already belongs to a pool (as child or as parent with children).
  bool addSessionOnConnection(Connection* child, Connection* parent);
  // The child leaves; its commands and bytes are folded into the parent's counters.
  void removeChildSessionOnConnection(Connection* child, Connection* parent);
  // The session's front end: null before login, after a reclaim and once the session stopped.
  std::shared_ptr<VLCoreFileManager> sessionFileManager(const Connection& connection) const;
  // The pool parent of a pool child, else null.
  std::shared_ptr<Connection> sessionPoolParent(const Connection& connection) const;

  // Keeps the machine from idle sleep while sessions are logged in; no lock held by callers.
  LoggedInSleepGuard& loggedInSleepGuard();

 private:
  // Retires the record; an ended, logged-in session goes to the recent-sessions list.
  void removeConnectionInfo(Connection* connection);
  // The session's status record as it is now, born at `birth`.
  SessionStatus sessionStatusOf(Connection& connection, const Session& session, double birth) REQUIRES(agentLock);
  void recordSessionWithoutLogout(const Session& session) REQUIRES(agentLock);
  void stopPoolChildren(Session& session);

  Bundle& bundle_;
  AgentStatusQueue& status_;
  const double sleepReleaseDelaySeconds_;

  // Counted under the agent lock; read without it.
  std::atomic<uint32_t> sessionCounter_{0};
  uint32_t abendCounter_ GUARDED_BY(agentLock) = 0;
  SessionDurationRing durations_ GUARDED_BY(agentLock);
  int64_t aggregateSessionRxCount_ GUARDED_BY(agentLock) = 0;
  int64_t aggregateSessionTxCount_ GUARDED_BY(agentLock) = 0;
  // The books' object mutex: creation of the sleep guard and the stop of a parent's children.
  Mutex objectsMutex_ ACQUIRED_AFTER(agentLock) ACQUIRED_BEFORE(Session::linkMutex);
  std::unique_ptr<LoggedInSleepGuard> sleepGuard_ GUARDED_BY(objectsMutex_);
  // Last, so that it goes first: its end lets go of the connections still listed, and one
  // that closes then reports to the books (willCloseConnection).
  SessionRegistry sessions_;
};

}  // namespace ha
