// labels: integration
#include "agent/router_mapping_keeper.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>

#include <filesystem>
#include <map>
#include <set>

#include "agent/agent_process.h"
#include "agent/preferences.h"
#include "agent/virtual_timers.h"
#include "net/avahi_lab.h"
#include "platform/preference_domain.h"
#include "platform/run_loop.h"
#include "support/private_dbus.h"
#include "support/temp_root.h"

namespace ha {
namespace {

using test::VirtualTimers;
using E = RecentError;

// A router as the keeper sees it through the mapper. Notifications are delivered at once,
// as the real mapper delivers them while its waits turn the loop.
class FakeMapper : public RouterPortMapper {
 public:
  // None has no address at all and scans as 2. Incompatible and NoWANAddress both scan as 1 and
  // have a router address but no external one; routerType() tells them apart. Working scans as 0,
  // and it alone can map.
  enum class Router { None, Incompatible, NoWANAddress, Working };
  Router router = Router::Working;
  uint16_t answerPort = 0;  // the external port the router gives; 0: it refuses
  int scans = 0, refreshes = 0, shutdowns = 0;
  std::vector<uint16_t> asked;                     // desired ports of the added mappings
  std::vector<std::pair<uint16_t, bool>> removed;  // desired port, waited
  std::vector<std::shared_ptr<PortMapping>> held;

  void setProductID(std::string id) override { productID = std::move(id); }
  // Observers are notified inside this call, before the result is returned, so a caller must be
  // ready for its callbacks to run first.
  int scanRouter() override {
    ++scans;
    search();
    return router == Router::None ? 2 : router == Router::Working ? 0 : 1;
  }
  // Does the same search as a scan but returns nothing, so the caller learns the outcome from the
  // notifications alone.
  void refresh() override {
    ++refreshes;
    search();
  }
  // The mapping stays held even when it cannot be mapped now. That lets a later search bring it up
  // once the router works, without a second add.
  bool addPortMapping(std::shared_ptr<PortMapping> m, bool) override {
    asked.push_back(m->desiredExternalPort());
    held.push_back(m);
    return map(m);
  }
  // The pointer is taken by value, so the mapping outlives its removal from held. A mapping that
  // was never up is still listed in removed, but causes no status notification.
  bool removePortMapping(std::shared_ptr<PortMapping> m, bool wait) override {
    removed.push_back({m->desiredExternalPort(), wait});
    std::erase(held, m);
    if (status[m.get()] == MappingStatus::Mapped) setStatus(m, MappingStatus::Unmapped, 0);
    return true;
  }
  // Matches by content and not by pointer, so a mapping rebuilt from its stored form can find the
  // one that is held.
  std::shared_ptr<PortMapping> portMappingMatchingMapping(const std::shared_ptr<PortMapping>& m) const override {
    for (auto& h : held)
      if (h->localPort() == m->localPort() && h->desiredExternalPort() == m->desiredExternalPort() &&
          h->userInfo() == m->userInfo())
        return h;
    return nullptr;
  }
  void shutdown() override {
    ++shutdowns;
    // Loops over a copy because each removal erases from held. These removals are listed as
    // waited, which tells them apart from a removal the keeper makes without waiting.
    for (auto& m : std::vector(held)) removePortMapping(m, true);
  }
  std::optional<std::string> externalIPAddress() const override {
    return router == Router::Working ? std::optional<std::string>("203.0.113.9") : std::nullopt;
  }
  std::optional<std::string> routerIPAddress() const override {
    return router == Router::None ? std::nullopt : std::optional<std::string>("192.168.1.1");
  }
  int routerType() const override { return router == Router::Working || router == Router::NoWANAddress ? 3 : 1; }
  // A mapping the fake has not seen counts as unmapped, with external port 0.
  MappingStatus mappingStatus(const PortMapping& m) const override {
    auto it = status.find(&m);
    return it == status.end() ? MappingStatus::Unmapped : it->second;
  }
  uint16_t externalPort(const PortMapping& m) const override {
    auto it = external.find(&m);
    return it == external.end() ? 0 : it->second;
  }
  // Ids count up from 1 and are not reused. An empty name subscribes to every notification, as
  // notify() shows.
  ObserverId addObserver(std::string name, Observer o) override {
    observers[next] = {std::move(name), std::move(o)};
    return next++;
  }
  void removeObserver(ObserverId id) override { observers.erase(id); }

  std::string productID;
  std::map<ObserverId, std::pair<std::string, Observer>> observers;

 private:
  // A search that finds a working router maps every held mapping, as the manager does.
  void search() {
    // The end of the search is announced before any mapping changes, so observers hear of the
    // router first and of the mapping's new status second.
    notify({kPortMapperDidFinishSearchForRouterNotification, nullptr, {}});
    if (router == Router::Working)
      for (auto& m : std::vector(held))
        if (status[m.get()] != MappingStatus::Mapped) map(m);
  }
  // On refusal neither the status nor the external port changes and no notification is sent; the
  // caller has just the false result to go by.
  bool map(const std::shared_ptr<PortMapping>& m) {
    if (router != Router::Working || answerPort == 0) return false;
    setStatus(m, MappingStatus::Mapped, answerPort);
    return true;
  }
  // Both maps are updated before the notification, because an observer may ask for the status or
  // the external port from inside its callback.
  void setStatus(const std::shared_ptr<PortMapping>& m, MappingStatus s, uint16_t port) {
    status[m.get()] = s;
    external[m.get()] = port;
    notify({kPortMappingDidChangeMappingStatusNotification, m, {}});
  }
  void notify(const PortMapperNotification& n) {
    // Goes through a copy, so a callback may add or remove observers without upsetting the loop.
    // One removed during the round is still called in it.
    for (auto& [id, o] : std::map(observers))
      if (o.first.empty() || o.first == n.name) o.second(n);
  }
  std::map<const PortMapping*, MappingStatus> status;
  std::map<const PortMapping*, uint16_t> external;
  ObserverId next = 1;
};

struct Recorded {
  RecentError error;
  std::vector<std::string> arguments;
  bool operator==(const Recorded&) const = default;
};
// Lets a failed comparison print the error's key and arguments instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Recorded& r) {
  os << recentErrorRow(r.error).key;
  for (auto& a : r.arguments) os << " " << a;
  return os;
}

constexpr uint16_t kListeningPort = 4242;
constexpr double kDelay = 60;

// Holds a keeper with all it depends on. The keeper is declared last and so destroyed first, while
// the mapper, timers and preferences it refers to still exist.
struct KeeperLab {
  test::TempRoot root;
  PreferenceDomain domain{kPrefPaneDomain};
  Preferences prefs{domain, root / "ha_public.plist", [] { return std::string("AGENT-GUID"); }};
  VirtualTimers timers;
  FakeMapper mapper;
  std::vector<Recorded> recorded;
  int statusWrites = 0;
  std::unique_ptr<RouterMappingKeeper> keeper;

  // The keeper is made here and not with the other members, so that a test can first set
  // preferences and the router's behaviour. Starting does not touch the router yet: the first scan
  // comes when the virtual clock has advanced by kDelay.
  void start() {
    keeper = std::make_unique<RouterMappingKeeper>(
        mapper, timers, prefs, RouterMappingKeeper::Settings{kListeningPort, prefs.preferenceAgentID(), kDelay},
        RouterMappingKeeper::Hooks{[this](RecentError e, const std::vector<std::string>& a) {
                                     recorded.push_back({e, a});
                                   },
                                   [this] { ++statusWrites; }});
    keeper->start();
  }
  // A failed assertion here leaves this helper alone; the calling test carries on with the failure
  // noted.
  void setPort(const char* key, int32_t port) { ASSERT_TRUE(domain.setValue(key, Value(port))); }
};

// The mapping made at start-up, one row per kind of router answer.
TEST(RouterMapping, MappingMadeAtStartup) {
  using R = FakeMapper::Router;
  const struct {
    const char* name;
    // The wanted port is automatic when it is 0 or equals the learned port, and fixed otherwise.
    // With 4300 in both, an answer of 4400 is followed and both become 4400. With 8000 wanted and
    // 4300 learned, an answer of 8001 is an error and both preferences stay as they were.
    uint16_t wanPref, learnedPref;
    R router;
    uint16_t answer;
    // The port asked for is the wanted port, or the listening port when none is set.
    uint16_t asked;
    std::vector<Recorded> recorded;
    uint16_t wanPrefAfter, learnedAfter;
    // The external port in use, or -1 when no mapping is up.
    int32_t wanPort;
    bool stored;
  } rows[] = {
      {"automatic port, router gives another: learned",
       0,
       0,
       R::Working,
       4300,
       kListeningPort,
       {},
       4300,
       4300,
       4300,
       true},
      {"automatic port given as asked",
       0,
       0,
       R::Working,
       kListeningPort,
       kListeningPort,
       {},
       kListeningPort,
       kListeningPort,
       kListeningPort,
       true},
      {"learned port later answered differently: followed, no error",
       4300,
       4300,
       R::Working,
       4400,
       4300,
       {},
       4400,
       4400,
       4400,
       true},
      {"fixed port given", 8000, 0, R::Working, 8000, 8000, {}, 8000, 0, 8000, true},
      {"fixed port answered with another: error, mapping removed",
       8000,
       0,
       R::Working,
       8001,
       8000,
       {{E::RouterPortInUse, {"8000"}}},
       8000,
       0,
       -1,
       false},
      {"learned port the user has since changed counts as fixed",
       8000,
       4300,
       R::Working,
       8001,
       8000,
       {{E::RouterPortInUse, {"8000"}}},
       8000,
       4300,
       -1,
       false},
      {"no router: reported once", 0, 0, R::None, 0, kListeningPort, {{E::RouterNotFound, {}}}, 0, 0, -1, false},
      {"router refuses the mapping",
       0,
       0,
       R::Working,
       0,
       kListeningPort,
       {{E::IncompatibleRouter, {}}},
       0,
       0,
       -1,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeeperLab lab;
    // A zero in the table leaves the preference unset instead of storing 0.
    if (row.wanPref) lab.setPort(prefkey::kWANPort, row.wanPref);
    if (row.learnedPref) lab.setPort(prefkey::kLearnedWANPort, row.learnedPref);
    lab.mapper.router = row.router;
    lab.mapper.answerPort = row.answer;
    lab.start();
    // Stops one step short of the delay to show that nothing is scanned early; the next step
    // reaches it exactly.
    lab.timers.advance(kDelay - 1);
    EXPECT_EQ(lab.mapper.scans, 0);
    lab.timers.advance(1);
    EXPECT_EQ(lab.mapper.scans, 1);
    EXPECT_EQ(lab.mapper.productID, "HalvoAgent");
    // One mapping is added in every row, even where there is no router.
    EXPECT_EQ(lab.mapper.asked, std::vector<uint16_t>{row.asked});
    EXPECT_EQ(lab.recorded, row.recorded);
    EXPECT_EQ(lab.prefs.preferenceWANPort(), row.wanPrefAfter);
    EXPECT_EQ(lab.prefs.preferenceLearnedWANPort(), row.learnedAfter);
    EXPECT_EQ(lab.keeper->wanPort(), row.wanPort);
    auto stored = lab.prefs.preferencePortMapping();
    EXPECT_EQ(stored.has_value(), row.stored);
    if (row.stored) {
      auto m = portMappingWithDictionaryRepresentation(*stored);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->localPort(), kListeningPort);
      // The stored mapping keeps the port asked for, not the one given: the first row stores 4242
      // although the router answered 4300. The port given is found in the WAN port preferences.
      EXPECT_EQ(m->desiredExternalPort(), row.asked);
      EXPECT_EQ(m->transportProtocol(), TransportProtocol::TCP);
      EXPECT_EQ(m->userInfo().find("referenceString")->stringValue(), "AGENT-GUID");
      EXPECT_EQ(m->userInfo().find("mappingTitle")->stringValue(), "HalvoAgent Mapping");
      EXPECT_GE(lab.statusWrites, 1);
    }
    // Only a fixed port the router would not give takes the mapping off the router again.
    const bool portInUse = !row.recorded.empty() && row.recorded[0].error == E::RouterPortInUse;
    using Removals = std::vector<std::pair<uint16_t, bool>>;
    // The removal is a waited one and names the port asked for, 8000, not the 8001 the router
    // offered.
    const Removals removals = portInUse ? Removals{{row.asked, true}} : Removals{};
    EXPECT_EQ(lab.mapper.removed, removals);
    if (!row.recorded.empty()) {
      EXPECT_EQ(lab.keeper->lastPortMappingStatus(), recentErrorRow(row.recorded[0].error).code);
    }
    // A missing router is not looked for again; nothing else is pending either.
    EXPECT_EQ(lab.timers.pending(), 0u);
  }
}

// A router that cannot map is reported once and searched again after 30 s, then every
// 120 s, until it can; then the mapping comes up and the recovery is reported.
TEST(RouterMapping, RouterSearchedAgainUntilItCanMap) {
  using R = FakeMapper::Router;
  for (auto [router, problem] :
       {std::pair{R::Incompatible, E::IncompatibleRouter}, std::pair{R::NoWANAddress, E::RouterHasNoWANAddress}}) {
    SCOPED_TRACE(recentErrorRow(problem).key);
    KeeperLab lab;
    lab.mapper.router = router;
    // Has no effect at first, since the fake maps nothing until its router is Working; it is the
    // answer given after the recovery.
    lab.mapper.answerPort = kListeningPort;
    lab.start();
    lab.timers.advance(kDelay);
    EXPECT_EQ(lab.recorded, (std::vector<Recorded>{{problem, {}}}));
    // Counted from the failed scan: 29 is still too early, and the next step reaches the 30 of the
    // first retry.
    lab.timers.advance(29);
    EXPECT_EQ(lab.mapper.refreshes, 0);
    lab.timers.advance(1);
    EXPECT_EQ(lab.mapper.refreshes, 1);
    lab.timers.advance(119);
    EXPECT_EQ(lab.mapper.refreshes, 1);
    // The first retry came at 30 and the clock now stands at 149. Adding 361 brings it to 510,
    // past the retries at 150, 270 and 390 and onto the one at 510, which makes five in all.
    lab.timers.advance(1 + 120 * 3);
    EXPECT_EQ(lab.mapper.refreshes, 5);
    // Five failed retries add no further report of the same problem.
    EXPECT_EQ(lab.recorded.size(), 1u);
    EXPECT_EQ(lab.keeper->wanPort(), -1);

    lab.mapper.router = R::Working;
    // The next retry is due at 630, exactly 120 after the last, and is the first to meet a working
    // router.
    lab.timers.advance(120);
    EXPECT_EQ(lab.mapper.refreshes, 6);
    EXPECT_EQ(lab.keeper->wanPort(), kListeningPort);
    EXPECT_EQ(lab.recorded, (std::vector<Recorded>{{problem, {}}, {E::RecoveredFromRouterError, {}}}));
    EXPECT_EQ(lab.keeper->lastPortMappingStatus(), 0);
    // More than eight retry intervals pass without a refresh, so the retry ended with the
    // recovery.
    lab.timers.advance(1000);
    EXPECT_EQ(lab.mapper.refreshes, 6);
  }
}

TEST(RouterMapping, RemovedAtShutdown) {
  for (bool wait : {true, false}) {
    SCOPED_TRACE(wait);
    KeeperLab lab;
    lab.mapper.answerPort = kListeningPort;
    lab.start();
    lab.timers.advance(kDelay);
    ASSERT_EQ(lab.keeper->wanPort(), kListeningPort);
    lab.keeper->stop(wait);
    // The fake's own shutdown lists its removals as waited. A single entry carrying the caller's
    // flag therefore shows that the keeper took the mapping off itself, before shutting the mapper
    // down.
    EXPECT_EQ(lab.mapper.removed, (std::vector<std::pair<uint16_t, bool>>{{kListeningPort, wait}}));
    EXPECT_EQ(lab.mapper.shutdowns, 1);
    EXPECT_TRUE(lab.mapper.held.empty());
    // An observer left behind could be called after the keeper is gone.
    EXPECT_TRUE(lab.mapper.observers.empty());
    EXPECT_EQ(lab.keeper->wanPort(), -1);
    // A second stop must do nothing, so the count of shutdowns stays at one.
    lab.keeper->stop(wait);
    EXPECT_EQ(lab.mapper.shutdowns, 1);
  }
}

// A mapping a previous run stored is taken off the router before the new one is added,
// and at a shutdown that comes before the mapping was made.
TEST(RouterMapping, MappingOfAPreviousRunIsRemoved) {
  // Port 5000 differs from the 4242 asked for now, so the two mappings can be told apart in the
  // lists below.
  PortMapping previous(kListeningPort, 5000, TransportProtocol::TCP);
  {
    KeeperLab lab;
    ASSERT_TRUE(lab.prefs.setPreferencePortMapping(dictionaryRepresentation(previous)));
    lab.mapper.answerPort = kListeningPort;
    lab.start();
    lab.timers.advance(kDelay);
    // The fake never held this mapping; the removal was asked for on the strength of the stored
    // form alone.
    EXPECT_EQ(lab.mapper.removed, (std::vector<std::pair<uint16_t, bool>>{{5000, true}}));
    EXPECT_EQ(lab.mapper.asked, std::vector<uint16_t>{kListeningPort});
  }
  {
    KeeperLab lab;
    ASSERT_TRUE(lab.prefs.setPreferencePortMapping(dictionaryRepresentation(previous)));
    lab.start();
    lab.keeper->stop(true);
    // Ten times the delay passes without a scan, so stopping also cancelled the pending start.
    lab.timers.advance(kDelay * 10);
    EXPECT_EQ(lab.mapper.scans, 0);
    EXPECT_EQ(lab.mapper.removed, (std::vector<std::pair<uint16_t, bool>>{{5000, true}}));
    EXPECT_EQ(lab.mapper.shutdowns, 1);
  }
}

TEST(RouterMapping, StoredFormOfAMapping) {
  Value info = Value::dictionary();
  info.set("referenceString", "R");
  PortMapping m(4242, 8000, TransportProtocol::TCP, info);
  Value::Dictionary d = dictionaryRepresentation(m);
  EXPECT_EQ(d.at("privatePort").intValue(), 4242);
  EXPECT_EQ(d.at("desiredPublicPort").intValue(), 8000);
  // The stored form is a number: 2 for TCP here and 1 for UDP below.
  EXPECT_EQ(d.at("transportProtocol").intValue(), 2);
  EXPECT_EQ(d.at("userInfo"), info);
  auto back = portMappingWithDictionaryRepresentation(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->localPort(), 4242);
  EXPECT_EQ(back->desiredExternalPort(), 8000);
  EXPECT_EQ(back->userInfo(), info);
  d["transportProtocol"] = Value(int32_t(1));
  EXPECT_EQ(portMappingWithDictionaryRepresentation(d)->transportProtocol(), TransportProtocol::UDP);
  // Each bad value goes into a copy of a valid dictionary, so it alone causes the refusal. 70000
  // does not fit in a 16-bit port, "x" is not a number, and a local port of 0 is refused.
  for (auto [key, bad] : {std::pair{"privatePort", Value(int32_t(70000))}, std::pair{"desiredPublicPort", Value("x")},
                          std::pair{"privatePort", Value(int32_t(0))}}) {
    Value::Dictionary broken = d;
    broken[key] = bad;
    EXPECT_EQ(portMappingWithDictionaryRepresentation(broken), nullptr) << key;
  }
}

// A NAT-PMP router in a namespace of the test's own: a "router" namespace joined to a "lan"
// namespace, where the code under test runs (threads and processes started from a thread
// inherit its namespace).
class NatPmpLab : public ::testing::Test {
 protected:
  static constexpr const char* kGateway = "10.232.11.1";

  void SetUp() override {
    using namespace ha::test;
    ASSERT_TRUE(routerNs_.ok() && lanNs_.ok());
    ASSERT_TRUE(linkNamespaces(routerNs_, "gw0", std::string(kGateway) + "/24", lanNs_, "lan0", "10.232.11.2/24"));
    // NAT-PMP requests go to the default gateway, so without this route the mapper would have no
    // router to ask.
    ASSERT_TRUE(lanNs_.ip({"route", "add", "default", "via", kGateway}));
    dir_ = testTempDir("router-mapping");
    responder_ = std::make_unique<NamespacedProcess>(
        &routerNs_,
        std::vector<std::string>{HA_PYTHON, std::string(HA_SOURCE_DIR) + "/tests/net/router_responder.py", "--address",
                                 kGateway, "--mode", "natpmp", "--log", dir_ + "/requests.log", "--ready",
                                 dir_ + "/ready"},
        false, dir_ + "/responder.out");
    // The responder runs as a process of its own. Waiting for its ready file keeps a test's first
    // request from being sent before anything listens.
    ASSERT_TRUE(waitFor(10, [&] { return std::filesystem::exists(dir_ + "/ready"); }))
        << test::readFile(dir_ + "/responder.out");
  }

  // Runs `body` with the calling thread in the lan namespace.
  void inLan(const std::function<void()>& body) {
    // Network namespaces belong to threads, so the calling thread's own entry is opened as the way
    // back, before the switch.
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int lan = open(lanNs_.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_GE(lan, 0);
    ASSERT_EQ(setns(lan, CLONE_NEWNET), 0);
    // The thread is now a member of the namespace, so the descriptor is no longer needed.
    close(lan);
    // A failed assertion inside the body returns from the body alone, so the switch back below
    // still happens.
    body();
    EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
    close(home);
  }
  std::string requests() const { return test::readFile(dir_ + "/requests.log"); }

  test::NetNamespace routerNs_{"rtr"};
  test::NetNamespace lanNs_{"lan"};
  std::string dir_;
  // Declared after the namespaces, so the responder is destroyed before the namespace it runs in.
  std::unique_ptr<test::NamespacedProcess> responder_;
};

TEST_F(NatPmpLab, KeeperMapsAndUnmapsTheListeningPort) {
  inLan([&] {
    RunLoop loop;
    // Shortened discovery times, so that the waits fit in a test.
    NatPortMappingManager::Settings quick;
    quick.upnpDiscoveryMilliseconds = 1000;
    quick.natpmpTimeoutSeconds = 2;
    VLNPortMapper portMapper(loop, quick);
    VLNRouterPortMapper mapper(portMapper);
    RunLoopTimers timers(loop);
    test::TempRoot root;
    PreferenceDomain domain{kPrefPaneDomain};
    Preferences prefs{domain, root / "ha_public.plist", [] { return std::string("AGENT-GUID"); }};
    std::vector<Recorded> recorded;
    RouterMappingKeeper keeper(mapper, timers, prefs, {kListeningPort, "AGENT-GUID", 0.1},
                               {[&](RecentError e, const std::vector<std::string>& a) {
                                  recorded.push_back({e, a});
                                },
                                {}});
    keeper.start();
    EXPECT_TRUE(test::waitFor(30, [&] {
      // Nothing else turns the loop here, so the condition does it itself; otherwise neither the
      // start timer nor the router's answer would be handled.
      loop.runFor(0.05);
      return keeper.wanPort() == kListeningPort && prefs.preferencePortMapping().has_value();
    })) << requests();
    EXPECT_EQ(keeper.wanAddress(), "11.22.33.44");
    // The numbers are the internal port, the external port and the lifetime in seconds.
    EXPECT_NE(requests().find("MAP TCP 4242 4242 3600"), std::string::npos) << requests();
    EXPECT_EQ(prefs.preferenceWANPort(), kListeningPort);
    // No port was set, so the one given is also remembered as learned and counts as automatic on a
    // later run.
    EXPECT_EQ(prefs.preferenceLearnedWANPort(), kListeningPort);
    EXPECT_TRUE(recorded.empty());
    keeper.stop(true);
    // In NAT-PMP a lifetime of 0 deletes the mapping, and the external port is then sent as 0. The
    // log is read at once, without turning the loop, because the stop was told to wait.
    EXPECT_NE(requests().find("MAP TCP 4242 0 0"), std::string::npos) << requests();
    EXPECT_EQ(keeper.wanPort(), -1);
  });
}

// The agent itself: with router configuration on, it maps its listening port after the
// start-up delay and takes the mapping off the router when it stops.
TEST_F(NatPmpLab, AgentMapsItsPortAndRemovesItWhenItStops) {
  test::PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  inLan([&] {
    test::AgentRoot root(test::freePort());
    const std::string port = std::to_string(root.port());
    {
      PreferenceDomain domain(kPrefPaneDomain);
      // Set before the agent process is started, so it finds router configuration already on.
      ASSERT_TRUE(domain.setValue(prefkey::kConfigureRouter, Value::boolean(true)));
    }
    // Cuts the start-up delay so that the mapping request comes within the wait below.
    root.setTunables({{"Network_Startup_Delay", Value(int32_t(1))}});
    test::AgentProcess agent;
    EXPECT_TRUE(test::waitUntil(
        [&] { return requests().find("MAP TCP " + port + " " + port + " 3600") != std::string::npos; }, 30))
        << requests() << root.log();
    // The router logs the request before the agent has stored the result, so this needs a wait of
    // its own. Each try opens the domain anew to see what the other process has written.
    EXPECT_TRUE(test::waitUntil(
        [&] { return PreferenceDomain(kPrefPaneDomain).copyValue(prefkey::kPortMapping).has_value(); }, 10));
    PreferenceDomain domain(kPrefPaneDomain);
    EXPECT_EQ(domain.copyValue(prefkey::kWANPort)->intValue(), root.port());
    EXPECT_EQ(domain.copyValue(prefkey::kLearnedWANPort)->intValue(), root.port());
    ::kill(agent.pid(), SIGTERM);
    // A stop by SIGTERM is expected to end with status 1. The removal is looked for only after the
    // exit, when the agent can send nothing more.
    EXPECT_EQ(test::exitStatus(agent.waitForExit(40)), 1) << root.log();
    EXPECT_NE(requests().find("MAP TCP " + port + " 0 0"), std::string::npos) << requests() << root.log();
    // Covers the whole run, the shutdown included: neither mapping nor unmapping may report an
    // error.
    EXPECT_EQ(root.log().find("Recent error"), std::string::npos) << root.log();
  });
}

}  // namespace
}  // namespace ha
