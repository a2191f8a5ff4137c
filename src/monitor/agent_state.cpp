/*
 * Turns the parsed running summary into plain structs that hold their own copies. Fields wraps one
 * dictionary and looks keys up by type, so a bad value costs one field and not the snapshot.
 * AgentState::fromSummary reads the run flag first and goes on only when it is set. It then passes
 * the nested introspection dictionary to readIntrospection and the two session collections to
 * helpers, which build each record through AgentSessionState::fromRecord.
 */
#include "monitor/agent_state.h"

#include <initializer_list>
#include <utility>

#include "agent/running_summary.h"

namespace ha {

namespace {

// Readers of one key, each accepting only its type.
class Fields {
 public:
  // Anything but a dictionary is held as null and then behaves like an empty one. Only a pointer
  // is kept, so the dictionary must outlive this object.
  explicit Fields(const Value& dictionary) : d_(dictionary.isDictionary() ? &dictionary : nullptr) {}

  const Value* get(const char* key) const { return d_ ? d_->find(key) : nullptr; }
  const Value* number(const char* key) const {
    const Value* v = get(key);
    return v && v->isNumber() ? v : nullptr;
  }

  std::optional<std::string> string(const char* key) const {
    const Value* v = get(key);
    return v && v->isString() ? std::optional(v->stringValue()) : std::nullopt;
  }
  std::optional<double> date(const char* key) const {
    const Value* v = get(key);
    return v && v->isDate() ? std::optional(v->dateValue()) : std::nullopt;
  }
  std::optional<Value::Array> array(const char* key) const {
    const Value* v = get(key);
    return v && v->isArray() ? std::optional(v->arrayValue()) : std::nullopt;
  }
  // An array's strings; elements of other types are left out.
  OptionalStrings strings(const char* key) const {
    const Value* v = get(key);
    // No array gives none, while an array without strings gives an empty list: ["a", 5, "b"] reads
    // as a and b, [5] as an empty list.
    if (!v || !v->isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& e : v->arrayValue())
      if (e.isString()) out.push_back(e.stringValue());
    return out;
  }
  // The read overloads are picked by the field's type. They write only when a number is found, so
  // the initial value in the struct serves as the default.
  void read(const char* key, bool& field) const {
    if (const Value* v = number(key)) field = v->boolValue();
  }
  void read(const char* key, int32_t& field) const {
    if (const Value* v = number(key)) field = v->intValue();
  }
  void read(const char* key, int64_t& field) const {
    if (const Value* v = number(key)) field = v->longLongValue();
  }
  void read(const char* key, double& field) const {
    if (const Value* v = number(key)) field = v->doubleValue();
  }
  // A number mapped to its name; numbers without one read as "Unknown".
  std::optional<std::string> named(const char* key, std::initializer_list<const char*> names) const {
    const Value* v = number(key);
    if (!v) return std::nullopt;
    const int64_t n = v->longLongValue();
    // The number is the position in `names`, checked before indexing: with three names, 1 gives
    // the second, while 3 and -1 give "Unknown". An absent key has already returned none, so the
    // two cases stay distinct.
    if (n >= 0 && n < int64_t(names.size())) return names.begin()[n];
    return "Unknown";
  }

 private:
  const Value* d_;
};

void readIntrospection(const Fields& f, AgentState& s) {
  s.agentID = f.string("GUID");
  // The address comes as one string or as an array, and both shapes fill both fields: "a" gives
  // primary a and the list [a]; ["a", "b"] gives primary a and the list of both. Another type
  // leaves both at none.
  if (const Value* mac = f.get("macAddr")) {
    if (mac->isString()) {
      s.primaryMacAddress = mac->stringValue();
      s.allMacAddresses = std::vector<std::string>{mac->stringValue()};
    } else if (mac->isArray()) {
      s.allMacAddresses = f.strings("macAddr");
      // The list has a value here because the array type was just checked, but it can be empty
      // once non-strings are dropped, and front() needs an element.
      if (!s.allMacAddresses->empty()) s.primaryMacAddress = s.allMacAddresses->front();
    }
  }
  // The order of the names is the mapping, so 1 reads as "Mac OS X Server"; a new name belongs at
  // the end.
  s.platform = f.named("platform", {"Mac OS X", "Mac OS X Server", "iOS"});
  s.osVersion = f.string("osv");
  s.architecture = f.string("arch");
  s.agentVersion = f.string("verStr");
  f.read("cmdInt", s.commandInterface);
  f.read("encReq", s.encryptionRequired);
  f.read("ugCache", s.supportsUserGroupCaching);
  f.read("xCollect", s.supportsExtendedCollections);
  f.read("xRAX", s.supportsExtendedRandomAccess);
  f.read("supSSL", s.supportsSSL);
  f.read("supOptEAs", s.supportsOptionEAPreservation);
  f.read("supPinTmp", s.supportsPinnedTempFiles);
  f.read("supAsyTsk", s.supportsAsyncShellTasks);
  f.read("supBookm", s.supportsFileBookmarks);
  // Kept as it came, with elements of any type; whoever uses it must check them.
  s.supportedSerialFormats = f.array("serFmts");
}

// Runs after the filtering, so a list whose entries were all skipped also becomes none.
std::optional<std::vector<AgentSessionState>> nonEmpty(std::vector<AgentSessionState> sessions) {
  if (sessions.empty()) return std::nullopt;
  return sessions;
}

// "sessioninfo": session GUID -> record, in the dictionary's order.
std::optional<std::vector<AgentSessionState>> activeSessionsOf(const Value* info) {
  if (!info || !info->isDictionary()) return std::nullopt;
  std::vector<AgentSessionState> out;
  // A malformed record still yields a session with its key, and so still counts in
  // activeSessionCount().
  for (const auto& [key, record] : info->dictionaryValue()) out.push_back(AgentSessionState::fromRecord(key, record));
  return nonEmpty(std::move(out));
}

// "recentsessions": newest first, each a one-entry dictionary {GUID: record}.
std::optional<std::vector<AgentSessionState>> recentSessionsOf(const Value* list) {
  if (!list || !list->isArray()) return std::nullopt;
  std::vector<AgentSessionState> out;
  for (const Value& entry : list->arrayValue()) {
    // An empty dictionary has no first entry to dereference. Skipped entries are not counted: [{A:
    // r}, {}, "x", {B: r}] gives two sessions.
    if (!entry.isDictionary() || entry.count() == 0) continue;
    // Only the first pair is used, even if the dictionary holds more.
    const auto& [key, record] = *entry.dictionaryValue().begin();
    out.push_back(AgentSessionState::fromRecord(key, record));
  }
  return nonEmpty(std::move(out));
}

}  // namespace

// `record` is only borrowed for the call; the key is moved in first, so it is set whatever the
// record holds.
AgentSessionState AgentSessionState::fromRecord(std::string key, const Value& record) {
  AgentSessionState s;
  s.sessionKey = std::move(key);
  const Fields f(record);
  s.sessionStartTime = f.date("birth");
  s.serialMode = f.named("serial_mode", {"NSArchive", "Binary plist", "XML plist"});
  f.read("ssl_secure", s.secure);
  f.read("auth", s.authenticated);
  s.remoteAddress = f.string("remote_addr");
  s.remoteHost = f.string("remote_host");
  s.remoteClient = f.string("remote_client");
  s.remoteRole = f.string("remote_role");
  s.remoteDescription = f.string("remote_desc");
  s.remoteSummary = f.string("remote_summary");
  f.read("cmd_ct", s.commandCount);
  f.read("rx_ct", s.receiveDataCount);
  f.read("tx_ct", s.sentDataCount);
  f.read("duration", s.sessionDuration);
  return s;
}

AgentState AgentState::fromSummary(const Value& summary) {
  namespace k = summarykey;
  AgentState s;
  const Fields f(summary);
  f.read(k::kRunStat, s.running);
  // An absent or mistyped run flag leaves `running` false and ends here as well, so details left
  // in the summary of a stopped agent never reach the snapshot.
  if (!s.running) return s;
  s.startTime = f.date(k::kStartup);
  s.lastCrashTime = f.date(k::kCrash);
  f.read(k::kAbnormalStart, s.abnormalStartup);
  s.agentName = f.string(k::kServiceName);
  s.hostName = f.string(k::kHost);
  s.primaryIPAddress = f.string(k::kPrimaryAddress);
  s.allIPAddresses = f.strings(k::kAllAddresses);
  f.read(k::kPort, s.portNumber);
  f.read(k::kFullDiskAccess, s.fullDiskAccess);
  f.read(k::kTotalSessions, s.aggregateSessionCount);
  f.read(k::kAuthSessions, s.aggregateAuthSessionCount);
  f.read(k::kAbendSessions, s.aggregateAbendSessionCount);
  f.read(k::kBadLogins, s.aggregateBadLoginCount);
  f.read(k::kTotalRx, s.aggregateRxDataCount);
  f.read(k::kTotalTx, s.aggregateTxDataCount);
  f.read(k::kAverageSessionLength, s.avgAuthSessionDuration);
  // A value that is not a dictionary is harmless here: Fields finds nothing in it, and the agent's
  // ID, platform and capabilities keep their defaults.
  if (const Value* introspection = f.get(k::kIntrospection)) readIntrospection(Fields(*introspection), s);
  // get() may give null for a missing key, which both session helpers accept.
  s.activeSessions = activeSessionsOf(f.get(k::kSessionInfo));
  s.recentSessions = recentSessionsOf(f.get(k::kRecentSessions));
  s.recentErrors = f.array(k::kRecentErrors);
  return s;
}

}  // namespace ha
