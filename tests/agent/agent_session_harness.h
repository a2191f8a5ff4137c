#pragma once
// An agent in the test process on a temporary system root, with a status sink that records
// what the agent reports and a back-off clock the test controls; clients reach it over
// loopback with the protocol test client.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/credentials.h"
#include "agent/halvo_agent.h"
#include "agent/preferences.h"
#include "agent_process.h"
#include "credential_fixture.h"
#include "platform/preference_domain.h"
#include "support/protocol_client.h"
#include "support/temp_root.h"

namespace ha::test {

// One system root for the whole test program: the agent's resources are read once.
class AgentRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<TempRoot>(true); }
  void TearDown() override { root_.reset(); }
  static std::string path() { return std::getenv("HALVOAGENT_SYSROOT"); }

 private:
  std::unique_ptr<TempRoot> root_;
};

// What the agent sent to its status sink.
struct SinkLog {
  std::mutex mutex;
  std::vector<std::pair<RecentError, std::vector<std::string>>> errors;
  std::vector<std::pair<Value, std::string>> endedSessions;
  int sessionEvents = 0;
  std::vector<uint64_t> summaryOmitFlags;  // of each running summary asked for

  std::vector<std::vector<std::string>> errorsOf(RecentError e) {
    std::lock_guard g(mutex);
    std::vector<std::vector<std::string>> out;
    for (const auto& [error, args] : errors)
      if (error == e) out.push_back(args);
    return out;
  }
  size_t endedCount() {
    std::lock_guard g(mutex);
    return endedSessions.size();
  }
};

class RecordingSink : public AgentStatusSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  void recordRecentError(RecentError error, const std::vector<std::string>& arguments) override {
    std::lock_guard g(log_->mutex);
    log_->errors.emplace_back(error, arguments);
  }
  void sessionEvent() override {
    std::lock_guard g(log_->mutex);
    ++log_->sessionEvents;
  }
  void recordEndedSession(const Value& record, const std::string& guid) override {
    std::lock_guard g(log_->mutex);
    log_->endedSessions.emplace_back(record, guid);
  }
  Value runningSummary(uint64_t omitFlags) override {
    std::lock_guard g(log_->mutex);
    log_->summaryOmitFlags.push_back(omitFlags);
    return Value::dictionary({{"omitted", Value(omitFlags)}});
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

// The login back-off as the agent asks for it: each wait is recorded and advances a fake
// clock; a test may hold sleepers at a gate to see what the agent does meanwhile.
struct BackoffClock {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> waitsMs;
  int64_t nowMs = 0;
  int sleeping = 0;
  int mostSleeping = 0;
  bool held = false;

  void sleep(std::chrono::nanoseconds d) {
    std::unique_lock l(mutex);
    mostSleeping = std::max(mostSleeping, ++sleeping);
    waitsMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    changed.notify_all();
    changed.wait(l, [&] { return !held; });
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // room for overlap, were it allowed
    l.lock();
    nowMs += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    --sleeping;
    changed.notify_all();
  }
  void hold(bool on) {
    std::lock_guard g(mutex);
    held = on;
    changed.notify_all();
  }
  bool waitForSleepers(int n, double seconds = 20) {
    std::unique_lock l(mutex);
    return changed.wait_for(l, std::chrono::duration<double>(seconds), [&] { return sleeping >= n; });
  }
  std::vector<int64_t> waits() {
    std::lock_guard g(mutex);
    return waitsMs;
  }
  std::chrono::steady_clock::time_point now() {
    std::lock_guard g(mutex);
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs));
  }
};

inline Value loginArguments(std::string_view user, std::string_view password) {
  return Value::dictionary({{"uNam", Value(loginDigestText(user))}, {"uPwd", Value(loginDigestText(password))}});
}

inline ProtocolRequest request(FourCC code, Value arguments = Value(), FourCC format = kFormatPropertyList) {
  ProtocolRequest r;
  r.command = code.value;
  r.arguments = std::move(arguments);
  r.dataFormat = r.arguments.isNull() ? kFormatNull : format;
  return r;
}

// Writes the stored account with the reference writer for this root's machine (no network
// hardware, no machine identifier: both placeholders).
inline void storeReferenceLogin(std::string_view user, std::string_view password) {
  PreferenceDomain domain(kPrefPaneDomain);
  std::filesystem::create_directories(std::filesystem::path(domain.path()).parent_path());
  const Value port = domain.copyValue("prefPortkey").value_or(Value());
  runCredentialOracle({"entry", domain.path(), hexOf(user), hexOf(password), "-", "-", "xml"});
  if (!port.isNull()) {
    EXPECT_TRUE(PreferenceDomain(kPrefPaneDomain).setValue("prefPortkey", port));
  }
}

inline void removeStoredLogin() {
  EXPECT_TRUE(PreferenceDomain(kPrefPaneDomain).setValue("prefStatisticskey", std::nullopt));
}

// A client connection and the agent's side of it. The socket closes only when the last
// owner of the agent's connection lets it go: drop `connection` before waiting for that.
struct Session {
  std::unique_ptr<ProtocolClient> client;
  std::string identifier;
  std::shared_ptr<VLNCommandServerConnection> connection;
  std::string sessionGUID;  // the agent's key of the session, kept after it ended
  std::string guid() const { return sessionGUID; }
  // The client's connection breaks off (a reset) without a logout; the agent ends the
  // session at once rather than keeping it for a reclaim.
  void drop() {
    if (connection) connection->setClientDeathTimeout(0);
    client->breakOff();
  }
};

struct InProcessAgent {
  inline static const std::string kUser = "harriet";
  inline static const std::string kPassword = "correct horse 7";

  std::shared_ptr<SinkLog> sink = std::make_shared<SinkLog>();
  BackoffClock clock;
  std::unique_ptr<HalvoAgent> agent;
  uint16_t port = 0;

  explicit InProcessAgent(bool withLogin = true, double sleepReleaseDelaySeconds = 30) {
    if (withLogin) {
      storeReferenceLogin(kUser, kPassword);
    } else {
      removeStoredLogin();
    }
    // A port found free may be taken by a test running beside this one before the agent
    // listens on it: the agent then does not start, and another port is tried.
    for (int attempt = 0; attempt < 5 && !agent; ++attempt) {
      port = freePort();
      EXPECT_TRUE(PreferenceDomain(kPrefPaneDomain).setValue("prefPortkey", Value(int64_t(port))));
      HalvoAgent::Options options;
      options.statusSink = std::make_unique<RecordingSink>(sink);
      options.loginBackoffSleeper = [this](std::chrono::nanoseconds d) { clock.sleep(d); };
      options.loginBackoffClock = [this] { return clock.now(); };
      options.sleepReleaseDelaySeconds = sleepReleaseDelaySeconds;
      agent = HalvoAgent::initWithApprovedApplication(std::nullopt, std::string("*"), std::move(options));
    }
  }
  ~InProcessAgent() {
    clock.hold(false);
    agent.reset();
  }

  std::shared_ptr<VLNCommandServerConnection> connectionWithIdentifier(const std::string& id) {
    for (auto& c : agent->runningServer()->commandThreadConnections())
      if (c->identifier() == id) return c;
    return nullptr;
  }

  // A connected client, logged in when asked, with the agent's connection.
  Session open(bool logIn = true, std::string_view user = kUser, std::string_view password = kPassword,
               const std::string& from = "127.0.0.1") {
    Session s;
    s.client = std::make_unique<ProtocolClient>();
    if (!s.client->connectFrom(from, "127.0.0.1", port)) return s;
    auto inquiry = s.client->call(request(FourCC("SINQ")));
    if (!inquiry || !inquiry->value || !inquiry->value->find("sessID")) return s;
    s.identifier = inquiry->value->find("sessID")->stringValue();
    s.connection = connectionWithIdentifier(s.identifier);
    if (auto record = s.connection ? agent->sessions().find(*s.connection) : nullptr) s.sessionGUID = record->guid;
    if (logIn) {
      auto reply = s.client->call(request(FourCC("LOGN"), loginArguments(user, password)));
      if (!reply || reply->header.errCode != 0) s.connection.reset();
    }
    return s;
  }

  // The agent's record of a running session, or null.
  std::shared_ptr<ha::Session> record(const Session& s) {
    return s.connection ? agent->sessions().find(*s.connection) : nullptr;
  }

  // The session ended on the agent's side (its record is gone).
  bool ended(const std::string& guid, double seconds = 20) {
    return waitUntil([&] { return agent->sessionBooks().sessionWithID(guid) == nullptr; }, seconds);
  }
};

}  // namespace ha::test
