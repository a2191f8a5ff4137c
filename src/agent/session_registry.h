#pragma once
// What the agent knows of each session, and where it finds it: one Session record per
// command connection, from the start of its command session to its stop, held by the
// SessionRegistry that the agent's session books own (session_books.h). The connection
// itself carries none of it.
//
// Lock rule. The session locks are taken in this order: the agent lock, the session books'
// object mutex (session_books.h), a record's linkMutex, the registry's mutex. Who may touch
// which field:
// - number, guid, start: fixed when the record is made; any thread, no lock.
// - wakeAssertion, client, reclaimBy, departed, status: only under the agent lock.
// - frontEnd, pool, parent: under the record's linkMutex, held for one read or write, never
//   together with another record's. They change only while the agent lock is held too, so
//   that a holder of the agent lock sees one pool alike in all its records; a command
//   thread reads its own front end with the linkMutex alone (it never waits for the agent
//   lock between requests).
// - closedRx, closedTx: atomics. The socket's close adds to them under the connection's own
//   lock, which never waits for the agent lock.
// - lastFileCommandErrors, repliedEntries, pendingTls: the connection's command thread alone.
// The registry's mutex guards its table only: it is taken last and held for no call out.
// The session's login is not here: its connection holds it once (loginState(),
// net/session_login.h, a leaf lock that may be taken under any of these).
// A record leaves the registry when its session stops; whoever still holds it keeps a
// valid record, but no look-up finds it again.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_lock.h"
#include "agent/last_errors_by_front_end.h"
#include "agent/replied_entries.h"
#include "agent/session_status.h"
#include "base/mutex.h"
#include "net/session_login.h"

class VLCoreFileManager;
class VLNCommandServerConnection;
class VLNSecureSocketDelegate;

namespace ha {

// What pool children that left took with them: it stays in the parent's record.
struct DepartedTraffic {
  uint32_t commands = 0;
  int64_t rx = 0;
  int64_t tx = 0;
};

struct Session {
  using Connection = VLNCommandServerConnection;

  Session(int32_t number, std::string guid, double start)
      : number(number), guid(std::move(guid)), start(start) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const int32_t number;     // the session counter when it started
  const std::string guid;   // the session's key in records, pools and "kilS"
  const double start;       // seconds since 2001

  // Agent lock.
  // This login's hold on the machine's idle sleep.
  std::optional<uint32_t> wakeAssertion GUARDED_BY(agentLock);
  ClientDescription client GUARDED_BY(agentLock);
  // The GUID of the session that took this one over.
  std::optional<std::string> reclaimBy GUARDED_BY(agentLock);
  DepartedTraffic departed GUARDED_BY(agentLock);
  // The status record as the last refresh made it (updateConnectionInfo): none before the
  // first, and only a session that has one is listed in the status files and the summary.
  // Its birth is the first refresh's time; the session's end retires it.
  std::optional<SessionStatus> status GUARDED_BY(agentLock);

  // Bytes the socket had moved when it closed: a closed socket reads 0.
  std::atomic<int64_t> closedRx{0};
  std::atomic<int64_t> closedTx{0};

  // The command thread's: the last error of its file commands (frontend/last_error_rule.h),
  // one for each front end it sent them to. A pool's connections share the front end but
  // each keeps its own code for it.
  LastErrorsByFrontEnd lastFileCommandErrors;
  // The command thread's: the entries of its last file command's reply, let go when the next
  // request is served (replied_entries.h).
  RepliedEntries repliedEntries;
  // The command thread's: the TLS upgrade made for "sSSL", waiting for its clear-text reply
  // to go out (session_tls.h).
  std::shared_ptr<VLNSecureSocketDelegate> pendingTls;

  // linkMutex. A parent lists its children and each child names its parent; the end of
  // either session clears its links, so no pool outlives its sessions.
  mutable Mutex linkMutex ACQUIRED_AFTER(agentLock);
  // Null before login and after a reclaim.
  std::shared_ptr<VLCoreFileManager> frontEnd GUARDED_BY(linkMutex);
  std::vector<std::shared_ptr<Connection>> pool GUARDED_BY(linkMutex);
  std::shared_ptr<Connection> parent GUARDED_BY(linkMutex);

  std::shared_ptr<VLCoreFileManager> currentFrontEnd() const {
    MutexLock g(linkMutex);
    return frontEnd;
  }
  void setFrontEnd(std::shared_ptr<VLCoreFileManager> fe) {
    MutexLock g(linkMutex);
    frontEnd = std::move(fe);
  }
  std::shared_ptr<Connection> currentParent() const {
    MutexLock g(linkMutex);
    return parent;
  }
};

class SessionRegistry {
 public:
  using Connection = VLNCommandServerConnection;
  struct Entry {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Session> session;
  };

  SessionRegistry() = default;
  // Lets go of the connections still listed after emptying the table: a connection that
  // closes as it ends asks the registry for its record (willCloseConnection).
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // The record of a starting session; it keeps the connection alive while it is listed. A
  // record the connection still had is replaced.
  std::shared_ptr<Session> add(std::shared_ptr<Connection> connection, int32_t number, std::string guid,
                               double start);
  // The connection's record while its session runs, else null.
  std::shared_ptr<Session> find(const Connection& connection) const;
  // The running session with this GUID, else an empty entry.
  Entry findGUID(std::string_view guid) const;
  // Takes the record out; null when there was none.
  std::shared_ptr<Session> remove(const Connection& connection);
  // The running sessions, copied: the caller walks them with no registry lock held.
  std::vector<Entry> list() const;

 private:
  mutable Mutex mutex_ ACQUIRED_AFTER(Session::linkMutex);
  std::map<const Connection*, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace ha
