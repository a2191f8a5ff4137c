// The agent's books of sessions: numbering, records, pools, reclaim and the duration ring.
//
// Every session is a connection of the command server. Its plain values (number, GUID,
// start, login state, the client's description, pool counters) are connection properties;
// its front end is the object property "FileManager", and its pool membership the
// SessionLinks object beside them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "agent/halvo_agent.h"
#include "agent/recent_lists.h"
#include "agent/running_summary.h"
#include "base/console_log.h"
#include "frontend/core_file_manager.h"
#include "platform/bundle.h"
#include "platform/desktop_utilities.h"
#include "platform/machine_specific.h"

namespace {

using ha::Value;
using Connection = VLNCommandServerConnection;
namespace key = ha::sessionkey;

// The machine stays awake this long after a session ends.
// Monitoring clients come and go without logging out; their drops are no error.
constexpr const char* kMonitorRole = "Monitor";

// Seconds since the start of 2001 UTC: a Unix time of 978307260 gives 60. This is wall-clock time,
// so setting the clock during a session changes the duration computed from it.
double now2001() {
  constexpr double kUnixTo2001 = 978307200.0;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - kUnixTo2001;
}

// Turns a raw connection pointer into a shared one. The result is null for a null pointer, and for
// a connection that no shared pointer owns any more, so callers must test it.
std::shared_ptr<Connection> owned(Connection* c) { return c ? c->weak_from_this().lock() : nullptr; }

// A description value the client sent, made safe for the root-written status files: text
// only, at most 1 KiB, no characters XML forbids.
std::optional<std::string> clientText(const Connection& c, const char* name) {
  const Value v = c.propertyForKey(name);
  if (!v.isString()) return std::nullopt;
  return ha::sanitizeClientText(v.stringValue());
}

// A missing or non-numeric property counts as 0, so the counters kept in properties need no
// initial value.
int64_t numberProperty(const Connection& c, const char* name) {
  const Value v = c.propertyForKey(name);
  return v.isNumber() ? v.longLongValue() : 0;
}

struct ByteCounts {
  int64_t rx = 0;
  int64_t tx = 0;
};

// What the session's socket moved, also after it closed.
ByteCounts sessionBytes(const Connection& c) {
  // The live totals plus those willCloseConnection() saved. A socket that received 500 bytes
  // reports 500 + 0 while open and 0 + 500 once closed.
  return {c.totalReceivedDataCount() + numberProperty(c, key::kClosedRxCount),
          c.totalTransmittedDataCount() + numberProperty(c, key::kClosedTxCount)};
}

std::shared_ptr<ha::SessionLinks> existingLinks(const Connection& c) {
  return c.objectPropertyForKey<ha::SessionLinks>(key::kLinks);
}

struct PoolView {
  std::vector<std::shared_ptr<Connection>> pool;
  std::shared_ptr<Connection> parent;
};

// Copies the links under their mutex, so callers can walk the result without a lock while the
// shared pointers keep the connections alive. A connection without links gives an empty view, and
// none are created for it.
PoolView poolView(const Connection& c) {
  PoolView v;
  if (auto links = existingLinks(c)) {
    std::lock_guard g(links->mutex);
    v.pool = links->pool;
    v.parent = links->parent;
  }
  return v;
}

void setOrErase(Value& record, const char* name, const std::optional<std::string>& text) {
  if (text) {
    record.set(name, Value(*text));
  } else {
    // Records are built on top of the previous one, so a value that has gone must be erased or the
    // old text would stay.
    record.erase(name);
  }
}

// Whether the session's file manager serves a pool.
void markMultiSession(VLCoreFileManager& frontEnd, bool on) {
  frontEnd.fileManager()->updateSettings([on](VLFileManager::Settings& s) { s.isMultiSession = on; });
}

}  // namespace

// --- Accessors

uint32_t HalvoAgent::sessionCounter() const { return sessionCounter_.load(); }

std::shared_ptr<VLNCommandServerConnection> HalvoAgent::sessionPoolParent(const VLNCommandServerConnection& c) {
  return poolView(c).parent;
}

std::shared_ptr<ha::SessionLinks> HalvoAgent::sessionLinks(VLNCommandServerConnection& c) {
  // Makes the lookup and the creation one step; otherwise two threads could each attach their own
  // links and one set would be lost. This mutex comes before a links mutex, as in
  // stopPoolChildren(), so don't call this while holding one.
  std::lock_guard g(sessionObjectsMutex_);
  auto links = existingLinks(c);
  if (!links) {
    links = std::make_shared<ha::SessionLinks>();
    c.setObjectProperty(links, key::kLinks);
  }
  return links;
}

void HalvoAgent::toStatusSink(std::function<void(ha::AgentStatusSink&)> call) {
  // The status files are written off the agent lock, in the order the events happened.
  runningSummaryOpQueue_.add([this, call = std::move(call)] { call(*statusSink_); });
}

// --- Session start and stop

void HalvoAgent::commandSessionIsStartingOnConnection(VLNCommandServerConnection* c) {
  if (!c) return;
  {
    // The hold must nest, because updateConnectionInfo() below takes it again.
    AgentLockHold lock;
    try {
      establishLogFile();
      const uint32_t number = ++sessionCounter_;
      ++activeSessionCount_;
      c->setRequireEncryption(preferences_->preferenceRequireSecureConnections());
      c->setAllowsUnencryptedLogin(preferences_->preferenceBackwardsCompatibleSecurity());
      c->setProperty(Value(int32_t(number)), key::kID);
      c->setProperty(Value(VLBMachineSpecific::generateGUID()), key::kGUID);
      c->setProperty(Value::date(now2001()), key::kStart);
      // Comes after the GUID and start are set: without a GUID it returns without making a record,
      // and without a start the duration would be 0.
      updateConnectionInfo(c);
    } catch (const std::exception& e) {
      ha::logError("Exception raised: %s (%s) -- Occured while starting command session: %d", "std::exception",
                   e.what(), int(sessionCounter_.load()));
    }
  }
  toStatusSink([](ha::AgentStatusSink& s) { s.flushConnectionInfo(); });
  toStatusSink([](ha::AgentStatusSink& s) { s.sessionEvent(); });
}

void HalvoAgent::commandSessionIsStoppingOnConnection(VLNCommandServerConnection* c) {
  if (!c) return;
  bool keptAwake = false;
  {
    AgentLockHold lock;
    try {
      establishLogFile();
      const Value certFile = c->propertyForKey(key::kCertFile);
      const Value keyFile = c->propertyForKey(key::kKeyFile);
      const Value logout = c->propertyForKey(key::kLogout);
      keptAwake = !c->propertyForKey(key::kWakeAssert).isNull();
      // Read before the unlinking below, which resets the child's parent link. The copy is needed
      // again when deciding whether the ending was abnormal.
      const std::shared_ptr<Connection> parent = poolView(*c).parent;

      // The session's own children are told to stop first; then, if it was itself a member, its
      // traffic is handed to its parent.
      stopPoolChildren(*c);
      if (parent) removeChildSessionOnConnection(c, parent.get());
      if (activeSessionCount_ > 0) --activeSessionCount_;
      // This may drop a reference to the connection, which is still used below, so the caller must
      // keep it alive for the whole call.
      std::erase_if(activeSessions_, [c](const auto& s) { return s.get() == c; });
      for (const Value* pem : {&certFile, &keyFile}) {
        if (pem->isString() && !pem->stringValue().empty()) ::unlink(pem->stringValue().c_str());
      }

      // The property has three states: null means the session never logged in, false that it
      // logged in but did not log out, true that it logged out or was reclaimed. Only sessions
      // that logged in add a duration.
      if (!logout.isNull()) {
        const Value guid = c->propertyForKey(key::kGUID);
        const bool hasRecord = guid.isString() && activeSessionInfo_.count(guid.stringValue());
        const Value role = c->propertyForKey(key::kRemoteRole);
        const bool monitor = role.isString() && role.stringValue() == kMonitorRole;
        // Counted as abnormal only for a logged-in session that still has a record, did not log
        // out, belongs to no parent and is not a monitor. A dropped pool therefore counts once,
        // through its parent, and not once per member.
        if (!logout.boolValue() && hasRecord && !parent && !monitor) recordSessionWithoutLogout(*c);
        const Value start = c->propertyForKey(key::kStart);
        if (start.isDate()) durations_.add(now2001() - start.dateValue());
      }
      removeConnectionInfo(c);
      // Nothing of the pool stays linked to an ended session.
      if (auto links = existingLinks(*c)) {
        std::lock_guard g(links->mutex);
        // Parent and child hold each other through shared pointers, so a link left behind could
        // keep both connections alive.
        links->pool.clear();
        links->parent.reset();
      }
    } catch (const std::exception& e) {
      ha::logError("Exception raised: %s (%s) -- Occured while terminating command session", "std::exception",
                   e.what());
    }
  }
  // A bus call: after the agent lock.
  if (keptAwake) loggedInSleepGuard().sessionEnded();
  toStatusSink([](ha::AgentStatusSink& s) { s.sessionEvent(); });
}

// Under the agent lock.
void HalvoAgent::recordSessionWithoutLogout(VLNCommandServerConnection& c) {
  // Stands in for a description or host the client did not send: a localized "Unknown" becomes
  // "<Unknown>".
  const std::string unknown = ha::fillPlaceholders("<%@>", {bundle_.localizedString("UNKNOWN")});
  std::vector<std::string> arguments{clientText(c, key::kRemoteDescription).value_or(unknown),
                                     clientText(c, key::kRemoteHost).value_or(unknown)};
  toStatusSink(
      [arguments](ha::AgentStatusSink& s) { s.recordRecentError(ha::RecentError::SessionWithoutLogout, arguments); });
  ++abendCounter_;
}

// A parent's children end with it. The list is taken under the parent's pool lock and the
// children are told to stop after it was let go.
void HalvoAgent::stopPoolChildren(VLNCommandServerConnection& c) {
  auto links = existingLinks(c);
  if (!links) return;
  std::lock_guard objects(sessionObjectsMutex_);
  std::vector<std::shared_ptr<Connection>> children;
  {
    std::lock_guard g(links->mutex);
    // The swap leaves the parent's pool empty. When a child's own stop call arrives later, it is
    // no longer found there, so its traffic is not added to a parent that has already ended.
    children.swap(links->pool);
  }
  for (const auto& child : children) child->tellCommandThreadToStop();
}

ha::LoggedInSleepGuard& HalvoAgent::loggedInSleepGuard() {
  // Created on first use; the mutex keeps two sessions from each making a guard.
  std::lock_guard g(sessionObjectsMutex_);
  if (!sleepGuard_) {
    ha::LoggedInSleepGuard::Hooks hooks;
    hooks.take = [] { return GU_PreventSystemSleepForTask("Clients are logged in"); };
    hooks.release = [](uint32_t id) { GU_ResumeSystemSleepForTask(id); };
    hooks.later = [](double seconds, std::function<void()> fn) {
      // Callers may be on a session's thread, so the timer is set up from a call posted to the
      // main loop and runs there.
      ha::RunLoop::main().post([seconds, fn = std::move(fn)] { ha::RunLoop::main().scheduleTimer(seconds, false, fn); });
    };
    sleepGuard_ = std::make_unique<ha::LoggedInSleepGuard>(std::move(hooks), options_.sleepReleaseDelaySeconds);
  }
  return *sleepGuard_;
}

// Runs under the connection's own lock: touches nothing but its properties.
void HalvoAgent::willCloseConnection(VLNSocketConnection* socket) {
  auto* c = dynamic_cast<Connection*>(socket);
  // Other kinds of socket fail the cast, and a connection without a GUID was not started as a
  // session; neither has books to keep.
  if (!c || !c->propertyForKey(key::kGUID).isString()) return;
  // Added to the earlier value rather than replacing it, so totals saved at a previous close are
  // kept.
  c->setProperty(Value(numberProperty(*c, key::kClosedRxCount) + c->totalReceivedDataCount()), key::kClosedRxCount);
  c->setProperty(Value(numberProperty(*c, key::kClosedTxCount) + c->totalTransmittedDataCount()), key::kClosedTxCount);
}

// --- Session records

Value HalvoAgent::sessionRecordFor(VLNCommandServerConnection& c, const Value* existing) {
  // Starting from the existing record preserves "birth", which is set only when the record is
  // first made.
  Value record = existing && existing->isDictionary() ? *existing : Value::dictionary();
  const PoolView view = poolView(c);
  // Three parts make up the count: the session's own commands, those carried over from departed
  // children and those of present children. With 40, 10 and 5 the record shows 55. The byte counts
  // are built the same way.
  uint64_t commands = c.receivedTransactionID() + uint64_t(numberProperty(c, key::kCommandCount));
  int64_t rx = sessionBytes(c).rx + numberProperty(c, key::kRxCount);
  int64_t tx = sessionBytes(c).tx + numberProperty(c, key::kTxCount);
  for (const auto& child : view.pool) {
    commands += child->receivedTransactionID();
    rx += sessionBytes(*child).rx;
    tx += sessionBytes(*child).tx;
  }
  const bool secure = c.securityDelegate() != nullptr;
  record.set("primary", Value::boolean(!view.parent));
  record.set("serial_mode", Value(int32_t(c.serializedDataMode())));
  record.set("ssl_secure", Value::boolean(secure));
  record.set("cmd_ct", Value(uint32_t(commands)));
  record.set("session_ct", Value(uint32_t(view.pool.size())));
  record.set("rx_ct", Value(rx));
  record.set("tx_ct", Value(tx));
  const Value start = c.propertyForKey(key::kStart);
  record.set("duration", Value(start.isDate() ? now2001() - start.dateValue() : 0.0));
  setOrErase(record, "ssl_dtl", secure ? c.auxDetails() : std::nullopt);
  setOrErase(record, "remote_addr", c.remoteAddressString());
  for (const char* name : key::kClientDescriptionKeys) setOrErase(record, name, clientText(c, name));
  // The logout property is null until login, so its mere presence, whether true or false, marks an
  // authenticated session.
  record.set("auth", Value::boolean(!c.propertyForKey(key::kLogout).isNull()));
  const Value reclaimBy = c.propertyForKey(key::kReclaimBy);
  setOrErase(record, key::kReclaimBy, reclaimBy.isString() ? std::optional(reclaimBy.stringValue()) : std::nullopt);
  return record;
}

void HalvoAgent::updateConnectionInfo(VLNCommandServerConnection* c) {
  if (!c) return;
  AgentLockHold lock;
  const Value guid = c->propertyForKey(key::kGUID);
  // Records are keyed by GUID, so a connection without one is not tracked.
  if (!guid.isString()) return;
  auto it = activeSessionInfo_.find(guid.stringValue());
  if (it == activeSessionInfo_.end()) {
    Value fresh = Value::dictionary();
    fresh.set("birth", Value::date(now2001()));
    it = activeSessionInfo_.emplace(guid.stringValue(), std::move(fresh)).first;
    // Avoids a second entry when the connection is already listed. One that can no longer be owned
    // gets a record but no place in the list.
    if (std::none_of(activeSessions_.begin(), activeSessions_.end(), [c](const auto& s) { return s.get() == c; })) {
      if (auto self = owned(c)) activeSessions_.push_back(std::move(self));
    }
  }
  it->second = sessionRecordFor(*c, &it->second);
}

void HalvoAgent::removeConnectionInfo(VLNCommandServerConnection* c) {
  if (!c) return;
  AgentLockHold lock;
  // Only the session's own bytes go into the totals, without those carried over from children,
  // because each child adds its own on removal. A parent with 100 bytes and a child with 30 add
  // 130 together, though the parent's record alone may show 130.
  const ByteCounts bytes = sessionBytes(*c);
  aggregateSessionRxCount_ += bytes.rx;
  aggregateSessionTxCount_ += bytes.tx;
  std::erase_if(activeSessions_, [c](const auto& s) { return s.get() == c; });
  const Value guid = c->propertyForKey(key::kGUID);
  if (!guid.isString()) return;
  auto it = activeSessionInfo_.find(guid.stringValue());
  if (it == activeSessionInfo_.end()) return;
  if (!c->propertyForKey(key::kLogout).isNull()) {
    // The final record is built now, while the connection and its properties are at hand; the sink
    // gets the finished copy. Sessions that never logged in are dropped without an entry.
    Value ended = sessionRecordFor(*c, &it->second);
    toStatusSink(
        [ended = std::move(ended), g = guid.stringValue()](ha::AgentStatusSink& s) { s.recordEndedSession(ended, g); });
  }
  activeSessionInfo_.erase(it);
}

void HalvoAgent::refreshAllConnectionInfo() {
  AgentLockHold lock;
  // Iterates over a copy, because updateConnectionInfo() may append to activeSessions_ and
  // invalidate the iterators.
  const auto sessions = activeSessions_;
  for (const auto& s : sessions) updateConnectionInfo(s.get());
}

void HalvoAgent::fillSessionSummary(ha::RunningSummarySnapshot& snapshot) {
  AgentLockHold lock;
  snapshot.sessionCounter = sessionCounter_.load();
  // Without a login checker both login counters read 0.
  snapshot.authSessionCounter = loginChecker_ ? loginChecker_->authSessionCounter() : 0;
  snapshot.abendCounter = abendCounter_;
  snapshot.badLoginCount = loginChecker_ ? loginChecker_->aggregateBadLoginCount() : 0;
  snapshot.rxBytes = aggregateSessionRxCount_;
  snapshot.txBytes = aggregateSessionTxCount_;
  snapshot.sessionDurations = durations_.values();
  if (!activeSessionInfo_.empty()) snapshot.sessions = activeSessionInfo_;
}

std::shared_ptr<VLNCommandServerConnection> HalvoAgent::sessionWithID(const std::string& guid) {
  AgentLockHold lock;
  // The result is a shared pointer, so the connection stays valid for the caller after the agent
  // lock is released.
  for (const auto& s : activeSessions_) {
    const Value id = s->propertyForKey(key::kGUID);
    if (id.isString() && id.stringValue() == guid) return s;
  }
  return nullptr;
}

void HalvoAgent::terminateSessionWithID(const std::string& guid) {
  // The agent lock taken by the lookup is already released here. An unknown GUID does nothing.
  if (auto s = sessionWithID(guid)) s->tellCommandThreadToStop();
}

// --- Pools

bool HalvoAgent::addSessionOnConnection(VLNCommandServerConnection* child, VLNCommandServerConnection* parent) {
  // The agent lock makes the checks and the join one step: two connections joining each
  // other at once cannot both succeed.
  AgentLockHold lock;
  auto childRef = owned(child);
  auto parentRef = owned(parent);
  if (!childRef || !parentRef) return false;
  // Keeps pools one level deep: if C asks to join B, and B is a member of A's pool, C joins A.
  if (auto grandParent = sessionPoolParent(*parentRef)) parentRef = grandParent;
  // Tested after the step above, so it also refuses a parent that tries to join its own child: A
  // joining B resolves to A joining A.
  if (parentRef == childRef) return false;
  // A parent whose session has ended would keep the child in a pool nobody stops.
  if (std::none_of(activeSessions_.begin(), activeSessions_.end(), [&](const auto& s) { return s == parentRef; })) {
    return false;
  }
  auto frontEnd = sessionFileManager(*parentRef);
  if (!frontEnd) return false;
  auto childLinks = sessionLinks(*childRef);
  auto parentLinks = sessionLinks(*parentRef);
  {
    std::lock_guard g(childLinks->mutex);
    // A connection that already belongs to a pool, or leads one, cannot join another. The answer
    // still holds in the steps below because the agent lock is kept throughout.
    if (childLinks->parent || !childLinks->pool.empty()) return false;
  }
  {
    // The links mutexes are taken one after the other, not nested, so no order between parent and
    // child is needed.
    std::lock_guard g(parentLinks->mutex);
    // The child works through the parent's front end from here on, which is why a parent without
    // one was refused above.
    childRef->setObjectProperty(frontEnd, key::kFileManager);
    parentLinks->pool.push_back(childRef);
  }
  {
    std::lock_guard g(childLinks->mutex);
    childLinks->parent = parentRef;
  }
  markMultiSession(*frontEnd, true);
  return true;
}

void HalvoAgent::removeChildSessionOnConnection(VLNCommandServerConnection* child, VLNCommandServerConnection* parent) {
  if (!child || !parent) return;
  AgentLockHold lock;
  auto parentLinks = sessionLinks(*parent);
  auto childLinks = sessionLinks(*child);
  bool poolEmptied = false;
  {
    std::lock_guard g(parentLinks->mutex);
    auto& pool = parentLinks->pool;
    auto it = std::find_if(pool.begin(), pool.end(), [child](const auto& m) { return m.get() == child; });
    // Traffic is carried over only while the child is still a member, so a repeated call does not
    // count it twice.
    if (it != pool.end()) {
      // The departed child's traffic stays in the parent's record.
      parent->setProperty(Value(uint32_t(numberProperty(*parent, key::kCommandCount) + child->receivedTransactionID())),
                          key::kCommandCount);
      const ByteCounts bytes = sessionBytes(*child);
      parent->setProperty(Value(numberProperty(*parent, key::kTxCount) + bytes.tx), key::kTxCount);
      parent->setProperty(Value(numberProperty(*parent, key::kRxCount) + bytes.rx), key::kRxCount);
      pool.erase(it);
    }
    poolEmptied = pool.empty();
  }
  {
    std::lock_guard g(childLinks->mutex);
    // Cleared only if it still names this parent; a reclaim may already have pointed the child at
    // a new one.
    if (childLinks->parent.get() == parent) childLinks->parent.reset();
  }
  if (poolEmptied) {
    // After a reclaim the old parent has no front end left, so the flag of the one that moved is
    // not touched.
    if (auto frontEnd = sessionFileManager(*parent)) markMultiSession(*frontEnd, false);
  }
}

// --- Reclaim: the new connection takes over the old one's front end, description and pool.

std::optional<bool> HalvoAgent::reclaimSessionOnConnection(VLNCommandServerConnection* old,
                                                           VLNCommandServerConnection* fresh) {
  if (!old || !fresh || old == fresh) return false;
  {
    AgentLockHold lock;
    try {
      auto freshRef = owned(fresh);
      if (!freshRef) return false;
      const std::shared_ptr<Connection> parent = poolView(*old).parent;

      // The front end moves and is not shared: the old connection gives up its reference, so its
      // coming end leaves the front end with the new one.
      fresh->setObjectProperty(sessionFileManager(*old), key::kFileManager);
      old->setObjectProperty<VLCoreFileManager>(nullptr, key::kFileManager);
      // Its end is then no abnormal logout. A session that never logged in stays so: it
      // leaves no duration and no recent-sessions entry.
      if (!old->propertyForKey(key::kLogout).isNull()) old->setProperty(Value::boolean(true), key::kLogout);
      for (const char* name : key::kClientDescriptionKeys) fresh->setProperty(old->propertyForKey(name), name);

      // The host in the message is the old session's, else its parent's, else "n/a".
      std::optional<std::string> host = clientText(*old, key::kRemoteHost);
      if (!host && parent) host = clientText(*parent, key::kRemoteHost);
      const std::vector<std::string> arguments{host.value_or("n/a")};
      old->setProperty(Value(ha::recentErrorMessage(bundle_, ha::RecentError::ReclaimedSession, arguments)),
                       key::kRemoteSummary);
      toStatusSink(
          [arguments](ha::AgentStatusSink& s) { s.recordRecentError(ha::RecentError::ReclaimedSession, arguments); });
      old->setProperty(fresh->propertyForKey(key::kGUID), key::kReclaimBy);

      // When the old session was a pool member, the new one joins the same parent. This must come
      // before the new connection takes over children, since one with a pool of its own is
      // refused. The old session leaves the pool at its own stop call.
      if (parent) addSessionOnConnection(fresh, parent.get());
      if (auto oldLinks = existingLinks(*old)) {
        auto freshLinks = sessionLinks(*fresh);
        std::vector<std::shared_ptr<Connection>> children;
        {
          std::lock_guard g(oldLinks->mutex);
          // Emptying the old pool is what lets the children survive: the old session's stop call
          // would otherwise tell them to stop.
          children.swap(oldLinks->pool);
        }
        // A member of the old pool that reclaims its parent leaves the pool and leads the
        // rest: it must not become its own member.
        if (std::erase(children, freshRef) > 0) {
          {
            // If A leads B and C, and B reclaims A, B is taken out of the list and loses its
            // parent here; below, C gets B as parent and B's pool becomes {C}.
            std::lock_guard g(freshLinks->mutex);
            freshLinks->parent.reset();
          }
          if (children.empty()) {
            // The reclaiming member was the only one, so the front end no longer serves a pool.
            if (auto frontEnd = sessionFileManager(*fresh)) markMultiSession(*frontEnd, false);
          }
        }
        for (const auto& child : children) {
          auto childLinks = sessionLinks(*child);
          std::lock_guard g(childLinks->mutex);
          childLinks->parent = freshRef;
        }
        std::lock_guard g(freshLinks->mutex);
        // Appended, so members the new connection already had are kept.
        freshLinks->pool.insert(freshLinks->pool.end(), children.begin(), children.end());
      }
      // Done last, so the new session's record shows the description and pool it has just taken
      // over.
      updateConnectionInfo(fresh);
    } catch (const std::exception& e) {
      ha::logError("Exception raised: %s (%s) -- Occured while reclaiming session.", "std::exception", e.what());
      return false;
    }
  }
  toStatusSink([](ha::AgentStatusSink& s) { s.sessionEvent(); });
  return true;
}
