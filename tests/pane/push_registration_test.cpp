// labels: integration concurrency
#include "pane/core/push_registration.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "agent/ddns/local_https_server.h"
#include "agent/ddns/url_request.h"
#include "base/archive/archive_registry.h"
#include "base/archive/keyed_archive.h"
#include "base/notification_center.h"
#include "filemanager/console_capture.h"
#include "platform/bundle.h"
#include "platform/machine_specific.h"
#include "platform/preference_domain.h"
#include "platform/run_loop.h"
#include "platform/system_paths.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/temp_root.h"

namespace ha {
namespace {

using test::LocalHTTPSServer;

// The values are indexes into the address list that SetUpTestSuite gives the server, and they are
// also the listener numbers in scripts and recorded requests. Both orders must change together.
enum Listener : int { kA, kB, kUntrusted, kPlain };

// The space and the non-ASCII letter make every user ID test the percent encoding and the UTF-8
// handling on the way to the service.
constexpr const char* kComputer = "Büro Mac";
// The built-in pad words, which the service shares.
constexpr const char* kPadA = "vLp7";
constexpr const char* kPadB = "Qx3h";

// An aggregate, so a test can write just the body in braces and get status 200 with no redirect.
struct Reply {
  std::string body;
  int status = 200;
  std::string redirect;  // an address the stub sends as "Location", the request's query added
};
// Listener -> command -> replies given out in order, the last one again and again.
using Script = std::map<int, std::map<std::string, std::vector<Reply>>>;

// One request as the stub read it (parse_qs).
struct Seen {
  // Each key maps to a list, as one key can appear several times in a query. That lets a test
  // notice a parameter sent twice.
  int listener = -1;
  std::string rawQuery;
  std::map<std::string, std::vector<std::string>> query;
  // Answers a marker text when the key is missing or repeated, so an ordinary comparison fails in
  // both cases and shows why.
  std::string arg(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() || it->second.size() != 1 ? "<absent or repeated>" : it->second[0];
  }
  std::set<std::string> keys() const {
    std::set<std::string> out;
    for (const auto& [k, v] : query) out.insert(k);
    return out;
  }
};

// Inside single quotes the shell leaves everything alone except the quote itself, which is written
// by closing the text, adding an escaped quote and opening it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the Python reference through the shell, so every argument is quoted. Trailing newlines are
// stripped because print adds one and callers compare the whole text.
std::string oracle(const std::vector<std::string>& args) {
  std::string command = std::string(HA_PYTHON) + " " + quoted(std::string(HA_SOURCE_DIR) + "/tests/pane/push_oracle.py");
  for (const std::string& a : args) command += " " + quoted(a);
  std::string out = test::commandOutput(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The server process is shared by all tests of the suite, while preferences, notifications and
// pauses belong to one test. The server's request log therefore goes on growing, and a test notes
// the count first and looks only at what came after.
class PushRegistrationTest : public ::testing::Test {
 protected:
  // Besides starting the listeners, this writes the machine information file from which the
  // computer name is read, so the user IDs do not depend on the machine that runs the tests.
  static void SetUpTestSuite() {
    server_ = new LocalHTTPSServer({"127.0.0.1:trusted", "127.0.0.2:trusted", "127.0.0.1:untrusted", "127.0.0.1:plain"},
                                   "tests/pane/push_service_stub.py");
    std::string machineInfo = SystemPaths::get(SystemPath::MachineInfo);
    std::filesystem::create_directories(std::filesystem::path(machineInfo).parent_path());
    test::writeTextFile(machineInfo, std::string("PRETTY_HOSTNAME=\"") + kComputer + "\"\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ready());
    // Every user ID and checksum below rests on this name, so a machine file that was not picked
    // up stops the test here.
    ASSERT_EQ(VLBMachineSpecific::computerName(), kComputer);
    setServer(kA);
    // An empty name and a null object subscribe to every notification, so an unexpected one is
    // recorded too. The callback captures this, which is why TearDown has to remove it.
    observer_ = NotificationCenter::defaultCenter().addObserver(
        "", nullptr, [this](const std::string& name, const void* object) { posted_.push_back({name, object}); });
  }
  void TearDown() override { NotificationCenter::defaultCenter().removeObserver(observer_); }

  static std::string serviceURL(int listener) { return server_->url(size_t(listener), "/pushserver.php"); }
  // The client finds its service through this preference, and redirects may rewrite it. Tests that
  // switch listeners must set it again before they build a client.
  void setServer(int listener) {
    ASSERT_TRUE(defaults_->setValue(VLPushRegistration::kServerKey, Value(serviceURL(listener))));
  }

  // Pauses are recorded and not slept, so the test of the two-second wait takes no time. The host
  // points at this fixture and its bundle, so it may not be used after the test ends.
  PushRegistrationHost host() {
    return {defaults_, &bundle_, [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); }};
  }

  // A client with this machine's fields for the user "tester", as a host keeps it between
  // runs, without contacting the service.
  std::shared_ptr<VLPushRegistration> client(std::optional<std::string> registrationID) {
    // The fields are set by hand, so a test can begin with a chosen reference, or none, and its
    // first recorded request is the one it is about.
    auto c = std::make_shared<VLPushRegistration>(host());
    c->setInstanceID("11111111-2222-3333-4444-555555555555");
    c->setMachineID(VLBMachineSpecific::machineSerialNumber());
    c->setUserID(std::string("tester/") + kComputer);
    c->setProductName("HalvoAgent");
    c->setRegistrationID(std::move(registrationID));
    return c;
  }

  // Builds a tree of listener number, then command, then a list of replies. The listener becomes
  // text because dictionary keys are strings, and the command "*" stands for any command.
  void script(const Script& s) {
    Value replies = Value::dictionary();
    for (const auto& [listener, byCommand] : s) {
      Value commands = Value::dictionary();
      for (const auto& [command, list] : byCommand) {
        Value array = Value::array();
        for (const Reply& r : list) {
          Value reply = Value::dictionary();
          reply.set("body", r.body);
          reply.set("status", r.status);
          Value headers = Value::dictionary();
          reply.set("headers", headers);
          if (!r.redirect.empty()) reply.set("redirect", r.redirect);
          array.push(reply);
        }
        commands.set(command, array);
      }
      replies.set(std::to_string(listener), commands);
    }
    Value whole = Value::dictionary();
    // The number rises with every script and is static, because the server outlives each test
    // object; starting again at 1 would repeat a number it has already been given.
    whole.set("serial", ++serial_);
    whole.set("replies", replies);
    server_->script(whole);
  }

  static size_t requestCount() { return server_->requests().size(); }
  // Takes the log from position before onward, so requests of earlier cases on the shared server
  // do not count. Repeated query values stay separate entries.
  static std::vector<Seen> requestsSince(size_t before) {
    std::vector<Seen> out;
    Value::Array all = server_->requests();
    for (size_t i = before; i < all.size(); ++i) {
      Seen s;
      s.listener = all[i].find("listener")->intValue();
      s.rawQuery = all[i].find("rawQuery")->stringValue();
      for (const auto& [key, values] : all[i].find("query")->dictionaryValue())
        for (const Value& v : values.arrayValue()) s.query[key].push_back(v.stringValue());
      out.push_back(std::move(s));
    }
    return out;
  }
  static std::vector<std::string> commandsOf(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const Seen& s : seen) out.push_back(s.arg("cmd"));
    return out;
  }

  // Both the name and the sender must match, so a notification posted by another client is not
  // counted.
  int postedCount(const char* name, const void* object) const {
    int n = 0;
    for (const auto& [posted, by] : posted_) n += posted == name && by == object;
    return n;
  }

  static LocalHTTPSServer* server_;
  // Declared before defaults_, which keeps its file in this folder: members are built in this
  // order and destroyed in reverse.
  test::TempDir prefs_;
  std::shared_ptr<PreferenceDomain> defaults_ =
      std::make_shared<PreferenceDomain>("com.example.pushhost", prefs_.path().string());
  Bundle bundle_{std::string(HA_SOURCE_DIR) + "/resources/settings"};
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::pair<std::string, const void*>> posted_;
  NotificationCenter::ObserverId observer_ = 0;
  static int serial_;
};

LocalHTTPSServer* PushRegistrationTest::server_ = nullptr;
int PushRegistrationTest::serial_ = 0;

TEST_F(PushRegistrationTest, RegistrationTakesTheReferenceTheServiceAnswers) {
  // The reference is accepted from both reply forms, and a JSON number becomes text, 78 giving
  // "78". Success without a reference, a failure that carries one and an empty body all mean that
  // no client is created.
  struct Case {
    std::string body;
    std::optional<std::string> reference;
  } cases[] = {
      {"result=success<br>ref_id=42", "42"},
      {R"({"result": "success", "ref_id": "77"})", "77"},
      {R"({"result": "success", "ref_id": 78})", "78"},
      {"result=success", std::nullopt},
      {"result=fail<br>ref_id=42", std::nullopt},
      {"", std::nullopt},
  };
  const std::string machine = VLBMachineSpecific::machineSerialNumber();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script({{kA, {{"push_xmit_register", {{c.body}}}}}});
    // Notifications pile up over the cases, and the checks below count them exactly.
    posted_.clear();
    size_t before = requestCount();
    // Creating a client registers it at once, which is the single request expected next.
    auto client = VLPushRegistration::create(host(), "tester");
    auto seen = requestsSince(before);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].keys(),
              (std::set<std::string>{"cmd", "machine_id", "user_id", "product_id", "instance_id", "checksum"}));
    EXPECT_EQ(seen[0].arg("cmd"), "push_xmit_register");
    EXPECT_EQ(seen[0].arg("machine_id"), machine);
    EXPECT_EQ(seen[0].arg("user_id"), std::string("tester/") + kComputer);
    EXPECT_EQ(seen[0].arg("product_id"), "HalvoAgent");
    // 36 is the length of a UUID as text: 32 hex digits and 4 hyphens. The value is new for each
    // client, so only its length can be checked.
    EXPECT_EQ(seen[0].arg("instance_id").size(), 36u);
    ASSERT_EQ(client != nullptr, c.reference.has_value());
    if (!client) {
      // A failed creation must also stay silent: observers may not hear of a registration that did
      // not happen.
      EXPECT_TRUE(posted_.empty());
      continue;
    }
    EXPECT_EQ(client->registrationID(), c.reference);
    EXPECT_EQ(postedCount(VLPushRegistration::kRegisteredNotification, client.get()), 1);
    EXPECT_EQ(posted_.size(), 1u);

    size_t again = requestCount();
    EXPECT_FALSE(client->registerWithServer()) << "a registered client does not register again";
    EXPECT_EQ(requestCount(), again);
  }
}

TEST_F(PushRegistrationTest, SendCommandAnswersTheReplyDictionary) {
  // A body that arrives but cannot be parsed still gives a dictionary, with this code as text.
  // That differs from a request that gets no body, for which there is no dictionary at all.
  const Value::Dictionary notAReply{{"err_code", Value("-2")}};
  struct Case {
    std::string body;
    Value::Dictionary reply;
  } cases[] = {
      {"result=success<br>ref_id=42", {{"result", Value("success")}, {"ref_id", Value("42")}}},
      {R"({"result": "fail", "n": 3})", {{"result", Value("fail")}, {"n", Value(int64_t(3))}}},
      {"a=b=c", notAReply},
      {"", notAReply},
      {"{broken", notAReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script({{kA, {{"probe", {{c.body}}}}}});
    // In the line form every value stays text, so the reference is "42"; in JSON the number 3
    // stays a number.
    auto reply = VLPushRegistration(host()).sendCommand("probe");
    ASSERT_TRUE(reply);
    EXPECT_EQ(Value(*reply), Value(c.reply)) << Value(*reply).describe();
  }
}

TEST_F(PushRegistrationTest, CommandsThatGetNoBodyAnswerNothingAndLogIt) {
  // The untrusted and the plain listener are set to answer success, so an empty result there shows
  // that the client refused the connection and not that the service failed.
  script({{kA, {{"probe", {{"server trouble", 500}}}}},
          {kUntrusted, {{"probe", {{"result=success"}}}}},
          {kPlain, {{"probe", {{"result=success"}}}}}});
  struct Case {
    const char* what;
    std::string server;
  } cases[] = {
      {"service down", "https://127.0.0.1:1/pushserver.php"},
      {"HTTP error", serviceURL(kA)},
      {"untrusted certificate", serviceURL(kUntrusted)},
      {"plain http", serviceURL(kPlain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(defaults_->setValue(VLPushRegistration::kServerKey, Value(c.server)));
    // The count is taken for each case, and the loop at the end checks that neither of the refused
    // listeners was sent the command.
    size_t before = requestCount();
    test::ConsoleCapture console;
    EXPECT_FALSE(VLPushRegistration(host()).sendCommand("probe"));
    EXPECT_EQ(console.linesContaining("<Error:> Failed to send push notification.").size(), 1u);
    for (const Seen& s : requestsSince(before))
      EXPECT_TRUE(s.listener == kA) << "only the trusted https listener may see the request";
  }
}

// A host drives a connection of its own with the client as delegate: the client collects
// the response as it arrives and keeps the failure; it trusts only the service's own host,
// and a certificate that does not verify fails even there.
TEST_F(PushRegistrationTest, AConnectionsResponseIsCollectedByTheClientAsItsDelegate) {
  const std::string large(40000, 'r');  // arrives in several pieces
  script({{kA, {{"probe", {{large}}}, {"broken", {{"server trouble", 500}}}}},
          {kB, {{"probe", {{"from b"}}}}},
          {kUntrusted, {{"probe", {{"result=success"}}}}}});
  // service sets what the client holds to be its own host, and asked is where the connection
  // really goes. When they differ the client logs that it does not vouch for the host, yet the
  // body is still expected to arrive from listener B, so the client's view alone does not end the
  // connection.
  struct Case {
    const char* what;
    int service, asked;  // listeners: the client's service and the one the connection asks
    const char* command;
    std::optional<std::string> body;  // nothing: the connection fails with `failure`
    int64_t failure;
    const char* trustLine;
  };
  const Case cases[] = {
      {"the service's host", kA, kA, "probe", large, 0, "trusting connection to host 127.0.0.1"},
      {"another host", kA, kB, "probe", "from b", 0, "Not trusting connection to host 127.0.0.2"},
      {"an HTTP error", kA, kA, "broken", std::nullopt, 500, "trusting connection to host 127.0.0.1"},
      {"a certificate of the service's host that does not verify", kUntrusted, kUntrusted, "probe", std::nullopt,
       kURLErrorServerCertificateUntrusted, "trusting connection to host 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setServer(c.service);
    VLPushRegistration client(host());
    // Capturing starts before the connection does, because the line about the host is logged
    // during the handshake.
    test::ConsoleCapture console;
    RunLoop loop;
    URLConnection connection(URLRequest{serviceURL(c.asked) + "?cmd=" + c.command}, client, loop);
    // The connection reports to its delegate through this loop, which runs only while the test
    // turns it. Without the short turns that follow, ended() would not become true.
    ASSERT_TRUE(connection.start());
    while (!connection.ended()) loop.runFor(0.01);
    EXPECT_EQ(console.linesContaining(c.trustLine).size(), 1u);
    EXPECT_EQ(client.commandResponseValid(), c.body.has_value());
    if (c.body) {
      const Bytes data = client.commandResponseData();
      EXPECT_EQ(std::string(data.begin(), data.end()), *c.body);
      EXPECT_FALSE(client.commandResponseError());
    } else {
      auto error = client.commandResponseError();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), kURLErrorDomain);
      // For an HTTP error the code is the status itself, 500. For a certificate that does not
      // verify it is the URL error constant, even though the host is the service's own.
      EXPECT_EQ(error->code(), c.failure);
      EXPECT_EQ(console.linesContaining("<Error:> Connection error: ").size(), 1u);
    }
  }
}

// Each response starts the collected data afresh.
TEST_F(PushRegistrationTest, ASecondResponseReplacesTheFirstsData) {
  script({{kA, {{"one", {{"first reply"}}}, {"two", {{"second"}}}}}});
  VLPushRegistration client(host());
  RunLoop loop;
  // One client is the delegate of both connections. The second reply is shorter than the first, so
  // leftover bytes would show at the end of the text.
  for (const char* command : {"one", "two"}) {
    URLConnection connection(URLRequest{serviceURL(kA) + "?cmd=" + command}, client, loop);
    ASSERT_TRUE(connection.start());
    while (!connection.ended()) loop.runFor(0.01);
  }
  const Bytes data = client.commandResponseData();
  EXPECT_EQ(std::string(data.begin(), data.end()), "second");
}

// The connection itself: a challenge answered with Cancel ends it before anything is sent;
// one destroyed while its challenge waits for an answer (its loop not turned) ends at once.
TEST_F(PushRegistrationTest, ARefusedOrAbandonedChallengeSendsNothing) {
  script({{kA, {{"probe", {{"result=success"}}}}}});
  // Counts the challenges and takes both responses and data as one number, so anything that gets
  // past the refusal shows up, whatever its kind.
  struct Refusing : URLConnectionDelegate {
    int challenges = 0, responses = 0;
    std::optional<Error> failure;
    bool finished = false;
    URLChallengeDisposition connectionWillSendRequestForAuthenticationChallenge(URLConnection&,
                                                                                const URLAuthenticationChallenge&) override {
      ++challenges;
      return URLChallengeDisposition::Cancel;
    }
    void connectionDidReceiveResponse(URLConnection&, const URLResponse&) override { ++responses; }
    void connectionDidReceiveData(URLConnection&, std::span<const uint8_t>) override { ++responses; }
    void connectionDidFailWithError(URLConnection&, const Error& e) override { failure = e; }
    void connectionDidFinishLoading(URLConnection&) override { finished = true; }
  } delegate;
  const size_t before = requestCount();
  RunLoop loop;
  {
    URLConnection refused(URLRequest{serviceURL(kA) + "?cmd=probe"}, delegate, loop);
    ASSERT_TRUE(refused.start());
    while (!refused.ended()) loop.runFor(0.01);
  }
  EXPECT_EQ(delegate.challenges, 1);
  ASSERT_TRUE(delegate.failure);
  EXPECT_EQ(delegate.failure->code(), kURLErrorUserCancelledAuthentication);
  EXPECT_EQ(delegate.responses, 0);
  EXPECT_FALSE(delegate.finished);
  {
    // Started but never given a turn of the loop, so its challenge is still waiting when the block
    // ends and the destructor has to return without an answer.
    URLConnection abandoned(URLRequest{serviceURL(kA) + "?cmd=probe"}, delegate, loop);
    ASSERT_TRUE(abandoned.start());
  }  // destroyed without an answer: returns, and nothing more is told
  // Turns the loop once more after the destruction, so that a callback still queued for the dead
  // connection would raise the count above the 1 left by the refused one.
  loop.runFor(0.05);
  EXPECT_EQ(delegate.challenges, 1);
  EXPECT_EQ(requestCount(), before) << "nothing reached the service";
}

TEST_F(PushRegistrationTest, ChecksumIsTheOneTheServiceComputes) {
  // A stored pad counts only if it is four characters without the tab: "abc" is too short,
  // "toolong" too long, and "ab\tc" has the length but not the characters. The built-in pad then
  // takes its place, and each pad is judged on its own.
  struct Case {
    std::optional<std::string> padA, padB;
    std::string usedA, usedB;
  } cases[] = {
      {std::nullopt, std::nullopt, kPadA, kPadB},
      {"abcd", "WXYZ", "abcd", "WXYZ"},
      {"abc", "WXYZ", kPadA, "WXYZ"},
      {"abcd", "toolong", "abcd", kPadB},
      {"ab\tc", "", kPadA, kPadB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usedA + " " + c.usedB);
    ASSERT_TRUE(defaults_->setValues(
        {{VLPushRegistration::kPadAKey, c.padA ? std::optional<Value>(Value(*c.padA)) : std::nullopt},
         {VLPushRegistration::kPadBKey, c.padB ? std::optional<Value>(Value(*c.padB)) : std::nullopt}}));
    script({{kA, {{"push_xmit_register", {{"result=success<br>ref_id=1"}}}}}});
    size_t before = requestCount();
    ASSERT_TRUE(VLPushRegistration::create(host(), "tester"));
    auto seen = requestsSince(before);
    ASSERT_EQ(seen.size(), 1u);
    const Seen& r = seen[0];
    // The checksum covers the machine, user, product and instance values joined in that order with
    // nothing between them. The reference gets them as they arrived, so the encoding of the query
    // is tested too.
    EXPECT_EQ(r.arg("checksum"), oracle({"checksum",
                                         r.arg("machine_id") + r.arg("user_id") + r.arg("product_id") + r.arg("instance_id"),
                                         c.usedA, c.usedB}));
    // A direct call with non-ASCII text checks that both sides work on the same bytes, apart from
    // what a registration sends.
    EXPECT_EQ(VLPushRegistration(host()).calcHashStr("naïve € text"),
              oracle({"checksum", "naïve € text", c.usedA, c.usedB}));
  }
}

TEST_F(PushRegistrationTest, KeysAndValuesArriveIntactWhateverTheyHold) {
  script({{kA, {{"*", {{"result=success"}}}}}});
  size_t before = requestCount();
  // Each text would break if sent raw: "&cmd=x" would become a second command, "+" would arrive as
  // a space, and "%20" would be decoded into one. The empty value must keep its key.
  auto reply = VLPushRegistration(host()).sendCommand(
      "probe&cmd=x", {{"summary", "a&b=c d#é"}, {"k&e=y", "v+1%20?"}, {"empty", ""}});
  ASSERT_TRUE(reply);
  auto seen = requestsSince(before);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].keys(), (std::set<std::string>{"cmd", "summary", "k&e=y", "empty"}));
  EXPECT_EQ(seen[0].arg("cmd"), "probe&cmd=x");
  EXPECT_EQ(seen[0].arg("summary"), "a&b=c d#é");
  EXPECT_EQ(seen[0].arg("k&e=y"), "v+1%20?");
  EXPECT_EQ(seen[0].arg("empty"), "");
}

TEST_F(PushRegistrationTest, PostsCarryTheCutSummaryAndTheHexPayload) {
  script({{kA, {{"push_xmit_post", {{"result=success"}}}}}});
  Value dictionary = Value::dictionary();
  dictionary.set("count", 3);
  dictionary.set("name", "é");
  dictionary.set("flag", Value::boolean(true));
  dictionary.set("list", Value(Value::Array{Value(1), Value("two")}));
  Value withData = Value::dictionary();
  withData.set("bytes", Value::data(Bytes{1, 2}));
  // Each é takes two bytes in UTF-8, so 150 of them are 300 bytes. The cut keeps 100 characters,
  // here 200 bytes; a cut after 100 bytes would leave only 50 letters.
  std::string eAcutes;
  for (int i = 0; i < 150; ++i) eAcutes += "é";

  // A dictionary is sent as it is, a string is wrapped under "msg", and nothing becomes an empty
  // "msg". An array, a number and a dictionary with raw data inside are refused before any
  // request.
  struct Case {
    const char* what;
    Value payload;
    std::string summary;
    std::optional<std::string> payloadJson;  // nothing: refused without a request
    std::string summarySent;
  } cases[] = {
      {"dictionary", dictionary, "a&b=c d#é", R"({"count": 3, "flag": true, "list": [1, "two"], "name": "é"})",
       "a&b=c d#é"},
      {"string", Value("hello"), std::string(150, 'x'), R"({"msg": "hello"})", std::string(100, 'x')},
      {"nothing", Value(), eAcutes, R"({"msg": ""})", eAcutes.substr(0, 200)},
      {"array", Value(Value::Array{Value(1)}), "s", std::nullopt, ""},
      {"number", Value(5), "s", std::nullopt, ""},
      {"data inside", withData, "s", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reference is already there, so the post is the only request and no registration comes
    // before it.
    auto sender = client("42");
    size_t before = requestCount();
    std::optional<Error> error;
    bool sent = sender->sendMessageType(-7, "receiver 9", c.summary, c.payload, &error);
    auto seen = requestsSince(before);
    EXPECT_EQ(sent, c.payloadJson.has_value());
    // A refused payload is reported only by the false result. The error stays empty, so a caller
    // may not count on finding one after each failure.
    EXPECT_FALSE(error);
    if (!c.payloadJson) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    const Seen& r = seen[0];
    EXPECT_EQ(r.keys(),
              (std::set<std::string>{"cmd", "xmitter_ref", "message_type", "receiver_id", "summary", "payload"}));
    EXPECT_EQ(r.arg("cmd"), "push_xmit_post");
    EXPECT_EQ(r.arg("xmitter_ref"), "42");
    EXPECT_EQ(r.arg("message_type"), "-7");
    EXPECT_EQ(r.arg("receiver_id"), "receiver 9");
    EXPECT_EQ(r.arg("summary"), c.summarySent);
    EXPECT_EQ(r.arg("payload").find_first_not_of("0123456789ABCDEF"), std::string::npos) << "upper-case hex";
    // The reference decodes the hex and prints the JSON with its keys in a fixed order, so the
    // order in which the client wrote them does not matter.
    EXPECT_EQ(oracle({"payload", r.arg("payload")}), *c.payloadJson);
  }
}

TEST_F(PushRegistrationTest, UnknownTransmitterRegistersAgainAndPostsOnceMore) {
  // Replies are given in order: the first registration gets 42, the first post is refused with
  // code 6, the second registration gets 43 and the second post succeeds.
  script({{kA,
           {{"push_xmit_register", {{"result=success<br>ref_id=42"}, {"result=success<br>ref_id=43"}}},
            {"push_xmit_post", {{"result=fail<br>err_code=6"}, {"result=success"}}}}}});
  // Without a reference the client has to register before it can post, which accounts for the
  // first of the four requests.
  auto sender = client(std::nullopt);
  size_t before = requestCount();
  std::optional<Error> error;
  EXPECT_TRUE(sender->sendMessageType(1, "r", "s", Value("m"), &error));
  EXPECT_FALSE(error);
  auto seen = requestsSince(before);
  EXPECT_EQ(commandsOf(seen),
            (std::vector<std::string>{"push_xmit_register", "push_xmit_post", "push_xmit_register", "push_xmit_post"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].arg("xmitter_ref"), "42");
  // The repeated post must carry the new reference; with the old 42 the service would refuse it
  // again.
  EXPECT_EQ(seen[3].arg("xmitter_ref"), "43");
  EXPECT_EQ(sender->registrationID(), "43");
  EXPECT_EQ(postedCount(VLPushRegistration::kRegisteredNotification, sender.get()), 2);
}

TEST_F(PushRegistrationTest, FailedPostsReportTheirCodeAndText) {
  const std::string failureText = bundle_.localizedString("PUSH_COMMAND_FAILURE_MESSAGE");
  // A missing text comes back as its own key. Without this check the cases could pass by comparing
  // one key with another.
  ASSERT_NE(failureText, "PUSH_COMMAND_FAILURE_MESSAGE");
  const std::string badReceiver = fillPlaceholders(bundle_.localizedString("PUSH_BAD_RECEIVER_FMT"), {"receiver 9"});
  ASSERT_NE(badReceiver.find("receiver 9"), std::string::npos);
  // A code above zero is kept, with the service's description or "Error code: 9" as text. Code -4
  // is kept too, but with the general text. A zero or missing code becomes -1, as does an HTTP
  // error, and a reply that says neither success nor fail, or cannot be parsed, becomes -2.
  struct Case {
    Reply post;
    int64_t code;
    std::string message;
    bool paused = false;
    std::vector<std::string> commands = {"push_xmit_post"};
  } cases[] = {
      {{"result=fail<br>err_code=5"}, 5, badReceiver, true},
      {{"result=fail<br>err_code=9<br>err_desc=Quota exceeded"}, 9, "Quota exceeded"},
      {{"result=fail<br>err_code=9"}, 9, "Error code: 9"},
      {{"result=fail<br>err_code=-4"}, -4, failureText},
      {{"result=fail<br>err_code=0"}, -1, failureText},
      {{"result=fail"}, -1, failureText},
      {{"result=pending"}, -2, failureText},
      {{"a=b=c"}, -2, failureText},
      {{"", 500}, -1, failureText},
      {{"result=fail<br>err_code=6"}, 6, "Error code: 6", false, {"push_xmit_post", "push_xmit_register"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post.body + " " + std::to_string(c.post.status));
    // Registration is set to fail, so the case with code 6 ends after the attempt to register:
    // there is no second post, and the caller gets the first post's code.
    script({{kA, {{"push_xmit_post", {c.post}}, {"push_xmit_register", {{"result=fail"}}}}}});
    pauses_.clear();
    auto sender = client("42");
    size_t before = requestCount();
    std::optional<Error> error;
    EXPECT_FALSE(sender->sendMessageType(3, "receiver 9", "s", Value(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "VLPushRegistration");
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->description(), c.message);
    // Only the bad receiver answer, code 5, is followed by a pause, and it is asked for once.
    EXPECT_EQ(pauses_, c.paused ? std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)}
                                : std::vector<std::chrono::milliseconds>{});
    EXPECT_EQ(commandsOf(requestsSince(before)), c.commands);
  }
}

TEST_F(PushRegistrationTest, RedirectsOfBothKindsAreFollowedThreeTimesAtMost) {
  const std::string a = serviceURL(kA), b = serviceURL(kB), plain = serviceURL(kPlain);
  // Listener A by another name: an address other than the one in use.
  const std::string aliasOfA = "https://localhost:" + server_->hostPort(kA).substr(server_->hostPort(kA).rfind(':') + 1) +
                               "/pushserver.php";
  // A redirect by the service itself comes in the body of a failed reply with status 200. The
  // other helper makes an HTTP redirect, which is followed below the level of the reply.
  auto fail = [](const std::string& to) { return Reply{"result=fail<br>server-redirect=" + to}; };
  auto http = [](const std::string& to) { return Reply{"", 302, to}; };
  const Reply ok{"result=success"};
  // Four listeners in a row are the first request and three redirects. A service redirect replaces
  // the stored address, an HTTP one does not. In the mixed case HTTP leads to B, the service to
  // A's other name, which is stored, and HTTP to B again; B's next redirect is the fourth and is
  // not followed, so its reply is the result. Where HTTP redirects use up the limit there is no
  // reply to return.
  struct Case {
    const char* what;
    Script script;
    std::vector<int> listeners;
    std::optional<std::string> result;  // nothing: no answer
    std::string storedServer;
  } cases[] = {
      {"service moved", {{kA, {{"*", {fail(b)}}}}, {kB, {{"*", {ok}}}}}, {kA, kB}, "success", b},
      {"service redirects in a loop", {{kA, {{"*", {fail(b)}}}}, {kB, {{"*", {fail(a)}}}}}, {kA, kB, kA, kB}, "fail", b},
      {"redirect to plain http", {{kA, {{"*", {fail(plain)}}}}}, {kA}, "fail", a},
      {"redirect to the address in use", {{kA, {{"*", {fail(a)}}}}}, {kA}, "fail", a},
      {"both kinds share the limit",
       {{kA, {{"*", {http(b)}}}}, {kB, {{"*", {fail(aliasOfA), fail(a)}}}}},
       {kA, kB, kA, kB},
       "fail",
       aliasOfA},
      {"three HTTP redirects", {{kA, {{"*", {http(b)}}}}, {kB, {{"*", {http(a), ok}}}}}, {kA, kB, kA, kB}, "success", a},
      {"four HTTP redirects", {{kA, {{"*", {http(b)}}}}, {kB, {{"*", {http(a)}}}}}, {kA, kB, kA, kB}, std::nullopt, a},
      {"HTTP redirect to plain http", {{kA, {{"*", {http(plain)}}}}}, {kA}, std::nullopt, a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have stored another address, and each one must start at listener A.
    setServer(kA);
    script(c.script);
    size_t before = requestCount();
    auto reply = VLPushRegistration(host()).sendCommand("probe", {{"k", "v"}});
    ASSERT_EQ(reply.has_value(), c.result.has_value());
    if (reply) {
      EXPECT_EQ(reply->at("result").stringValue(), *c.result);
    }
    auto seen = requestsSince(before);
    std::vector<int> listeners;
    for (const Seen& s : seen) {
      listeners.push_back(s.listener);
      // The raw text is compared, not the parsed values, so a redirect that encodes the parameters
      // again or adds to them would show.
      EXPECT_EQ(s.rawQuery, seen[0].rawQuery) << "the same command at every address";
    }
    EXPECT_EQ(listeners, c.listeners);
    EXPECT_EQ(defaults_->stringValue(VLPushRegistration::kServerKey), c.storedServer);
  }
}

TEST_F(PushRegistrationTest, DeregistrationClearsTheReferenceOnlyWhenTheServiceAgrees) {
  // A client without a reference counts as deregistered without asking the service. It still gets
  // a new instance ID, but no notification is posted.
  struct Case {
    const char* what;
    std::optional<std::string> reference;
    std::string reply;
    bool deregistered;
    int requests;
  } cases[] = {
      {"not registered", std::nullopt, "", true, 0},
      {"accepted", "42", "result=success", true, 1},
      {"refused", "42", "result=fail<br>err_code=3", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script({{kA, {{"push_xmit_deregister", {{c.reply}}}}}});
    posted_.clear();
    auto sender = client(c.reference);
    // Kept before the call, because a successful deregistration replaces it. The request must
    // carry the old one, which is the one the service knows.
    const auto instance = sender->instanceID();
    size_t before = requestCount();
    EXPECT_EQ(sender->deregisterFromServer(), c.deregistered);
    auto seen = requestsSince(before);
    ASSERT_EQ(seen.size(), size_t(c.requests));
    if (c.requests) {
      const Seen& r = seen[0];
      EXPECT_EQ(r.keys(), (std::set<std::string>{"cmd", "xmitter_ref", "machine_id", "user_id", "product_id",
                                                 "instance_id", "checksum"}));
      EXPECT_EQ(r.arg("xmitter_ref"), "42");
      EXPECT_EQ(r.arg("instance_id"), *instance);
      EXPECT_EQ(r.arg("checksum"), oracle({"checksum",
                                           r.arg("machine_id") + r.arg("user_id") + r.arg("product_id") + *instance,
                                           kPadA, kPadB}));
    }
    // After a refusal the reference and the instance ID must both stay, so that the client is
    // still registered and can try again.
    EXPECT_EQ(sender->registrationID(), c.deregistered ? std::nullopt : c.reference);
    EXPECT_EQ(sender->instanceID() != instance, c.deregistered) << "a new instance ID after deregistering";
    EXPECT_EQ(postedCount(VLPushRegistration::kDeregisteredNotification, sender.get()),
              c.deregistered && c.reference ? 1 : 0);
  }
}

TEST_F(PushRegistrationTest, LocalConfigurationIsValidForTheSameUserOnly) {
  script({{kA, {{"push_xmit_register", {{"result=success<br>ref_id=42"}}}}}});
  auto sender = VLPushRegistration::create(host(), "tester");
  ASSERT_TRUE(sender);
  // The client was created for "tester", and its user ID also holds the computer name. The check
  // takes the bare name, so callers do not build the combined form.
  EXPECT_TRUE(sender->validateLocalConfigWithUserID("tester"));
  EXPECT_FALSE(sender->validateLocalConfigWithUserID("other"));
  EXPECT_FALSE(sender->validateLocalConfigWithUserID(std::nullopt));

  // A given name is stored as it is, without the computer name, while no name gives the computer
  // name alone.
  sender->assignNewUserID("other");
  EXPECT_EQ(sender->userID(), "other");
  sender->assignNewUserID(std::nullopt);
  EXPECT_EQ(sender->userID(), kComputer);
  EXPECT_TRUE(sender->validateLocalConfigWithUserID(std::nullopt)) << "no user name: the computer name alone";
}

TEST_F(PushRegistrationTest, ArchivesCarryTheFiveFieldsAndCopiesShareThem) {
  // The class is registered with a host because an archive holds only the client's fields; a
  // decoded client gets its preferences and bundle from here. The host refers to this fixture, so
  // the entry in the shared registry may not outlast the test.
  ASSERT_TRUE(VLPushRegistration::registerArchiveClass(host()));
  test::TempDir dir;
  for (std::optional<std::string> reference : {std::optional<std::string>("42"), std::optional<std::string>()}) {
    SCOPED_TRACE(reference.value_or("unregistered"));
    auto original = client(reference);
    auto bytes = archiveKeyed(Value::object(original));
    ASSERT_TRUE(bytes);
    const std::string path = (dir / "push.archive").string();
    test::writeTextFile(path, std::string(bytes->begin(), bytes->end()));

    // Without a reference the RGID line is left out altogether, not written empty. The lines are
    // in the order of their keys, as the reference lists them.
    std::string expected = std::string("VLPushRegistration\n") + "IID=" + *original->instanceID() +
                           "\nMID=" + *original->machineID() + "\nPNAM=HalvoAgent" +
                           (reference ? "\nRGID=" + *reference : "") + "\nUNAM=tester/" + kComputer +
                           "\nVLBObject.ident=" + original->identifier();
    EXPECT_EQ(oracle({"archive", path}), expected);

    auto decoded = unarchiveKeyed(*bytes);
    ASSERT_TRUE(decoded && decoded->isObject());
    // The cast gives null for an object of another class, so the assertion after it checks the
    // decoded type as well.
    auto restored = std::dynamic_pointer_cast<VLPushRegistration>(decoded->objectValue());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->isEqualTo(*original));
    EXPECT_EQ(restored->registrationID(), reference);
    // Decoding restores the same object, identifier included. The copy below gets an identifier of
    // its own and is still equal, so equality does not look at the identifier.
    EXPECT_EQ(restored->identifier(), original->identifier());
    EXPECT_EQ(restored->serverAddress(), serviceURL(kA)) << "decoded clients work for the registered host";

    auto copy = std::dynamic_pointer_cast<VLPushRegistration>(original->copy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEqualTo(*original));
    EXPECT_NE(copy->identifier(), original->identifier());
    EXPECT_EQ(copy->serverAddress(), serviceURL(kA));
  }
  ArchiveRegistry::shared().remove(VLPushRegistration::kClassName);  // it holds this fixture's host
}

}  // namespace
}  // namespace ha
