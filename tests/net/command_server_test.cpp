// labels: integration parser concurrency
// The command server over loopback, driven by the protocol test client against a test
// delegate: the session cycle, the built-in commands and the login gate, the encryption
// gate, the idle limit, exceptions, reclaim of a session, and the orderly stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/errors.h"
#include "net/command_server_connection.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"
#include "support/test_server_delegate.h"

namespace ha {
namespace {

// Drives a real command server through a protocol client and watches it from three sides: the
// replies, the calls the test delegate recorded, and the server's registry of sessions. Tests
// build a Harness, configure it, start it and then connect; settings come before the start because
// sessions are served from then on. The delegate can block inside a call until the test releases
// it, which fixes the order of otherwise racing threads. Effects that reach the registry or the
// kernel later are polled with a deadline. The network environment is registered during static
// initialisation, before the tests run.
const ::testing::Environment* const kNetwork = ::testing::AddGlobalTestEnvironment(new test::PrivateNetworkEnvironment);

using test::ProtocolClient;
using test::ProtocolReply;
using test::ProtocolRequest;
using test::TestServerDelegate;

constexpr std::string_view kSeed = "command server seed";

// Null arguments force kFormatNull whatever format was asked for, so a request without arguments
// goes out with no payload format; the format parameter matters just for requests that carry
// something.
ProtocolRequest request(FourCC code, Value arguments = Value(), FourCC format = kFormatPropertyList) {
  ProtocolRequest r;
  r.command = code.value;
  r.arguments = std::move(arguments);
  r.dataFormat = r.arguments.isNull() ? kFormatNull : format;
  return r;
}

Value loginArguments(const char* user = TestServerDelegate::kUser,
                     const char* password = TestServerDelegate::kPassword) {
  return Value::dictionary({{"uNam", Value(user)}, {"uPwd", Value(password)}});
}

// The connection ends before any further byte arrives.
bool closedWithoutReply(ProtocolClient& client, double seconds = 15) { return client.closedWithoutReply(seconds); }

// Polls every 10 ms and looks once more after the deadline, so a condition that came true during
// the last sleep still counts, and one look happens even with a limit of 0.
bool eventually(const std::function<bool()>& condition, double seconds = 15) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A listening server with a test delegate; login required, a 5-second idle limit, and a
// stop that never ends the test process.
struct Harness {
  // Declared before the server, so it is destroyed after it: the server is given a plain pointer
  // to the delegate and calls into it until its sessions have closed.
  TestServerDelegate delegate;
  std::shared_ptr<VLNCommandServerConnection> server = std::make_shared<VLNCommandServerConnection>();
  // A deque, because connect() hands out references to its elements and emplace_back at the end
  // leaves them valid; a vector could move the clients when it grows.
  std::deque<ProtocolClient> clients;

  // The settings here are defaults for the tests; a test that needs others sets them on the server
  // before start().
  Harness() {
    server->setDelegate(&delegate);
    server->setRequireAuthentication(true);
    server->setClientDeathTimeout(5);
    server->setExitsOnStopServerTimeout(false);
    server->setPendingConnectionLimit(64);
  }
  // Stops the server before a member is destroyed. The pointer is null where a test has released
  // the server itself.
  ~Harness() {
    if (server) server->stopServer();
  }
  // Port 0 lets the kernel choose a free port, which connect() then asks the server for.
  bool start() { return server->startServerOnPort(0).ok(); }
  // The seed goes to the client's cipher. The default is the one the encryption tests also give
  // the server, so both sides can read enciphered payloads.
  ProtocolClient& connect(std::string_view seed = kSeed) {
    ProtocolClient& c = clients.emplace_back(seed);
    EXPECT_TRUE(c.connect("127.0.0.1", server->port()));
    return c;
  }
  // The registered session with this identifier.
  std::shared_ptr<VLNCommandServerConnection> session(const std::string& identifier) {
    // Searches a list of shared pointers taken from the registry, so the session returned stays
    // alive while the caller holds it. Null means it has left the registry, which the reclaim
    // tests use as the sign that it is gone.
    for (auto& c : server->commandThreadConnections()) {
      if (c->identifier() == identifier) return c;
    }
    return nullptr;
  }
};

// Asks the server over the connection itself, so the answer names the session serving this client.
// It returns "" when no reply, no value or no sessID came back.
std::string sessionIdentifier(ProtocolClient& client) {
  auto reply = client.call(request(FourCC("SINQ")));
  if (!reply || !reply->value) return "";
  const Value* id = reply->value->find("sessID");
  return id ? id->stringValue() : "";
}

// A new client logged in as the first user, and its session's identifier ("" on failure).
struct LoggedIn {
  // Refers to an element of the harness's deque, so it is valid as long as that harness.
  ProtocolClient& client;
  std::string identifier;
};
// Callers check the identifier against "" before going on: a refused login and a failed SINQ both
// end up there, while the client reference is valid in either case.
LoggedIn logIn(Harness& h) {
  ProtocolClient& c = h.connect();
  auto reply = c.call(request(FourCC("LOGN"), loginArguments()));
  if (!reply || reply->header.errCode != 0) return {c, ""};
  return {c, sessionIdentifier(c)};
}

// --- The session cycle

struct Step {
  // One exchange: the request, the result code expected in the reply's header and, if set, a
  // further look at the reply. Steps of a case share one connection, so each starts from the state
  // the one before left.
  ProtocolRequest request;
  std::optional<int32_t> errCode;  // nothing: no reply, the session ends
  std::function<void(const ProtocolReply&)> check = nullptr;
};

// One scenario with a server of its own. The configure function runs before the server starts; the
// after function runs while the harness still exists, so it can read what the delegate recorded.
struct SessionCase {
  const char* name;
  std::function<void(Harness&)> configure;
  std::vector<Step> steps;
  // True: the server closes the connection after the last reply. False: a further TIKL must still
  // be answered. It is not consulted when a step without a reply has already ended the session.
  bool endsAfterLastReply;
  std::function<void(Harness&)> after = nullptr;
};

// Fits a server whose encryption, reclaim and datagram size were left as the harness leaves them:
// encReq and supRecon are false and cmdBufSz is the default size. A failed ASSERT leaves this
// function, not the test that called it.
void expectCapabilityRecord(const ProtocolReply& reply) {
  ASSERT_TRUE(reply.value && reply.value->isDictionary());
  const Value& r = *reply.value;
  EXPECT_EQ(r.find("verStr")->stringValue(), "1.0");
  EXPECT_EQ(r.find("cmdInt")->intValue(), 1);
  EXPECT_EQ(r.find("cmdBufSz")->intValue(), int32_t(VLNDatagramConnection::kDefaultMaxDatagramDataSize));
  EXPECT_EQ(*r.find("encReq"), Value::boolean(false));
  EXPECT_EQ(*r.find("supZL"), Value::boolean(true));
  EXPECT_EQ(*r.find("supLZ4"), Value::boolean(true));
  EXPECT_EQ(*r.find("supRecon"), Value::boolean(false));
  EXPECT_TRUE(r.find("macAddr")->isArray());
}

TEST(CommandServerSession, BuiltInCommandsAndTheLoginGate) {
  HA_REQUIRE_PRIVATE_NETWORK();
  const auto noLogin = [](Harness& h) { h.server->setRequireAuthentication(false); };
  const auto reclaim = [](Harness& h) { h.server->setAllowsReclaimedSessions(true); };
  const Value dict = Value::dictionary({{"a", Value(int32_t(1))}});
  // Cases that need a logged-in session begin with this step; without it the login gate would
  // answer ECHO with 80 and end the session.
  const Step login{request(FourCC("LOGN"), loginArguments()), 0};

  const SessionCase cases[] = {
      {"an empty login dictionary asks the delegate with ? and ?",
       nullptr,
       {{request(FourCC("LOGN"), Value::dictionary()), kAccessDeniedErr}},
       true,
       [](Harness& h) { EXPECT_EQ(h.delegate.lastLogin(), std::make_pair(std::string("?"), std::string("?"))); }},
      {"a login answers the capability record; a second login is refused and the session goes on",
       nullptr,
       {{request(FourCC("LOGN"), loginArguments()), 0, expectCapabilityRecord},
        {request(FourCC("LOGN"), loginArguments()), kAccessDeniedErr}},
       false},
      {"a wrong password ends the session: one attempt per connection",
       nullptr,
       {{request(FourCC("LOGN"), loginArguments("alice", "wrong")), kAccessDeniedErr}},
       true},
      {"login arguments that are not a dictionary",
       nullptr,
       {{request(FourCC("LOGN"), Value::array({Value("alice")})), kUnknownRequestErr}},
       true},
      {"a login where none is needed is refused, the session goes on",
       noLogin,
       {{request(FourCC("LOGN"), loginArguments()), kAccessDeniedErr}},
       false},
      {"a delegate that cannot authenticate gives 74 and the session goes on",
       [](Harness& h) { h.delegate.canAuthenticate = false; },
       {{request(FourCC("LOGN"), loginArguments()), kCannotDispatchErr}},
       false},
      {"a logout without login", nullptr, {{request(FourCC("LOGO")), kAccessDeniedErr}}, true},
      {"a logout the delegate refuses keeps the session logged in",
       [](Harness& h) { h.delegate.acceptsLogout = false; },
       {login, {request(FourCC("LOGO")), 0}, {request(FourCC("ECHO"), dict), 0}},
       false},
      {"a logout ends the session", nullptr, {login, {request(FourCC("LOGO")), 0}}, true},
      {"a command before login gets 80 and ends the session", nullptr, {{request(FourCC("ECHO"), dict), 80}}, true},
      {"a command the delegate allows before login",
       [](Harness& h) { h.delegate.allowedBeforeLogin.insert(kCommandStartTLS.value); },
       {{request(kCommandStartTLS, dict), 0,
         [&](const ProtocolReply& r) { EXPECT_TRUE(r.value && r.value->isEqual(dict)); }}},
       false},
      {"commands run without login where none is needed",
       noLogin,
       {{request(FourCC("ECHO"), dict), 0,
         [&](const ProtocolReply& r) { EXPECT_TRUE(r.value && r.value->isEqual(dict)); }}},
       false},
      {"result code 74 from a command keeps the session", nullptr, {login, {request(FourCC("E074")), 74}}, false},
      {"a command without a result answers null with its code",
       nullptr,
       {login,
        {request(FourCC("NORS")), 5,
         [](const ProtocolReply& r) {
           // Without a result the reply carries no payload at all, yet the command's own code, 5,
           // still reaches the client in the header.
           EXPECT_EQ(r.header.dataFormat, kFormatNull);
           EXPECT_TRUE(r.payload.empty());
         }}},
       false},
      {"PING echoes its arguments and ends the session",
       nullptr,
       {{request(FourCC("PING"), Value(int32_t(42))), 0,
         [](const ProtocolReply& r) {
           // PING answers the capability record a login gives, with the arguments added as
           // echo_args, and does so without a login.
           expectCapabilityRecord(r);
           EXPECT_EQ(r.value->find("echo_args")->intValue(), 42);
         }}},
       true},
      {"PING without arguments has no echo",
       nullptr,
       {{request(FourCC("PING")), 0,
         [](const ProtocolReply& r) {
           ASSERT_TRUE(r.value);
           EXPECT_EQ(r.value->find("echo_args"), nullptr);
         }}},
       true},
      {"the delegate's capability entries win; the buffer size is the smaller limit",
       [](Harness& h) {
         // verStr collides with an entry the server makes itself ("1.0" elsewhere in this table)
         // and must come out as 9.9; agent is a new key and must simply be added.
         h.delegate.extraIntrospection = Value::dictionary({{"verStr", Value("9.9")}, {"agent", Value("x")}});
         h.server->setMaxDatagramReadDataSize(1000);
       },
       {{request(FourCC("PING")), 0,
         [](const ProtocolReply& r) {
           ASSERT_TRUE(r.value);
           EXPECT_EQ(r.value->find("verStr")->stringValue(), "9.9");
           EXPECT_EQ(r.value->find("agent")->stringValue(), "x");
           EXPECT_EQ(r.value->find("cmdBufSz")->intValue(), 1000);
         }}},
       true},
      {"SINQ names the session and its idle limit",
       nullptr,
       {{request(FourCC("SINQ")), 0,
         [](const ProtocolReply& r) {
           ASSERT_TRUE(r.value);
           EXPECT_FALSE(r.value->find("sessID")->stringValue().empty());
           // The 5 seconds the harness set as the idle limit, sent as a floating-point number.
           EXPECT_EQ(*r.value->find("death"), Value(5.0));
         }}},
       false},
      {"TIKL answers the current date",
       nullptr,
       {{request(FourCC("TIKL")), 0,
         [](const ProtocolReply& r) {
           ASSERT_TRUE(r.value && r.value->isDate());
           // Protocol dates count seconds from 2001 and the system clock from 1970, so the
           // difference is taken off before comparing. The tolerance of an hour checks the epoch
           // and the unit, not the clock's precision.
           const double now =
               std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
               kSecondsFrom1970To2001;
           EXPECT_NEAR(r.value->dateValue(), now, 3600);
         }}},
       false},
      {"the request flags choose the reply's serialization",
       nullptr,
       {{[] {
           auto r = request(FourCC("SINQ"));
           // Both flags together ask for a property list in XML, recognised below by the first
           // five payload bytes; the next step clears the flags and gets the archive format.
           r.flags = kDatagramFlagPropertyList | kDatagramFlagXML;
           return r;
         }(),
         0,
         [](const ProtocolReply& r) {
           EXPECT_EQ(r.header.dataFormat, kFormatPropertyList);
           EXPECT_EQ(std::string(r.payload.begin(), r.payload.begin() + 5), "<?xml");
         }},
        {[] {
           auto r = request(FourCC("SINQ"));
           r.flags = 0;
           return r;
         }(),
         0, [](const ProtocolReply& r) { EXPECT_EQ(r.header.dataFormat, kFormatArchive); }}},
       false},
      {"a header the delegate refuses gets no reply",
       [](Harness& h) { h.delegate.headersValid = false; },
       {{request(FourCC("TIKL")), std::nullopt}},
       true},
      {"SREQ without reclaim",
       nullptr,
       {{request(FourCC("SREQ"), Value::dictionary({{"sessID", Value("x")}})), kReclaimRefusedErr}},
       false},
      {"SREQ for an unknown session",
       reclaim,
       {login, {request(FourCC("SREQ"), Value::dictionary({{"sessID", Value("x")}})), kReclaimRefusedErr}},
       false},
      {"SREQ without arguments", reclaim, {{request(FourCC("SREQ")), kReclaimRefusedErr}}, false},
      {"SREQ with arguments that are not a dictionary gets no reply",
       reclaim,
       {{request(FourCC("SREQ"), Value::array({Value("x")})), std::nullopt}},
       true},
      {"the pre-login limit: 1000 payload bytes pass, 1001 end the session without a reply",
       [](Harness& h) {
         // Tests both sides of the limit: 1000 bytes are echoed whole, one more ends the session.
         // Raw format is used so that the payload is the data itself, without the extra bytes a
         // serialization would add.
         h.server->setMaxDatagramReadDataSize(1000);
         h.server->setRequireAuthentication(false);
       },
       {{request(FourCC("ECHO"), Value::data(Bytes(1000, 7)), kFormatRaw), 0,
         [](const ProtocolReply& r) { EXPECT_EQ(r.payload, Bytes(1000, 7)); }},
        {request(FourCC("ECHO"), Value::data(Bytes(1001, 7)), kFormatRaw), std::nullopt}},
       true},
  };

  // Each case gets a fresh server, delegate and client, so a session that ended or a changed
  // setting cannot influence the next case.
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.configure) c.configure(h);
    ASSERT_TRUE(h.start());
    ProtocolClient& client = h.connect();
    bool ended = false;
    for (const Step& step : c.steps) {
      ASSERT_TRUE(client.send(step.request));
      // No expected code means silence: the connection must close without a further byte. Later
      // steps could not be sent on it, so the loop ends here.
      if (!step.errCode) {
        EXPECT_TRUE(closedWithoutReply(client));
        ended = true;
        break;
      }
      auto reply = client.readReply();
      ASSERT_TRUE(reply);
      // Checks the header's general form for each reply, before the code that belongs to this
      // step; an empty text means nothing was wrong.
      EXPECT_EQ(ProtocolClient::checkReplyHeader(*reply), "");
      EXPECT_EQ(reply->header.errCode, *step.errCode);
      if (step.check) step.check(*reply);
    }
    if (!ended) {
      if (c.endsAfterLastReply) {
        EXPECT_TRUE(closedWithoutReply(client));
      } else {
        // Shows that the session survived by using it: TIKL is answered both before and after a
        // login, so it suits the cases in either state.
        auto reply = client.call(request(FourCC("TIKL")));
        ASSERT_TRUE(reply) << "the session should go on";
        EXPECT_EQ(reply->header.errCode, 0);
      }
    }
    if (c.after) c.after(h);
  }
}

// --- Encryption gate

// A stand-in for TLS: plain bytes through the layer, which hands them out a few at a time
// and keeps the rest, as a TLS layer keeps decrypted records.
class TrickleLayer : public VLNSocketConnectionSecurityDelegateProtocol {
 public:
  explicit TrickleLayer(bool valid) : valid_(valid) {}
  // Copies the validity and not the held bytes, which belong to the connection they were read
  // from; a copy starts with an empty store.
  std::shared_ptr<VLNSocketConnectionSecurityDelegateProtocol> copy() const override {
    return std::make_shared<TrickleLayer>(valid_);
  }
  bool secureSessionIsValid() const override { return valid_; }
  SocketStatus startSecureSessionOnConnection(VLNSocketConnection*) override { return {}; }
  void endSecureSessionOnConnection(VLNSocketConnection*) override {}
  void setSessionConnection(VLNSocketConnection*) override {}
  // Returns the number of bytes handed out, 0 when the socket has nothing at the moment, and -1 on
  // an error or when the peer has closed. The socket is read again once the store is empty: 20
  // bytes received at once leave in calls of 7, 7 and 6 if the caller asks for at least 7 each
  // time.
  ssize_t readBytes(size_t count, void* buffer, VLNSocketConnection* connection) override {
    if (held_.empty()) {
      uint8_t chunk[4096];
      const ssize_t k = ::recv(connection->socket(), chunk, sizeof chunk, 0);
      // recv does not set errno when the peer has closed, so an older value is cleared; otherwise
      // a caller could take it for the reason of the -1.
      if (k == 0) errno = 0;
      if (k <= 0) return (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 0 : -1;
      held_.insert(held_.end(), chunk, chunk + k);
    }
    // Seven bytes at most, so even a datagram header can need several calls and the rest stays in
    // the store between them.
    const size_t n = std::min({count, held_.size(), size_t(7)});
    std::copy_n(held_.begin(), n, static_cast<uint8_t*>(buffer));
    held_.erase(held_.begin(), held_.begin() + long(n));
    return ssize_t(n);
  }
  // Held bytes have already left the socket, so polling the descriptor would not show them; this
  // is how the server learns that there is more to read.
  bool dataAvailableOnConnection(VLNSocketConnection*) override { return !held_.empty(); }
  ssize_t writeBytes(size_t count, const void* buffer, VLNSocketConnection* connection) override {
    // With MSG_NOSIGNAL a peer that has gone gives an error from send instead of a SIGPIPE, which
    // would end the test process.
    return ::send(connection->socket(), buffer, count, MSG_NOSIGNAL);
  }

 private:
  bool valid_;
  std::deque<uint8_t> held_;
};

// Puts one request per case to a server that requires encryption. The gate looks at whether the
// arguments travel in plain, whether the command is exempt, and whether a valid secure session
// covers the connection. A refusal is silent for the client, so the error code comes from the
// delegate's record of the ending.
TEST(CommandServerEncryptionGate, PlainRequestsWithArgumentsNeedEncryptionUnlessExempt) {
  HA_REQUIRE_PRIVATE_NETWORK();
  const Value dict = Value::dictionary({{"a", Value("b")}});
  struct Case {
    const char* name;
    std::function<void(Harness&)> configure;
    ProtocolRequest request;
    // False means that the connection closes without a reply and ends with kDarwinEPROTOTYPE. True
    // asks for a reply of whatever code, since an exempt command may still be refused later for
    // another reason.
    bool passes;
  } cases[] = {
      {"plain arguments", nullptr, request(FourCC("ECHO"), dict), false},
      {"plain without arguments", nullptr, request(FourCC("ECHO")), true},
      {"enciphered arguments", nullptr, request(FourCC("ECHO"), dict, kFormatPropertyListEnciphered), true},
      {"PING in plain", nullptr, request(FourCC("PING"), dict), true},
      {"TIKL in plain", nullptr, request(FourCC("TIKL"), dict), true},
      {"sSSL in plain", nullptr, request(kCommandStartTLS, dict), true},
      {"LOGN in plain", nullptr, request(FourCC("LOGN"), loginArguments()), false},
      {"LOGN in plain where unencrypted login is allowed",
       [](Harness& h) {
         h.server->setAllowsUnencryptedLogin(true);
         h.server->setRequireAuthentication(true);
       },
       request(FourCC("LOGN"), loginArguments()), true},
      {"plain arguments over a valid secure session",
       [](Harness& h) { h.server->setSecurityDelegate(std::make_shared<TrickleLayer>(true)); },
       request(FourCC("ECHO"), dict), true},
      {"plain arguments over a layer without a valid session",
       [](Harness& h) { h.server->setSecurityDelegate(std::make_shared<TrickleLayer>(false)); },
       request(FourCC("ECHO"), dict), false},
      {"plain arguments where encryption is not required", [](Harness& h) { h.server->setRequireEncryption(false); },
       request(FourCC("ECHO"), dict), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Login is switched off so that ECHO meets the encryption gate and not the login gate. The
    // case's own configuration runs after these lines and can therefore override them, as the
    // unencrypted login case does.
    h.server->setRequireAuthentication(false);
    h.server->setRequireEncryption(true);
    // The clients' default seed; with another one the enciphered request could not be read.
    h.server->seedCipherWithString(kSeed);
    if (c.configure) c.configure(h);
    ASSERT_TRUE(h.start());
    ProtocolClient& client = h.connect();
    ASSERT_TRUE(client.send(c.request));
    if (!c.passes) {
      EXPECT_TRUE(closedWithoutReply(client));
      ASSERT_TRUE(h.delegate.waitForEndings(1));
      EXPECT_EQ(h.delegate.endings()[0].errorCode, kDarwinEPROTOTYPE);
      continue;
    }
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    // A request that came enciphered must be answered enciphered too, and the value decoded by the
    // client must equal what was sent.
    if (c.request.dataFormat == kFormatPropertyListEnciphered) {
      EXPECT_EQ(reply->header.dataFormat, kFormatPropertyListEnciphered);
      EXPECT_EQ(reply->value, dict);
    }
  }
}

TEST(CommandServerReadiness, BytesHeldByTheSecurityLayerOrKeptFromAnEarlierReadAreServed) {
  HA_REQUIRE_PRIVATE_NETWORK();
  for (bool layer : {false, true}) {
    SCOPED_TRACE(layer ? "held by the layer" : "kept by the datagram reader");
    Harness h;
    h.server->setRequireAuthentication(false);
    // With the layer the waiting bytes sit in its store, since one recv can take both requests
    // while seven bytes at a time are handed out. Without it they wait in the datagram reader's
    // own buffer.
    if (layer) h.server->setSecurityDelegate(std::make_shared<TrickleLayer>(true));
    ASSERT_TRUE(h.start());
    ProtocolClient& client = h.connect();
    // Two requests in one write: the second is already read from the socket when the first
    // is answered, so only the readiness rule lets it be served.
    auto first = client.encodeRequest(request(FourCC("TIKL")));
    auto second = client.encodeRequest(request(FourCC("SINQ")));
    ASSERT_TRUE(first && second);
    // Joined into one buffer, so that a single write can bring both requests to the server
    // together.
    first->insert(first->end(), second->begin(), second->end());
    ASSERT_TRUE(client.sendRaw(*first));
    auto a = client.readReply();
    auto b = client.readReply();
    ASSERT_TRUE(a && b);
    // The replies differ in kind, a date for TIKL and a dictionary for SINQ, so this also checks
    // that they arrive in the order of the requests.
    EXPECT_TRUE(a->value && a->value->isDate());
    EXPECT_TRUE(b->value && b->value->find("sessID"));
  }
}

// --- Idle limit and exceptions

TEST(CommandServerIdle, ASilentSessionEndsWithoutReplyAndDoesNotLinger) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  // Shorter than the harness's 5 seconds, so the silence needed to end the session stays brief.
  // Reclaim is allowed as well, to show that even then this session does not stay behind.
  h.server->setClientDeathTimeout(1);
  h.server->setAllowsReclaimedSessions(true);
  ASSERT_TRUE(h.start());
  ProtocolClient& client = h.connect();
  EXPECT_TRUE(closedWithoutReply(client));
  ASSERT_TRUE(h.delegate.waitForEndings(1));
  EXPECT_EQ(h.delegate.endings()[0].errorCode, kDarwinETIMEDOUT);
  // Polled, because waiting for the ending does not also wait for the session to leave the
  // registry.
  EXPECT_TRUE(eventually([&] { return h.server->commandThreadCount() == 0; }));
}

TEST(CommandServerIdle, ALingeringSessionEndsOnceTheIdleLimitHasPassed) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  h.server->setClientDeathTimeout(1);
  h.server->setAllowsReclaimedSessions(true);
  ASSERT_TRUE(h.start());
  ProtocolClient& client = h.connect();
  ASSERT_EQ(client.call(request(FourCC("TIKL")))->header.errCode, 0);
  client.close();
  ASSERT_TRUE(h.delegate.waitForEndings(1));
  // A client that closes its socket is recorded as a reset connection, whereas one that stays
  // silent is recorded as timed out.
  EXPECT_EQ(h.delegate.endings()[0].errorCode, kDarwinECONNRESET);
  EXPECT_TRUE(eventually([&] { return h.server->commandThreadCount() == 0; }));
}

// The kernel's numbers of the threads that served the login and each "GTID" request.
struct ThreadRecordingDelegate : TestServerDelegate {
  // Atomic, because a server thread writes it and the test's thread reads it.
  std::atomic<pid_t> loginThread{0};
  CommandReply executeCommand(uint32_t code, const Value& arguments, VLNCommandServerConnection& connection) override {
    // The thread number travels back as the command's result, so the client learns which thread
    // served that very request.
    if (FourCC(code) == FourCC("GTID")) return Value(int32_t(::gettid()));
    return TestServerDelegate::executeCommand(code, arguments, connection);
  }
  std::optional<bool> authenticateUser(const std::string& user, const std::string& password,
                                       VLNCommandServerConnection* connection) override {
    // Noted before the password is checked, so a refused login would leave its thread here as
    // well.
    loginThread = ::gettid();
    return TestServerDelegate::authenticateUser(user, password, connection);
  }
};

// Reads the name the kernel holds, which Linux cuts to 15 characters. A thread that has ended
// gives "", because the file cannot be opened.
std::string kernelThreadName(pid_t thread) {
  std::string comm;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(thread) + "/comm"), comm);
  return comm;
}

// What the login freed stays in its thread's cache of the allocator: a logged-in session
// waits on a new thread of its own, and the login's thread ends.
TEST(CommandServerIdle, ALoggedInSessionIsServedByANewThreadAndTheLoginsThreadEnds) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ThreadRecordingDelegate delegate;  // outlives the server
  Harness h;
  // Takes the place of the harness's own delegate, and must do so before the start, when no
  // session can yet be calling the old one.
  h.server->setDelegate(&delegate);
  ASSERT_TRUE(h.start());
  auto [client, identifier] = logIn(h);
  ASSERT_NE(identifier, "");
  const pid_t login = delegate.loginThread;
  ASSERT_NE(login, 0);
  // Two requests, because one cannot tell a single change of thread after the login from a new
  // thread for each request: the first must differ from the login's thread, the second must match
  // the first.
  auto first = client.call(request(FourCC("GTID")));
  auto second = client.call(request(FourCC("GTID")));
  ASSERT_TRUE(first && first->value && second && second->value);
  const pid_t served = first->value->intValue();
  EXPECT_NE(served, login) << "the logged-in session is still on its login's thread";
  EXPECT_EQ(second->value->intValue(), served) << "each request after the login has a thread of its own";
  // "session " takes 8 of the 15 characters the kernel keeps, so the first 7 of the identifier are
  // compared.
  EXPECT_EQ(kernelThreadName(served), ("session " + identifier).substr(0, 15));
  // The directory of a thread disappears when it ends. That may happen a little after the login
  // was answered, hence the polling.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(login)); }))
      << "the login's thread is still there";
  auto reply = client.call(request(FourCC("TIKL")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.errCode, 0);
}

// --- Reclaim

// A logged-in session whose client vanished after its last command: the session lingers.
struct LingeringSession {
  std::string identifier;
  // The number given to the last command; a reclaim must report it as lXID, which tells the client
  // how far the old session got.
  uint32_t lastTransactionID = 0;
};

// Logs in, runs the given command as the session's last one, closes the socket and returns once
// the server has noticed. The harness must be started and allow reclaimed sessions; otherwise the
// session would leave the registry instead of waiting there.
LingeringSession lingerAfter(Harness& h, const ProtocolRequest& last, int32_t expectedCode) {
  auto [a, identifier] = logIn(h);
  LingeringSession s;
  s.identifier = identifier;
  EXPECT_NE(identifier, "");
  ProtocolRequest r = last;
  // A recognisable number set by hand, so that the test can look for exactly 77 in the reclaim's
  // answer.
  r.transactionID = s.lastTransactionID = 77;
  auto reply = a.call(r);
  EXPECT_TRUE(reply && reply->header.errCode == expectedCode);
  a.close();
  EXPECT_TRUE(eventually([&] {
    // Both parts are needed: the session must still be registered and must have recorded its
    // ending error. Before the error is there, it is still being served, and a reclaim would meet
    // a different state.
    auto old = h.session(s.identifier);
    return old && old->endingError();
  })) << "the session should fail on the closed socket and linger";
  return s;
}

// Checks that SREQ hands the new connection what it needs to resume: the number, code and result
// of the old session's last command. That the command itself failed is no obstacle to the
// takeover.
TEST(CommandServerReclaim, ANewConnectionTakesOverALingeringSessionWithItsLastCommand) {
  HA_REQUIRE_PRIVATE_NETWORK();
  const Value dict = Value::dictionary({{"k", Value("v")}});
  // A result made as it was sent is made again, the same, for the new connection.
  constexpr size_t kMadeSize = (size_t(1) << 20) + 3;
  // The expected content, 1,048,579 bytes, is computed with the delegate's own byte function, so
  // both sides agree on each position.
  Bytes made(kMadeSize);
  for (size_t i = 0; i < kMadeSize; ++i) made[i] = TestServerDelegate::madeByte(i);
  struct Case {
    const char* name;
    ProtocolRequest last;
    int32_t lastCode;
    std::optional<Value> result;
  } cases[] = {
      {"last command with a result", request(FourCC("ECHO"), dict), 0, dict},
      {"last command without a result", request(FourCC("NORS")), 5, std::nullopt},
      {"last command with a result made as it was sent", request(FourCC("MADE"), Value(int32_t(kMadeSize))), 0,
       Value::data(made)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server->setAllowsReclaimedSessions(true);
    ASSERT_TRUE(h.start());
    const LingeringSession old = lingerAfter(h, c.last, c.lastCode);

    // The same user as the old session's, which a takeover requires; the refusal test below covers
    // another user and no login.
    auto [b, newIdentifier] = logIn(h);
    ASSERT_NE(newIdentifier, "");
    auto reply = b.call(request(FourCC("SREQ"), Value::dictionary({{"sessID", Value(old.identifier)}})));
    ASSERT_TRUE(reply && reply->value);
    EXPECT_EQ(reply->header.errCode, 0);
    const Value& r = *reply->value;
    // The answer carries the new connection's identifier, not the one asked for: the client goes
    // on under its own session and the old identifier disappears.
    EXPECT_EQ(r.find("sessID")->stringValue(), newIdentifier);
    EXPECT_EQ(*r.find("death"), Value(5.0));
    EXPECT_EQ(r.find("lXID")->unsignedIntValue(), old.lastTransactionID);
    EXPECT_EQ(FourCC(r.find("lCMD")->unsignedIntValue()), FourCC(c.last.command));
    // The last command's code is an entry of the result, apart from the header's code for SREQ
    // itself: for NORS the header says 0 and lERR says 5.
    EXPECT_EQ(r.find("lERR")->intValue(), c.lastCode);
    if (c.result) {
      ASSERT_TRUE(r.find("lRES"));
      EXPECT_EQ(*r.find("lRES"), *c.result);
    } else {
      // A command that gave no result must leave the key out, so a client can tell "no result"
      // from an empty one.
      EXPECT_EQ(r.find("lRES"), nullptr);
    }
    // Exactly one move, from old to new, was put to the delegate; comparing the whole list also
    // catches a second call.
    EXPECT_EQ(h.delegate.reclaims(),
              (std::vector<std::pair<std::string, std::string>>{{old.identifier, newIdentifier}}));
    // The old session ends; the new one goes on.
    EXPECT_TRUE(eventually([&] { return !h.session(old.identifier); }));
    EXPECT_EQ(b.call(request(FourCC("TIKL")))->header.errCode, 0);
  }
}

// The context switches so far of this process's thread of that kernel name; -1 without one.
long switchesOfThread(const std::string& name) {
  // Looks through the names of all live threads and takes the first match. The kernel's names end
  // at 15 characters, so callers must pass a name already cut to that length.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    // Adds both counters, since waking from a sleep and being displaced by the scheduler are
    // counted apart: 12 voluntary and 3 nonvoluntary switches give 15.
    long total = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
    return total;
  }
  // Distinct from 0, so that a missing thread is not taken for one that has not switched yet.
  return -1;
}

// A session that waits to be taken over holds no thread of its own, and the one thread that
// keeps such sessions sleeps while nothing happens.
TEST(CommandServerReclaim, ALingeringSessionHoldsNoThreadAndSleepsUntilItIsTakenOver) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  h.server->setAllowsReclaimedSessions(true);
  ASSERT_TRUE(h.start());
  const LingeringSession old = lingerAfter(h, request(FourCC("TIKL")), 0);
  // Cut as the kernel cuts it, or the search would not find the thread and would report it gone
  // too early.
  const std::string thread = ("session " + old.identifier).substr(0, 15);
  EXPECT_TRUE(eventually([&] { return switchesOfThread(thread) < 0; })) << "the session's thread is still there";
  // The thread is gone but the registry entry must remain; together the two checks show that the
  // session waits without a thread.
  ASSERT_TRUE(h.session(old.identifier)) << "the session still waits to be taken over";
  // The keeper may get its name shortly after the session's thread ends, so its appearance is
  // polled before its switches are counted.
  ASSERT_TRUE(eventually([&] { return switchesOfThread("lingering") >= 0; })) << "no thread keeps the session";
  const long before = switchesOfThread("lingering");
  // The wait is the point: nothing happens in it, and a keeper that looked at the clock
  // every few milliseconds would switch dozens of times.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Two switches are tolerated for chance events, such as the keeper just settling into its wait
  // when the first count was taken.
  EXPECT_LE(switchesOfThread("lingering") - before, 2) << "the keeper woke while nothing happened";
  // The sleeping keeper must still react: the takeover has to succeed and the old session has to
  // leave the registry without waiting for a poll.
  auto [b, newIdentifier] = logIn(h);
  ASSERT_NE(newIdentifier, "");
  auto reply = b.call(request(FourCC("SREQ"), Value::dictionary({{"sessID", Value(old.identifier)}})));
  ASSERT_TRUE(reply && reply->value);
  EXPECT_EQ(reply->header.errCode, 0);
  EXPECT_TRUE(eventually([&] { return !h.session(old.identifier); }));
}

// In the first two cases the delegate would agree (1), so the refusal must come from the server's
// own checks of login and user. In the last two those checks pass and the delegate's 0 or -1
// decides. The client sees the same code either way.
TEST(CommandServerReclaim, RefusalsLeaveTheOldSessionLingering) {
  HA_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    // Without a value, SREQ is sent on a connection that has not logged in.
    std::optional<Value> login;  // of the new connection
    int delegateAnswer;
  } cases[] = {
      {"the new connection is not logged in", std::nullopt, 1},
      {"another user", loginArguments(TestServerDelegate::kOtherUser, TestServerDelegate::kOtherPassword), 1},
      {"the delegate refuses", loginArguments(), 0},
      {"the delegate cannot reclaim", loginArguments(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server->setAllowsReclaimedSessions(true);
    h.delegate.reclaimAnswer = c.delegateAnswer;
    ASSERT_TRUE(h.start());
    const LingeringSession old = lingerAfter(h, request(FourCC("SINQ")), 0);
    ProtocolClient& b = h.connect();
    if (c.login) {
      ASSERT_EQ(b.call(request(FourCC("LOGN"), *c.login))->header.errCode, 0);
    }
    auto reply = b.call(request(FourCC("SREQ"), Value::dictionary({{"sessID", Value(old.identifier)}})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errCode, kReclaimRefusedErr);
    // A refusal carries no payload, so nothing about the old session reaches the connection that
    // asked.
    EXPECT_EQ(reply->header.dataFormat, kFormatNull);
    // A refused attempt must not use the session up: its rightful client may still come for it.
    EXPECT_TRUE(h.session(old.identifier)) << "the old session should still linger";
    EXPECT_EQ(b.call(request(FourCC("TIKL")))->header.errCode, 0);
  }
}

TEST(CommandServerReclaim, ASessionInTheMiddleOfACommandIsNotTaken) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  h.server->setAllowsReclaimedSessions(true);
  ASSERT_TRUE(h.start());
  auto [a, id] = logIn(h);
  ASSERT_NE(id, "");
  // Sent without waiting for a reply, since HANG stays in the delegate until release(); a full
  // call would block the test here.
  ASSERT_TRUE(a.send(request(FourCC("HANG"))));
  // Ensures that the command is running before the second client asks; otherwise SREQ could find
  // the session idle and take it.
  ASSERT_TRUE(h.delegate.waitUntilEntered());
  EXPECT_TRUE(h.session(id)->executingCommand());

  auto [b, newIdentifier] = logIn(h);
  ASSERT_NE(newIdentifier, "");
  auto refused = b.call(request(FourCC("SREQ"), Value::dictionary({{"sessID", Value(id)}})));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header.errCode, kReclaimRefusedErr);
  // Released after the refusal has been read, so the decision was made while the command was still
  // running.
  h.delegate.release();
  auto released = a.readReply();
  ASSERT_TRUE(released && released->value);
  EXPECT_EQ(released->value->stringValue(), "released");
  // Read once, without polling: the flag must already be down when the reply has reached the
  // client, or a reclaim sent right after a reply could be refused.
  EXPECT_FALSE(h.session(id)->executingCommand());
}

// The old session's thread checks, before each request, whether its session was taken:
// a request that arrives while the delegate moves the session waits for the decision and
// is served only when the session stayed.
TEST(CommandServerReclaim, ARequestOnTheOldConnectionWaitsForTheReclaimDecision) {
  HA_REQUIRE_PRIVATE_NETWORK();
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "refused");
    Harness h;
    h.server->setAllowsReclaimedSessions(true);
    // Makes the delegate stop inside the reclaim call until release(), which opens the gap between
    // the request for a takeover and its decision.
    h.delegate.holdReclaim = true;
    h.delegate.reclaimAnswer = taken ? 1 : 0;
    ASSERT_TRUE(h.start());
    auto [a, id] = logIn(h);
    ASSERT_NE(id, "");

    auto [b, newIdentifier] = logIn(h);
    ASSERT_NE(newIdentifier, "");
    ASSERT_TRUE(b.send(request(FourCC("SREQ"), Value::dictionary({{"sessID", Value(id)}}))));
    ASSERT_TRUE(h.delegate.waitUntilEntered());
    // Sent while the delegate is held, so it reaches the old connection with the decision still
    // open. Answering it at once would be wrong if the session then moved.
    ASSERT_TRUE(a.send(request(FourCC("TIKL"))));
    h.delegate.release();

    auto decision = b.readReply();
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->header.errCode, taken ? 0 : kReclaimRefusedErr);
    // After a takeover the waiting request is dropped and its connection closed; after a refusal
    // the same request gets its normal answer, without being sent again.
    if (taken) {
      EXPECT_TRUE(closedWithoutReply(a));
    } else {
      auto reply = a.readReply();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->value && reply->value->isDate());
    }
  }
}

TEST(CommandServerReclaim, ACommandThatThrowsIsAnsweredAndTheSessionGoesOn) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  h.server->setAllowsReclaimedSessions(true);
  ASSERT_TRUE(h.start());
  auto [a, id] = logIn(h);
  ASSERT_NE(id, "");
  // Two throwing commands with different result codes: the kind of failure must reach the client
  // as a code instead of ending the session.
  const struct {
    FourCC command;
    int32_t code;
  } cases[] = {{FourCC("THRM"), kMemFullErr}, {FourCC("THRO"), kUnknownRequestErr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.str());
    auto reply = a.call(request(c.command));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.errCode, c.code);
    // The same session answers the next command.
    auto echo = a.call(request(FourCC("ECHO"), Value("still here")));
    ASSERT_TRUE(echo && echo->value);
    EXPECT_EQ(echo->value->stringValue(), "still here");
  }
  // The session is still registered and has recorded no ending, so the exceptions were handled
  // within the request.
  EXPECT_FALSE(h.session(id)->endingError());
}

// --- Stop

TEST(CommandServerStop, StoppingOrReleasingTheServerEndsEverySessionAndTheListener) {
  HA_REQUIRE_PRIVATE_NETWORK();
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "last owner released" : "stopServer");
    Harness h;
    ASSERT_TRUE(h.start());
    // Kept now, since the server object may no longer exist when the late connection is tried.
    const uint16_t port = h.server->port();
    for (int i = 0; i < 3; ++i) {
      ProtocolClient& c = h.connect();
      // A reply shows that the session is up. Connecting alone is not enough, because the kernel
      // completes a connection before the server has accepted it, and the count below could come
      // out short.
      ASSERT_EQ(c.call(request(FourCC("TIKL")))->header.errCode, 0);
    }
    EXPECT_EQ(h.server->commandThreadCount(), 3);
    const std::string listener = h.server->identifier();
    std::vector<std::string> sessions;
    // Keeps just the identifiers. Holding the shared pointers would keep the sessions alive and
    // disturb the release this test looks at.
    for (const auto& c : h.server->commandThreadConnections()) sessions.push_back(c->identifier());
    if (release) {
      // The listener thread or a leaving command thread may hold the server at this moment;
      // then the last of them stops and destroys it, on its own thread.
      h.server.reset();
    } else {
      // stopServer does not return before the sessions and the listener are gone, so the two
      // checks below need no polling.
      h.server->stopServer();
      EXPECT_EQ(h.server->commandThreadCount(), 0);
      EXPECT_FALSE(h.server->isListenerThreadRunning());
    }
    // The delegate must outlive every call into it: the last ones are the closes of the
    // sessions and of the listener.
    EXPECT_TRUE(h.delegate.waitForClose(listener));
    // The three sessions are waited for by name, because in the release case they may still be
    // closing on their own threads.
    for (const auto& id : sessions) EXPECT_TRUE(h.delegate.waitForClose(id)) << id;
    for (auto& c : h.clients) EXPECT_TRUE(closedWithoutReply(c));
    // The closing of the listener is not counted as an ending: three clients give exactly three.
    EXPECT_EQ(h.delegate.endings().size(), 3u);
    ProtocolClient late;
    EXPECT_FALSE(late.connect("127.0.0.1", port, 1));
  }
}

TEST(CommandServerStop, AHungCommandIsAbandonedAtTheDeadlineAndOutlivesItsListener) {
  HA_REQUIRE_PRIVATE_NETWORK();
  Harness h;
  h.server->setRequireAuthentication(false);
  // This limit also sets how long stopServer waits for its sessions, hence the lower bound of 2
  // seconds below.
  h.server->setClientDeathTimeout(2);
  ASSERT_TRUE(h.start());
  ProtocolClient& client = h.connect();
  ASSERT_TRUE(client.send(request(FourCC("HANG"))));
  // The stop must find the command already inside the delegate; before that the session would
  // simply end in time.
  ASSERT_TRUE(h.delegate.waitUntilEntered());
  // Noted before the stop, which takes the session out of the registry while its thread still
  // runs.
  const std::string session = h.server->commandThreadConnections().at(0)->identifier();

  const auto start = std::chrono::steady_clock::now();
  h.server->stopServer();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 2.0);
  // It checks the time every 0.35 s and then lets the registry go; the hung command itself
  // never ends, so any return shows it was abandoned. The limit leaves room for a loaded machine.
  EXPECT_LT(elapsed, 12.0) << "stopServer returns at its deadline, not when the hung command ends";
  EXPECT_EQ(h.server->commandThreadCount(), 0) << "the hung session is dropped from the registry";

  // The listener goes while the abandoned thread still runs; the thread then finishes its
  // request without touching it.
  // The delegate must outlive it: the test waits for the connection's last call into it.
  h.server.reset();
  h.delegate.release();
  EXPECT_TRUE(h.delegate.waitForEndings(1));
  // The connection's close follows its ending. Returning before it would destroy the delegate
  // under the abandoned thread.
  EXPECT_TRUE(h.delegate.waitForClose(session));
}

TEST(CommandServerStopDeathTest, AHungServerEndsTheProcessWithStatus60) {
  HA_REQUIRE_PRIVATE_NETWORK();
  // In this style the child process runs the test binary anew instead of going on from a fork of a
  // process that may have threads. It therefore enters a private network of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The other exit codes tell what failed in the child: 3 for the network, 1 for the start, 2 for
  // the hanging request and 0 for a stop that returned. The status and the message on standard
  // error must both match.
  EXPECT_EXIT(
      {
        if (!test::enterPrivateNetworkNamespace()) ::_exit(3);
        Harness h;
        h.server->setRequireAuthentication(false);
        h.server->setClientDeathTimeout(2);
        h.server->setExitsOnStopServerTimeout(true);
        if (!h.start()) ::_exit(1);
        ProtocolClient& client = h.connect();
        if (!client.send(request(FourCC("HANG"))) || !h.delegate.waitUntilEntered()) ::_exit(2);
        h.server->stopServer();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(kStopServerTimeoutExitStatus), "hung while waiting for all command threads");
}

TEST(CommandServerDomainSocket, ReclaimStaysOffOnALocalSocket) {
  // Declared before the harness, so the directory with the socket is removed after the server has
  // stopped.
  test::TempDir dir;
  Harness h;
  h.server->setAllowsReclaimedSessions(true);
  ASSERT_TRUE(h.server->startServerOnDomainSocketAtPath((dir / "agent.sock").string()));
  // The setting was made before the start, so starting on a local socket has to switch it off;
  // setting it again afterwards must have no effect either.
  EXPECT_FALSE(h.server->allowsReclaimedSessions());
  h.server->setAllowsReclaimedSessions(true);
  EXPECT_FALSE(h.server->allowsReclaimedSessions());
}

TEST(CommandServerOwnership, AServerNotOwnedByASharedPointerDoesNotStart) {
  // Lives on the stack, without the shared owner that the other tests give it. The start must
  // report this as an error value and leave nothing listening.
  VLNCommandServerConnection server;
  const auto started = server.startServerOnPort(0);
  EXPECT_FALSE(started);
  EXPECT_EQ(started.code(), kDarwinEINVAL);
  EXPECT_FALSE(server.listening());
}

}  // namespace
}  // namespace ha
