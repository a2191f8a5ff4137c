// labels: integration
// The agent's dynamic-DNS schedule end to end: the account enciphered in the preferences,
// the provider table naming a local HTTPS server, the run loop's timers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/ddns/local_https_server.h"
#include "agent/ddns_account.h"
#include "agent/ddns_schedule.h"
#include "agent/ddns_schedule_sources.h"
#include "agent/network_service_timers.h"
#include "agent/preferences.h"
#include "base/console_log.h"
#include "platform/preference_domain.h"
#include "platform/run_loop.h"

namespace ha {
namespace {

// Runs a DDNSSchedule on real timers against a scripted HTTPS server on 127.0.0.1. The provider
// table and the preferences are written before the schedule starts, so that its sources can draw
// on them. The test then has two phases: accepting replies until the schedule reaches Normal, and
// a "badauth" reply until it stops allowing updates. The server's list of received requests is the
// evidence in both, and at the end the console log is searched for the account.
constexpr const char* kPassword = "pa55 w:rd";
// base64 of "alice:pa55 w:rd", from Python.
constexpr const char* kBasic = "Basic YWxpY2U6cGE1NSB3OnJk";

Value reply(int status, const std::string& body) {
  Value r = Value::dictionary();
  r.set("status", status);
  r.set("body", body);
  return r;
}

TEST(DDNSScheduleServer, UpdatesWithTheStoredAccountThenStopsWhenRefused) {
  test::LocalHTTPSServer server({"127.0.0.1:trusted"});
  ASSERT_TRUE(server.ready());
  const std::string logPath = server.sysroot() + "/console.log";
  redirectConsoleLoggingToPath(logPath);

  Value entry = Value::dictionary();
  // One server plays both roles, so the path alone tells an address check ("/ip") from an update
  // ("/nic/update") in the recorded requests.
  for (auto [key, value] : {std::pair{"ProviderID", std::string("test@schedule.invalid")},
                            {"ServerName", server.hostPort(0)},
                            {"ServerPath", "/nic/update"},
                            {"UserAgent", "Agent/1"},
                            {"AddressCheckScheme", "https"},
                            {"AddressCheckHost", server.hostPort(0)},
                            {"AddressCheckPath", "/ip"}})
    entry.set(key, Value(value));
  ASSERT_TRUE(writePropertyListFile(defaultDDNSProviderTablePath(),
                                    Value::dictionary({{std::string(kDDNSProviderDynDNS), entry}}), PlistFormat::XML));

  PreferenceDomain domain{kPrefPaneDomain};
  Preferences prefs{domain, server.sysroot() + "/ha_public.plist", [] { return std::string("GUID"); }};
  auto account =
      makeDDNSAccountEntry("alice", kPassword, credentialEntrySeed(ddnsAccountSeedWords(), MachineIdentity::current()));
  ASSERT_TRUE(account);
  ASSERT_TRUE(domain.setValue(prefkey::kDynamicDNSStatistics, Value::data(*account)));
  ASSERT_TRUE(domain.setValue(prefkey::kDynamicDNSHostName, Value("home.example.test")));

  Value::Dictionary replies{{"/ip", reply(200, "Current IP Address: 203.0.113.7")},
                            {"/nic/update", reply(200, "good 203.0.113.7")}};
  server.script(Value(replies));

  // The loop and the recorded list are declared before the schedule that uses them, so they are
  // destroyed after it.
  RunLoop loop;
  RunLoopTimers timers(loop);
  std::vector<RecentError> recorded;
  // The host name resolves to an old address, so every round sends an update.
  DDNSSchedule schedule(timers, {0.05, 0.2, 0.2, 0.05},
                        agentDDNSSources(prefs, 0, loop, [](const std::string&) { return "198.51.100.1"; }),
                        [&](RecentError e, const std::vector<std::string>&) { recorded.push_back(e); });
  schedule.start();
  // The comparison adds 0 or 1 for each request, so address checks are not counted.
  auto updates = [&] {
    size_t n = 0;
    for (const Value& r : server.requests()) n += r.find("path")->stringValue() == "/nic/update";
    return n;
  };
  // Waits at most 3000 slices of 0.01 s, about 30 s of loop time, and stops early once the
  // condition holds.
  auto runUntil = [&](auto done) {
    for (int i = 0; i < 3000 && !done(); ++i) loop.runFor(0.01);
    return done();
  };
  ASSERT_TRUE(runUntil([&] { return schedule.scheduleType() == DDNSScheduleType::Normal; }));
  EXPECT_TRUE(recorded.empty());
  // The pointer found below points into this local array, which therefore has to stay in scope
  // until the checks are done.
  Value::Array seen = server.requests();
  const Value* update = nullptr;
  for (const Value& r : seen)
    if (r.find("path")->stringValue() == "/nic/update") update = &r;
  ASSERT_TRUE(update);
  EXPECT_EQ(update->find("query")->stringValue(), "hostname=home.example.test&myip=203.0.113.7");
  EXPECT_EQ(update->find("headers")->find("authorization")->stringValue(), kBasic);

  // The provider now refuses the account: reported once, and no round follows.
  replies["/nic/update"] = reply(200, "badauth");
  server.script(Value(replies));
  ASSERT_TRUE(runUntil([&] { return !schedule.allowsUpdates(); }));
  EXPECT_EQ(recorded, std::vector<RecentError>{RecentError::DDNSBadAuthorization});
  const size_t sent = updates();
  // Half a second covers two normal intervals of 0.2 s, so a timer left armed would show up as
  // another update.
  loop.runFor(0.5);
  EXPECT_EQ(updates(), sent);

  std::ifstream in(logPath);
  std::stringstream log;
  log << in.rdbuf();
  // Shows that the log was written at all; on an empty file the search for secrets would pass
  // without proving anything.
  EXPECT_NE(log.str().find("Dynamic DNS"), std::string::npos);
  // Adding 6 skips "Basic ", so the bare base64 text is searched for.
  for (const char* secret : {kPassword, kBasic + 6}) EXPECT_EQ(log.str().find(secret), std::string::npos) << secret;
  redirectConsoleLoggingToPath(server.sysroot() + "/closed.log");
}

}  // namespace
}  // namespace ha
