// labels: integration parser
#include "agent/ddns/ddns_updater.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/ddns/ddns_dyndns_updater.h"
#include "agent/ddns/ddns_freedns_updater.h"
#include "agent/ddns/ddns_noip_updater.h"
#include "agent/ddns/local_https_server.h"
#include "base/console_log.h"

namespace ha {
namespace {

using test::LocalHTTPSServer;

// The address check reports this one, while the host lookup by default gives the one below. They
// differ so that an unforced update has a reason to be sent.
constexpr const char* kWAN = "203.0.113.7";
constexpr const char* kOldAddress = "198.51.100.1";
constexpr const char* kUser = "alice";
// The space and the colon are deliberate test material: the colon must survive inside the password
// although Basic credentials also use one as separator.
constexpr const char* kPassword = "pa55 w:rd";
// Oracles from Python: base64 of "alice:pa55 w:rd", upper-case SHA-1 hex of "alice|pa55 w:rd".
constexpr const char* kBasic = "Basic YWxpY2U6cGE1NSB3OnJk";
constexpr const char* kAccountHash = "447D201CA034ABFBCD94652E799BA0191D75F0EA";
constexpr const char* kUpdateToken = "U2VjcmV0VXBkYXRlVG9rZW4";

// Indexes into the list of listeners given to the server in SetUpTestSuite; the order there and
// here must stay the same.
enum Listener : size_t { kTrusted, kPlain };

// The form in which the server is told what to answer. A test that needs response headers adds a
// "headers" entry to the result.
Value reply(int status, const std::string& body) {
  Value r = Value::dictionary();
  r.set("status", status);
  r.set("body", body);
  return r;
}

// Runs the updaters against a local server whose answers each test scripts by path. The server and
// the log are shared by a whole suite, so a test takes a mark from script() and looks only at
// requests made after it.
class DDNSUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new LocalHTTPSServer({"127.0.0.1:trusted", "127.0.0.1:plain"});
    logPath_ = new std::string(server_->sysroot() + "/console.log");
    // Comes after the server is made, because the log file lies in the server's sysroot.
    redirectConsoleLoggingToPath(*logPath_);
  }
  static void TearDownTestSuite() {
    // Not the password, the Authorization value, the account hash nor the update token
    // may have reached a log line.
    std::ifstream in(*logPath_);
    // Reading the log only at the end of the suite covers the lines written by all of its tests,
    // failed updates included.
    std::stringstream log;
    log << in.rdbuf();
    // The offset of 6 skips "Basic " so that the encoded login is found even where it was logged
    // without the scheme word.
    for (const char* secret : {kPassword, kBasic + 6, kAccountHash, kUpdateToken})
      EXPECT_EQ(log.str().find(secret), std::string::npos) << secret;
    // Logging moves to another file before the server whose sysroot holds the current one is
    // deleted.
    redirectConsoleLoggingToPath(SystemPaths::sysroot() + "/closed.log");
    delete server_;
    delete logPath_;
  }
  // A fatal failure here keeps the test body from running against a server that did not start.
  void SetUp() override { ASSERT_TRUE(server_->ready()); }

  // Points both the update and the address check at the trusted listener. The allowed host is
  // listed without a port, and "localhost" is not covered by it, which a FreeDNS case relies on.
  DDNSProvider provider(const std::string& userAgent) const {
    DDNSProvider p;
    p.providerID = "test@updaters.invalid";
    p.serverName = server_->hostPort(kTrusted);
    p.serverPath = "/nic/update";
    p.userAgent = userAgent;
    p.addressCheckScheme = "https";
    p.addressCheckHost = server_->hostPort(kTrusted);
    p.addressCheckPath = "/ip";
    p.updateURLHosts = {"127.0.0.1"};
    return p;
  }

  // An updater of type T announcing `userAgent`, whose host lookup answers `resolved`.
  template <class T>
  std::unique_ptr<T> updater(const std::string& userAgent = "Agent/1",
                             std::optional<std::string> resolved = kOldAddress) {
    auto u = std::make_unique<T>(provider(userAgent), loop_);
    // A fixed answer replaces name resolution, so no test depends on DNS; an empty optional plays
    // a name that does not resolve.
    u->setHostLookup([resolved](const std::string&) { return resolved; });
    return u;
  }

  // Scripts the address check and the given replies; returns the number of requests so far.
  size_t script(Value::Dictionary replies, const std::string& checkReply = std::string("Current IP Address: ") + kWAN) {
    // This replaces any "/ip" reply the caller passed in. A test that needs a failing address
    // check has to script the server directly.
    replies["/ip"] = reply(200, checkReply);
    server_->script(Value(std::move(replies)));
    // Taken before the updater runs, this count is the mark to hand to requestsSince().
    return server_->requests().size();
  }

  Value::Array requestsSince(size_t mark) const {
    // Skips the requests before the mark, so a mark must come from this same server and not exceed
    // its present count.
    Value::Array all = server_->requests();
    return Value::Array(all.begin() + long(mark), all.end());
  }

  // The key must be present, since the result of find is used unchecked. For headers, which may
  // well be absent, header() returns the pointer and leaves the check to the caller.
  static const std::string& field(const Value& request, const char* key) { return request.find(key)->stringValue(); }
  static const Value* header(const Value& request, const char* name) { return request.find("headers")->find(name); }

  // A new loop for each test, because the fixture object is made anew each time; the updaters get
  // it in their constructors and are gone before it.
  RunLoop loop_;
  static LocalHTTPSServer* server_;
  static std::string* logPath_;
};

LocalHTTPSServer* DDNSUpdaterTest::server_ = nullptr;
std::string* DDNSUpdaterTest::logPath_ = nullptr;

TEST_F(DDNSUpdaterTest, AddressInReplyReadsTheFirstDottedQuad) {
  struct Case {
    const char* text;
    std::optional<std::string> address;
  } cases[] = {
      {"<html>Current IP Address: 203.0.113.7</html>", "203.0.113.7"},
      {"203.0.113.7", "203.0.113.7"},
      {"ip 001.02.3.4.5 rest", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"v2 address 203.0.113.7", std::nullopt},  // the first digits do not begin a quad
      {"300.1.2.3", std::nullopt},               // octets are range-checked
      {"1.2.3.256", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1..2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"no digits here", std::nullopt},
      {"", std::nullopt},
  };
  // The scan commits to the first digits it meets and does not try further on. From "001.02.3.4.5"
  // it takes four numbers, drops their leading zeros and ignores the fifth, giving 1.2.3.4.
  for (const Case& c : cases) EXPECT_EQ(VLDDNSIPChecker::addressInReply(c.text), c.address) << c.text;
}

// One checker is used throughout, alternating good and bad answers, so an address left over from
// an earlier check would show up as a wrong result.
TEST_F(DDNSUpdaterTest, AddressCheckForgetsThePreviousAddress) {
  VLDDNSIPChecker checker("https", server_->hostPort(kTrusted), "/ip", loop_);
  script({});
  EXPECT_EQ(checker.wanIPAddress(), kWAN);
  script({}, "300.1.2.3");
  EXPECT_EQ(checker.wanIPAddress(), std::nullopt);
  script({});
  EXPECT_EQ(checker.wanIPAddress(), kWAN);
  Value::Dictionary broken;
  // The body holds a well-formed address, so only the status of 500 can be the reason for getting
  // none.
  broken["/ip"] = reply(500, "203.0.113.9");
  server_->script(Value(std::move(broken)));
  EXPECT_EQ(checker.wanIPAddress(), std::nullopt) << "an error page never yields an address";
  EXPECT_FALSE(checker.fetchingInProgress());
}

TEST_F(DDNSUpdaterTest, Dyndns2RequestShape) {
  for (bool noIP : {false, true}) {
    SCOPED_TRACE(noIP ? "No-IP" : "DynDNS");
    const std::string agent = noIP ? "NoIPAgent/1" : "DynAgent/1";
    // Held by the base class so that both providers go through the same checks; only the agent
    // string differs.
    std::unique_ptr<VLDDNSUpdater> u;
    if (noIP)
      u = updater<VLDDNSNoIPUpdater>(agent);
    else
      u = updater<VLDDNSDynDNSUpdater>(agent);
    size_t mark = script({{"/nic/update", reply(200, std::string("good ") + kWAN)}});
    // The host name contains "&" and "=", which would start a second parameter if sent as they
    // are. They have to arrive as %26 and %3D.
    EXPECT_EQ(u->sendUpdateForHostName("home&x=1.example.net", kUser, kPassword, false), kDDNSUpdated);
    Value::Array seen = requestsSince(mark);
    // The address check must come first, since its answer is what the update sends as myip.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(field(seen[0], "path"), "/ip");
    const Value& update = seen[1];
    EXPECT_EQ(field(update, "method"), "GET");
    EXPECT_EQ(field(update, "path"), "/nic/update");
    EXPECT_EQ(field(update, "query"), "hostname=home%26x%3D1.example.net&myip=203.0.113.7");
    // Fatal, because the next line dereferences the header.
    ASSERT_TRUE(header(update, "authorization"));
    EXPECT_EQ(header(update, "authorization")->stringValue(), kBasic);
    EXPECT_EQ(header(update, "user-agent")->stringValue(), agent);
  }
}

// Reply text -> status, end to end through the server, for each provider's words.
TEST_F(DDNSUpdaterTest, ReplyTables) {
  // The expected status for each provider. They differ on three words, notfqdn, numhost and
  // dnserr, which No-IP reports as not understood.
  struct Case {
    const char* body;
    int dyndns;
    int noip;
  } cases[] = {
      {"good 203.0.113.7", kDDNSUpdated, kDDNSUpdated},
      {"nochg 203.0.113.7", kDDNSNoChange, kDDNSNoChange},
      {"badauth", kDDNSBadAuthorization, kDDNSBadAuthorization},
      {"notfqdn", kDDNSNotFullyQualified, kDDNSReplyNotUnderstood},
      {"nohost", kDDNSNoSuchHost, kDDNSNoSuchHost},
      {"numhost", kDDNSTooManyHosts, kDDNSReplyNotUnderstood},
      {"abuse", kDDNSAbuse, kDDNSAbuse},
      {"badagent", kDDNSClientRefused, kDDNSClientRefused},
      {"dnserr", kDDNSProviderDNSError, kDDNSReplyNotUnderstood},
      {"911", kDDNSProviderDown, kDDNSProviderDown},
      {"!donator", kDDNSPaidAccountNeeded, kDDNSPaidAccountNeeded},
      {"nochg then good", kDDNSUpdated, kDDNSUpdated},  // the table's order decides, not the text's
      {"something else", kDDNSReplyNotUnderstood, kDDNSReplyNotUnderstood},
      {"", kDDNSNoUsableReply, kDDNSNoUsableReply},
  };
  auto dyn = updater<VLDDNSDynDNSUpdater>();
  auto noip = updater<VLDDNSNoIPUpdater>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // One script serves both updaters, and each row replaces the script of the row before.
    script({{"/nic/update", reply(200, c.body)}});
    // Forced, so that the update is sent whatever address the earlier rows have left behind.
    EXPECT_EQ(dyn->sendUpdateForHostName("home.example.net", kUser, kPassword, true), c.dyndns);
    EXPECT_EQ(noip->sendUpdateForHostName("home.example.net", kUser, kPassword, true), c.noip);
    EXPECT_EQ(dyn->lastError(), c.dyndns);
  }
  // Transport outcomes: a refused challenge is bad authorization; an error status, no usable reply.
  Value challenge = reply(401, "who");
  challenge.set("headers", Value(Value::Dictionary{{"WWW-Authenticate", "Basic realm=\"dyn\""}}));
  script({{"/nic/update", challenge}});
  EXPECT_EQ(dyn->sendUpdateForHostName("home.example.net", kUser, kPassword, true), kDDNSBadAuthorization);
  EXPECT_EQ(noip->sendUpdateForHostName("home.example.net", kUser, kPassword, true), kDDNSBadAuthorization);
  // The body would mean success with status 200; an error status must keep it from being read at
  // all.
  script({{"/nic/update", reply(404, "good")}});
  EXPECT_EQ(dyn->sendUpdateForHostName("home.example.net", kUser, kPassword, true), kDDNSNoUsableReply);
  // Bytes with the refused-challenge code: No-IP reads it as bad authorization, DynDNS as no reply.
  EXPECT_EQ(noip->evaluateResponse("text", kURLErrorUserCancelledAuthentication), kDDNSBadAuthorization);
  EXPECT_EQ(dyn->evaluateResponse("text", kURLErrorUserCancelledAuthentication), kDDNSNoUsableReply);
  // No bytes and no error code either: the lack of a body alone is enough for this status.
  EXPECT_EQ(dyn->evaluateResponse(std::nullopt, 0), kDDNSNoUsableReply);
}

TEST_F(DDNSUpdaterTest, FatalStatuses) {
  // Runs well past both ends of the range, so 40 and 48 are shown to be outside while 41 and 47
  // belong to it.
  for (int status = 0; status <= 60; ++status)
    EXPECT_EQ(VLDDNSUpdater::isFatalError(status), status >= 41 && status <= 47) << status;
}

TEST_F(DDNSUpdaterTest, UnchangedAddressSendsNothing) {
  // The lookup already gives the address that the check will report, so there is nothing to
  // announce.
  auto u = updater<VLDDNSDynDNSUpdater>("Agent/1", std::string(kWAN));
  size_t mark = script({{"/nic/update", reply(200, "good")}});
  EXPECT_EQ(u->sendUpdateForHostName("home.example.net", kUser, kPassword, false), kDDNSNoChange);
  EXPECT_EQ(requestsSince(mark).size(), 1u) << "only the address check";
  EXPECT_EQ(u->sendUpdateForHostName("home.example.net", kUser, kPassword, true), kDDNSUpdated);
  // The count runs from the same mark: one request from the first call and two from the forced
  // one.
  EXPECT_EQ(requestsSince(mark).size(), 3u) << "forced: check and update";
}

TEST_F(DDNSUpdaterTest, CachedAddressStandsInForAnUnresolvedName) {
  auto u = updater<VLDDNSDynDNSUpdater>("Agent/1", std::nullopt);
  script({{"/nic/update", reply(200, "badauth")}});
  // Not forced, yet the update goes out: the name does not resolve and nothing is cached, so there
  // is no address to call unchanged.
  EXPECT_EQ(u->sendUpdateForHostName("home.example.net", kUser, kPassword, false), kDDNSBadAuthorization);
  EXPECT_EQ(u->cachedIPAddress(), std::nullopt) << "a failed update caches nothing";
  script({{"/nic/update", reply(200, "good")}});
  EXPECT_EQ(u->sendUpdateForHostName("home.example.net", kUser, kPassword, false), kDDNSUpdated);
  EXPECT_EQ(u->cachedIPAddress(), kWAN);
  size_t mark = script({{"/nic/update", reply(200, "good")}});
  // The same call as before now stops after the address check, because the cached address equals
  // the one just reported.
  EXPECT_EQ(u->sendUpdateForHostName("home.example.net", kUser, kPassword, false), kDDNSNoChange);
  EXPECT_EQ(requestsSince(mark).size(), 1u);
}

TEST_F(DDNSUpdaterTest, NoWANAddressSendsNothing) {
  auto u = updater<VLDDNSNoIPUpdater>();
  size_t mark = script({{"/nic/update", reply(200, "good")}}, "300.1.2.3");
  // Forcing overrides only the comparison of addresses. Without a usable address (300 is out of
  // range for an octet) there is nothing to send.
  EXPECT_EQ(u->sendUpdateForHostName("home.example.net", kUser, kPassword, true), kDDNSNoWANAddress);
  EXPECT_EQ(requestsSince(mark).size(), 1u);
}

TEST_F(DDNSUpdaterTest, UnreachableProviderIsNoUsableReply) {
  DDNSProvider p = provider("Agent/1");
  // Only the update server moves to a port where no listener is expected; the address check still
  // succeeds, so the failure comes from the update itself.
  p.serverName = "127.0.0.1:1";
  VLDDNSDynDNSUpdater u(p, loop_);
  u.setHostLookup([](const std::string&) { return std::nullopt; });
  // Starts from a recorded success, which must not leak into the status returned for the failed
  // attempt.
  u.setLastError(kDDNSUpdated);
  script({});
  EXPECT_EQ(u.sendUpdateForHostName("home.example.net", kUser, kPassword, false), kDDNSNoUsableReply);
}

// Adds the two-step exchange of this provider: an account query returns lines of host, address and
// update URL, and the URL listed for the wanted host is then requested.
class FreeDNSTest : public DDNSUpdaterTest {
 protected:
  std::string accountList(const std::string& updateURL) const {
    // The wanted host is the second row and its URL is padded with spaces, so taking the first row
    // or not trimming the field makes a test fail.
    return "other.example.net|198.51.100.9|https://127.0.0.1/other\n"
           "home.example.net|198.51.100.1|  " +
           updateURL + "  \n";
  }
  std::string updateURL(const std::string& scheme = "https") const {
    // A plain http URL leads to a listener that really exists, so its refusal is due to the scheme
    // and not to a failed connection.
    return scheme + "://" + server_->hostPort(scheme == "https" ? kTrusted : kPlain) + "/dynamic/update.php?" +
           kUpdateToken;
  }
};

TEST_F(FreeDNSTest, RequestShape) {
  auto u = updater<VLDDNSFreeDNSUpdater>("FreeAgent/1");
  size_t mark = script({{"/api/", reply(200, accountList(updateURL()))},
                        {"/dynamic/update.php", reply(200, "Updated 1 host(s) home.example.net to 203.0.113.7")}});
  EXPECT_EQ(u->sendUpdateForHostName("home.example.net", kUser, kPassword, false), kDDNSUpdated);
  Value::Array seen = requestsSince(mark);
  // Address check, account query and update, in that order; the update needs the results of both
  // others.
  ASSERT_EQ(seen.size(), 3u);
  const Value& query = seen[1];
  EXPECT_EQ(field(query, "path"), "/api/");
  EXPECT_EQ(field(query, "query"), std::string("action=getdyndns&sha=") + kAccountHash);
  // The account hash in the query identifies the user here, so no Authorization header may go
  // along, and the agent string is kept for the update request.
  EXPECT_FALSE(header(query, "authorization"));
  EXPECT_FALSE(header(query, "user-agent"));
  const Value& update = seen[2];
  EXPECT_EQ(field(update, "path"), "/dynamic/update.php");
  // The listed URL already has a query, the token, so the address is joined to it with "&".
  EXPECT_EQ(field(update, "query"), std::string(kUpdateToken) + "&address=203.0.113.7");
  EXPECT_FALSE(header(update, "authorization"));
  EXPECT_EQ(header(update, "user-agent")->stringValue(), "FreeAgent/1");
  EXPECT_EQ(u->updateURL(), updateURL());
}

TEST_F(FreeDNSTest, AccountListAndUpdateReplies) {
  // updateSent tells failures of the account step, where the update URL must not be requested,
  // from failures reported by the update itself.
  struct Case {
    const char* name;
    Value account;
    Value update;
    int status;
    bool updateSent;
  } cases[] = {
      {"updated", reply(200, accountList(updateURL())), reply(200, "Updated 1 host(s)"), kDDNSUpdated, true},
      {"unchanged", reply(200, accountList(updateURL())), reply(200, "ERROR: Address 203.0.113.7 has not changed."),
       kDDNSNoChange, true},
      {"record gone", reply(200, accountList(updateURL())), reply(200, "ERROR: Unable to locate this record"),
       kDDNSBadAuthorization, true},
      {"update error", reply(200, accountList(updateURL())), reply(200, "ERROR: something"), kDDNSReplyNotUnderstood,
       true},
      {"update unclear", reply(200, accountList(updateURL())), reply(200, "Updated"), kDDNSReplyNotUnderstood, true},
      {"host not listed", reply(200, "other.example.net|1.2.3.4|https://127.0.0.1/x\n"), reply(200, "Updated "),
       kDDNSNoSuchHost, false},
      {"too few fields", reply(200, "home.example.net|1.2.3.4\n"), reply(200, "Updated "), kDDNSNoSuchHost, false},
      {"bad account", reply(200, "ERROR: Could not authenticate."), reply(200, "Updated "), kDDNSBadAuthorization,
       false},
      {"account error", reply(200, "ERROR: busy"), reply(200, "Updated "), kDDNSReplyNotUnderstood, false},
      {"account query failed", reply(500, "oops"), reply(200, "Updated "), kDDNSNoUsableReply, false},
      // The update address must be https on an allowed host; else nothing is sent.
      {"plain http", reply(200, accountList(updateURL("http"))), reply(200, "Updated "), kDDNSReplyNotUnderstood,
       false},
      {"foreign host", reply(200, accountList("https://localhost:1/dynamic/update.php?x")), reply(200, "Updated "),
       kDDNSReplyNotUnderstood, false},
  };
  // Shared by all rows on purpose: the URL found in an early row must not be used in a later one
  // whose account list yields none.
  auto u = updater<VLDDNSFreeDNSUpdater>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = script({{"/api/", c.account}, {"/dynamic/update.php", c.update}});
    // "Updated 1 host(s)" counts as success but a bare "Updated" does not. Rows after a success
    // still send without force, as the lookup goes on giving the old address.
    EXPECT_EQ(u->sendUpdateForHostName("home.example.net", kUser, kPassword, false), c.status);
    bool sent = false;
    // Looks through all requests of the row, since their number depends on how far the update got.
    for (const Value& r : requestsSince(mark)) sent |= field(r, "path") == "/dynamic/update.php";
    EXPECT_EQ(sent, c.updateSent);
    // Both flags must be cleared on the failing paths too, not only after a completed update.
    EXPECT_FALSE(u->urlQueryInProgress());
    EXPECT_FALSE(u->fetchingInProgress());
  }
}

TEST_F(DDNSUpdaterTest, ProviderTableOfTheResources) {
  // The table is read from the source tree and no request is made, so this checks the shipped
  // settings themselves.
  std::string table = std::string(HA_SOURCE_DIR) + "/resources/ddns_providers.plist";
  for (std::string_view name : {kDDNSProviderDynDNS, kDDNSProviderNoIP, kDDNSProviderFreeDNS}) {
    SCOPED_TRACE(name);
    DDNSProvider p = loadDDNSProvider(name, table);
    EXPECT_FALSE(p.serverName.empty());
    EXPECT_FALSE(p.userAgent.empty());
    EXPECT_NE(p.providerID.find('@'), std::string::npos);
    EXPECT_FALSE(p.addressCheckHost.empty());
    EXPECT_EQ(p.addressCheckPath, "/");
  }
  EXPECT_EQ(loadDDNSProvider(kDDNSProviderDynDNS, table).serverPath, "/nic/update");
  // This provider's update URL comes out of a reply, so a list of allowed hosts is needed to judge
  // it by.
  EXPECT_FALSE(loadDDNSProvider(kDDNSProviderFreeDNS, table).updateURLHosts.empty());
  // An unknown name gives a provider with empty fields; callers have to look at the server name to
  // notice.
  EXPECT_TRUE(loadDDNSProvider("Nobody", table).serverName.empty());

  // The plain constructors read the table among the installed resources.
  VLDDNSNoIPUpdater noip(loop_);
  EXPECT_EQ(noip.ddnsServerName(), loadDDNSProvider(kDDNSProviderNoIP, table).serverName);
  EXPECT_EQ(noip.ipChecker().ipServerName(), loadDDNSProvider(kDDNSProviderNoIP, table).addressCheckHost);
}

// The agent calls the updater from a timer of the loop the updater turns while it waits.
TEST_F(DDNSUpdaterTest, UpdateFromATimerOfTheSameLoop) {
  auto u = updater<VLDDNSDynDNSUpdater>();
  script({{"/nic/update", reply(200, "good")}});
  int status = -1;
  int ticks = 0;
  // Repeats every millisecond, so it fires while the update waits, provided the wait keeps the
  // loop turning.
  loop_.scheduleTimer(0.001, true, [&] { ++ticks; });
  loop_.scheduleTimer(0, false, [&] {
    status = u->sendUpdateForHostName("home.example.net", kUser, kPassword, false);
    // Needed to end run() below, as the repeating timer would otherwise keep the loop busy for
    // good.
    loop_.stop();
  });
  loop_.run();
  EXPECT_EQ(status, kDDNSUpdated);
  EXPECT_GT(ticks, 0) << "other timers of the loop ran during the update";
}

}  // namespace
}  // namespace ha
