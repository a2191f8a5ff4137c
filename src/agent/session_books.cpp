// The agent's books of sessions: numbering, records, pools, reclaim and the duration ring.
//
// Every session is a connection of the command server; what the agent knows of it (number,
// GUID, start, login state, the client's description, pool links and counters, front end)
// is its Session record in the registry (session_registry.h).
#include "agent/session_books.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "agent/agent_lock.h"
#include "agent/agent_status_queue.h"
#include "agent/recent_lists.h"
#include "agent/running_summary.h"
#include "base/address_text.h"
#include "base/console_log.h"
#include "frontend/core_file_manager.h"
#include "net/command_server_connection.h"
#include "platform/bundle.h"
#include "platform/desktop_utilities.h"
#include "platform/machine_specific.h"
#include "platform/run_loop.h"

namespace ha {
namespace {

using Connection = VLNCommandServerConnection;

// The machine stays awake this long after a session ends.
// Monitoring clients come and go without logging out; their drops are no error.
constexpr const char* kMonitorRole = "Monitor";

double now2001() {
  constexpr double kUnixTo2001 = 978307200.0;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - kUnixTo2001;
}

std::shared_ptr<Connection> owned(Connection* c) { return c ? c->weak_from_this().lock() : nullptr; }

// A description text of the client, made safe for the root-written status files: at most
// 1 KiB, no characters XML forbids.
std::optional<std::string> clientText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ha::sanitizeClientText(*text);
}

struct ByteCounts {
  int64_t rx = 0;
  int64_t tx = 0;
};

// What the session's socket moved, also after it closed.
ByteCounts sessionBytes(const Connection& c, const Session* s) {
  return {c.totalReceivedDataCount() + (s ? s->closedRx.load() : 0),
          c.totalTransmittedDataCount() + (s ? s->closedTx.load() : 0)};
}

struct PoolView {
  std::vector<std::shared_ptr<Connection>> pool;
  std::shared_ptr<Connection> parent;
};

PoolView poolView(const Session& s) {
  MutexLock g(s.linkMutex);
  return {s.pool, s.parent};
}

// Whether the session's file manager serves a pool.
void markMultiSession(VLCoreFileManager& frontEnd, bool on) {
  frontEnd.updateFileManagerSettings([on](VLFileManager::Settings& s) { s.isMultiSession = on; });
}

}  // namespace

SessionBooks::SessionBooks(Bundle& bundle, AgentStatusQueue& status, double sleepReleaseDelaySeconds)
    : bundle_(bundle), status_(status), sleepReleaseDelaySeconds_(sleepReleaseDelaySeconds) {}

// --- Accessors

std::shared_ptr<VLNCommandServerConnection> SessionBooks::sessionPoolParent(const VLNCommandServerConnection& c) const {
  auto s = sessions_.find(c);
  return s ? s->currentParent() : nullptr;
}

std::shared_ptr<VLCoreFileManager> SessionBooks::sessionFileManager(const VLNCommandServerConnection& c) const {
  auto s = sessions_.find(c);
  return s ? s->currentFrontEnd() : nullptr;
}

// --- Session start and stop

void SessionBooks::commandSessionIsStartingOnConnection(VLNCommandServerConnection* c) {
  if (!c) return;
  {
    AgentLockHold lock;
    try {
      const uint32_t number = ++sessionCounter_;
      if (auto self = owned(c)) {
        sessions_.add(std::move(self), int32_t(number), VLBMachineSpecific::generateGUID(), now2001());
      }
      updateConnectionInfo(c);
    } catch (const std::exception& e) {
      ha::logError("Exception raised: %s (%s) -- Occured while starting command session: %d", "std::exception",
                   e.what(), int(sessionCounter_.load()));
    }
  }
  status_.post([](ha::AgentStatusSink& s) { s.flushConnectionInfo(); });
  status_.post([](ha::AgentStatusSink& s) { s.sessionEvent(); });
}

void SessionBooks::commandSessionIsStoppingOnConnection(VLNCommandServerConnection* c) {
  if (!c) return;
  bool keptAwake = false;
  {
    AgentLockHold lock;
    try {
      // A session stops once: a second report of its stop finds no record.
      const std::shared_ptr<Session> session = sessions_.find(*c);
      if (!session) return;
      keptAwake = session->wakeAssertion.has_value();
      const std::shared_ptr<Connection> parent = session->currentParent();

      stopPoolChildren(*session);
      if (parent) removeChildSessionOnConnection(c, parent.get());

      const ha::SessionLogin login = c->loginState().state();
      if (login != ha::SessionLogin::Never) {
        const bool hasRecord = session->status.has_value();
        const bool monitor = session->client.role == kMonitorRole;
        // A client that closed its connection between requests left in order, as with a
        // logout: only a session that broke off (reset, error, idle limit) is an error.
        const bool left = c->clientClosedBetweenRequests();
        if (login == ha::SessionLogin::LoggedIn && hasRecord && !parent && !monitor && !left) {
          recordSessionWithoutLogout(*session);
        }
        durations_.add(now2001() - session->start);
      }
      removeConnectionInfo(c);
      // Nothing of the pool stays linked to an ended session.
      MutexLock g(session->linkMutex);
      session->pool.clear();
      session->parent.reset();
    } catch (const std::exception& e) {
      ha::logError("Exception raised: %s (%s) -- Occured while terminating command session", "std::exception",
                   e.what());
    }
  }
  // A bus call: after the agent lock.
  if (keptAwake) loggedInSleepGuard().sessionEnded();
  status_.post([](ha::AgentStatusSink& s) { s.sessionEvent(); });
}

void SessionBooks::recordSessionWithoutLogout(const Session& session) {
  // Only what is known: both names, the one given, else the address the client came from.
  const std::optional<std::string> description = clientText(session.client.description);
  const std::optional<std::string> host = clientText(session.client.host);
  std::vector<std::string> arguments;
  if (description && host)
    arguments = {*description, *host};
  else if (description || host)
    arguments = {description ? *description : *host};
  else
    arguments = {ha::fillPlaceholders(bundle_.localizedString("CLIENT_AT_ADDRESS_FMT"),
                                      {ha::displayAddress(session.status->remoteAddress.value_or("?"))})};
  status_.post(
      [arguments](ha::AgentStatusSink& s) { s.recordRecentError(ha::RecentError::SessionWithoutLogout, arguments); });
  ++abendCounter_;
}

// A parent's children end with it. The list is taken under the parent's pool lock and the
// children are told to stop after it was let go.
void SessionBooks::stopPoolChildren(Session& session) {
  MutexLock objects(objectsMutex_);
  std::vector<std::shared_ptr<Connection>> children;
  {
    MutexLock g(session.linkMutex);
    children.swap(session.pool);
  }
  for (const auto& child : children) child->tellCommandThreadToStop();
}

ha::LoggedInSleepGuard& SessionBooks::loggedInSleepGuard() {
  MutexLock g(objectsMutex_);
  if (!sleepGuard_) {
    ha::LoggedInSleepGuard::Hooks hooks;
    hooks.take = [] { return GU_PreventSystemSleepForTask("Clients are logged in"); };
    hooks.release = [](uint32_t id) { GU_ResumeSystemSleepForTask(id); };
    hooks.later = [](double seconds, std::function<void()> fn) {
      ha::RunLoop::main().post(
          [seconds, fn = std::move(fn)] { ha::RunLoop::main().scheduleTimer(seconds, false, fn); });
    };
    sleepGuard_ = std::make_unique<ha::LoggedInSleepGuard>(std::move(hooks), sleepReleaseDelaySeconds_);
  }
  return *sleepGuard_;
}

// Runs under the connection's own lock: touches nothing but the session's closed counts.
void SessionBooks::willCloseConnection(VLNSocketConnection* socket) {
  auto* c = dynamic_cast<Connection*>(socket);
  if (!c) return;
  auto session = sessions_.find(*c);
  if (!session) return;
  session->closedRx += c->totalReceivedDataCount();
  session->closedTx += c->totalTransmittedDataCount();
}

// --- Session records

ha::SessionStatus SessionBooks::sessionStatusOf(VLNCommandServerConnection& c, const Session& session, double birth) {
  ha::SessionStatus status;
  status.birth = birth;
  const PoolView view = poolView(session);
  uint64_t commands = c.receivedTransactionID() + uint64_t(session.departed.commands);
  int64_t rx = sessionBytes(c, &session).rx + session.departed.rx;
  int64_t tx = sessionBytes(c, &session).tx + session.departed.tx;
  for (const auto& child : view.pool) {
    const auto childSession = sessions_.find(*child);
    const ByteCounts bytes = sessionBytes(*child, childSession.get());
    commands += child->receivedTransactionID();
    rx += bytes.rx;
    tx += bytes.tx;
  }
  status.secure = c.securityDelegate() != nullptr;
  status.primary = !view.parent;
  status.serialMode = int32_t(c.serializedDataMode());
  status.commands = uint32_t(commands);
  status.poolSize = uint32_t(view.pool.size());
  status.rx = rx;
  status.tx = tx;
  status.duration = now2001() - session.start;
  if (status.secure) status.secureDetails = c.auxDetails();
  status.remoteAddress = c.remoteAddressString();
  for (const auto& field : ha::kClientDescriptionFields) {
    status.client.*field.text = clientText(session.client.*field.text);
  }
  status.loggedIn = c.loginState().state() != ha::SessionLogin::Never;
  status.reclaimBy = session.reclaimBy;
  return status;
}

void SessionBooks::updateConnectionInfo(VLNCommandServerConnection* c) {
  if (!c) return;
  AgentLockHold lock;
  // An ended session's record stays retired: a refreshed one would be a ghost that "Tadp"
  // could join and that never goes away.
  const auto session = sessions_.find(*c);
  if (!session) return;
  const double birth = session->status ? session->status->birth : now2001();
  ha::SessionStatus fresh = sessionStatusOf(*c, *session, birth);
  // A connection that broke off forgets its peer; its session, waiting for a reclaim, still
  // came from there.
  if (!fresh.remoteAddress && session->status) fresh.remoteAddress = session->status->remoteAddress;
  session->status = std::move(fresh);
}

void SessionBooks::removeConnectionInfo(VLNCommandServerConnection* c) {
  if (!c) return;
  AgentLockHold lock;
  const auto session = sessions_.find(*c);
  const ByteCounts bytes = sessionBytes(*c, session.get());
  aggregateSessionRxCount_ += bytes.rx;
  aggregateSessionTxCount_ += bytes.tx;
  if (!session) return;
  sessions_.remove(*c);
  if (!session->status) return;
  if (c->loginState().state() != ha::SessionLogin::Never) {
    Value ended = ha::sessionStatusRecord(sessionStatusOf(*c, *session, session->status->birth));
    status_.post(
        [ended = std::move(ended), g = session->guid](ha::AgentStatusSink& s) { s.recordEndedSession(ended, g); });
  }
  session->status.reset();
}

void SessionBooks::refreshAllConnectionInfo() {
  AgentLockHold lock;
  for (const auto& entry : sessions_.list()) updateConnectionInfo(entry.connection.get());
}

void SessionBooks::fillSessionSummary(ha::RunningSummarySnapshot& snapshot) {
  AgentLockHold lock;
  snapshot.sessionCounter = sessionCounter_.load();
  snapshot.abendCounter = abendCounter_;
  snapshot.rxBytes = aggregateSessionRxCount_;
  snapshot.txBytes = aggregateSessionTxCount_;
  snapshot.sessionDurations = durations_.values();
  Value::Dictionary listed;
  for (const auto& entry : sessions_.list()) {
    if (entry.session->status) listed.emplace(entry.session->guid, ha::sessionStatusRecord(*entry.session->status));
  }
  if (!listed.empty()) snapshot.sessions = std::move(listed);
}

bool SessionBooks::anySessionListed() const {
  for (const auto& entry : sessions_.list()) {
    if (entry.session->status) return true;
  }
  return false;
}

std::shared_ptr<VLNCommandServerConnection> SessionBooks::sessionWithID(const std::string& guid) {
  AgentLockHold lock;
  return sessions_.findGUID(guid).connection;
}

void SessionBooks::terminateSessionWithID(const std::string& guid) {
  if (auto s = sessionWithID(guid)) s->tellCommandThreadToStop();
}

// --- Pools

bool SessionBooks::addSessionOnConnection(VLNCommandServerConnection* child, VLNCommandServerConnection* parent) {
  // The agent lock makes the checks and the join one step: two connections joining each
  // other at once cannot both succeed.
  AgentLockHold lock;
  auto childRef = owned(child);
  auto parentRef = owned(parent);
  if (!childRef || !parentRef) return false;
  if (auto grandParent = sessionPoolParent(*parentRef)) parentRef = grandParent;
  if (parentRef == childRef) return false;
  // A parent whose session has ended would keep the child in a pool nobody stops.
  auto parentSession = sessions_.find(*parentRef);
  auto childSession = sessions_.find(*childRef);
  if (!parentSession || !childSession) return false;
  auto frontEnd = parentSession->currentFrontEnd();
  if (!frontEnd) return false;
  {
    MutexLock g(childSession->linkMutex);
    if (childSession->parent || !childSession->pool.empty()) return false;
    childSession->frontEnd = frontEnd;
  }
  {
    MutexLock g(parentSession->linkMutex);
    parentSession->pool.push_back(childRef);
  }
  {
    MutexLock g(childSession->linkMutex);
    childSession->parent = parentRef;
  }
  markMultiSession(*frontEnd, true);
  return true;
}

void SessionBooks::removeChildSessionOnConnection(VLNCommandServerConnection* child,
                                                  VLNCommandServerConnection* parent) {
  if (!child || !parent) return;
  AgentLockHold lock;
  auto parentSession = sessions_.find(*parent);
  auto childSession = sessions_.find(*child);
  bool poolEmptied = false;
  if (parentSession) {
    MutexLock g(parentSession->linkMutex);
    auto& pool = parentSession->pool;
    auto it = std::find_if(pool.begin(), pool.end(), [child](const auto& m) { return m.get() == child; });
    if (it != pool.end()) {
      // The departed child's traffic stays in the parent's record.
      parentSession->departed.commands += child->receivedTransactionID();
      const ByteCounts bytes = sessionBytes(*child, childSession.get());
      parentSession->departed.tx += bytes.tx;
      parentSession->departed.rx += bytes.rx;
      pool.erase(it);
    }
    poolEmptied = pool.empty();
  }
  if (childSession) {
    MutexLock g(childSession->linkMutex);
    if (childSession->parent.get() == parent) childSession->parent.reset();
  }
  if (poolEmptied) {
    if (auto frontEnd = parentSession->currentFrontEnd()) markMultiSession(*frontEnd, false);
  }
}

// --- Reclaim: the new connection takes over the old one's front end, description and pool.

std::optional<bool> SessionBooks::reclaimSessionOnConnection(VLNCommandServerConnection* old,
                                                             VLNCommandServerConnection* fresh) {
  if (!old || !fresh || old == fresh) return false;
  {
    AgentLockHold lock;
    try {
      auto freshRef = owned(fresh);
      auto oldSession = sessions_.find(*old);
      auto freshSession = sessions_.find(*fresh);
      if (!freshRef || !oldSession || !freshSession) return false;
      const std::shared_ptr<Connection> parent = oldSession->currentParent();

      freshSession->setFrontEnd(oldSession->currentFrontEnd());
      oldSession->setFrontEnd(nullptr);
      // Its end is then no abnormal logout. A session that never logged in stays so: it
      // leaves no duration and no recent-sessions entry.
      old->loginState().logOut();
      freshSession->client = oldSession->client;

      std::optional<std::string> host = clientText(oldSession->client.host);
      if (!host && parent) {
        if (auto parentSession = sessions_.find(*parent)) host = clientText(parentSession->client.host);
      }
      const std::vector<std::string> arguments{host.value_or("n/a")};
      oldSession->client.summary = ha::recentErrorMessage(bundle_, ha::RecentError::ReclaimedSession, arguments);
      status_.post(
          [arguments](ha::AgentStatusSink& s) { s.recordRecentError(ha::RecentError::ReclaimedSession, arguments); });
      oldSession->reclaimBy = freshSession->guid;

      if (parent) addSessionOnConnection(fresh, parent.get());
      std::vector<std::shared_ptr<Connection>> children;
      {
        MutexLock g(oldSession->linkMutex);
        children.swap(oldSession->pool);
      }
      // A member of the old pool that reclaims its parent leaves the pool and leads the
      // rest: it must not become its own member.
      if (std::erase(children, freshRef) > 0) {
        {
          MutexLock g(freshSession->linkMutex);
          freshSession->parent.reset();
        }
        if (children.empty()) {
          if (auto frontEnd = freshSession->currentFrontEnd()) markMultiSession(*frontEnd, false);
        }
      }
      for (const auto& child : children) {
        if (auto childSession = sessions_.find(*child)) {
          MutexLock g(childSession->linkMutex);
          childSession->parent = freshRef;
        }
      }
      {
        MutexLock g(freshSession->linkMutex);
        freshSession->pool.insert(freshSession->pool.end(), children.begin(), children.end());
      }
      updateConnectionInfo(fresh);
    } catch (const std::exception& e) {
      ha::logError("Exception raised: %s (%s) -- Occured while reclaiming session.", "std::exception", e.what());
      return false;
    }
  }
  status_.post([](ha::AgentStatusSink& s) { s.sessionEvent(); });
  return true;
}

}  // namespace ha
