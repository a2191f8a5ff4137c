// labels: integration
// The WAN group's tests in the window offscreen. The router test runs the real port-mapper
// facade from a lan namespace against a router responder (UPnP or NAT-PMP) in a router
// namespace; the dynamic-DNS test runs the real updaters, with the resources' provider
// table of a test root pointing every service at a local HTTPS stub.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "agent/ddns/ddns_updater.h"
#include "base/plist.h"
#include "net/port_mapper.h"
#include "net/router_lab.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/settings_pane_fixture.h"
#include "pane/ui/clickable_icon_image_view.h"
#include "../agent/ddns/local_https_server.h"

namespace ha {
namespace {

using test::waitForPane;

// Results reach the widgets through the Qt event loop on this thread, so the wait has to keep
// processing events; a plain sleep would hold back the result it waits for. done() is polled about
// every 10 ms and once more at the end, so a condition met during the last sleep still counts. It
// may run many times and should only read.
bool waitForWindow(const std::function<bool()>& done, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// What a finished test shows: its status line, whether its icon is the check, and the
// detailed message its icon opens.
struct ShownResult {
  std::string status;
  bool succeeded = false;
  std::string title, message;
};

// The sequence both WAN tests share: click the button, wait for the icon, read the status, then
// open and close the detailed message. Subclasses pass only the outlet names to run() and hand its
// result to expectShown().
class WANTestsFixture : public test::SettingsPaneFixture {
 protected:
  // Runs one test by its button; the button stays disabled until the result.
  ShownResult run(const char* button, const char* statusOutlet, const char* iconOutlet) {
    auto* b = find<QPushButton>(button);
    EXPECT_TRUE(b->isEnabled());
    auto* icon = find<ClickableIconImageView>(iconOutlet);
    // The icon's return is the signal that a result has come. Without hiding it, a second run in
    // the same window would end at once on the icon of the run before.
    icon->hide();
    b->click();
    // A test may finish within click() itself, and then the button is enabled again already; the
    // visible icon makes that case pass too.
    EXPECT_TRUE(!b->isEnabled() || !icon->isHidden()) << "the button responds while its test runs";
    // EXPECT rather than ASSERT here and around it, because gtest's fatal assertions can't be used
    // in a function that returns a value. After a timeout the rest still runs and returns what is
    // there.
    EXPECT_TRUE(waitForWindow([&] { return !icon->isHidden(); })) << "no result";
    EXPECT_TRUE(b->isEnabled());
    ShownResult shown;
    shown.status = find<QLabel>(statusOutlet)->text().toStdString();
    shown.succeeded = icon->property("succeeded").toBool();
    QTest::mouseClick(icon, Qt::LeftButton);
    waitForPane([&] { return pane_->openSheet() != nullptr; });
    // The texts are read while the sheet is open, before OK closes it. If no sheet came, title and
    // message stay empty and expectShown reports the difference.
    if (QMessageBox* sheet = pane_->openSheet()) {
      shown.title = sheet->text().toStdString();
      shown.message = sheet->informativeText().toStdString();
    }
    answerSheet("OK");
    settle();  // what the test stored (a granted WAN port) has been written
    return shown;
  }
  // status, title and message are keys of the string table, so the comparison follows the shipped
  // wording. The test's own outcome is checked separately from the texts by the succeeded flag.
  void expectShown(const ShownResult& shown, bool succeeded, const char* status, const char* title,
                   const char* message) {
    EXPECT_EQ(shown.succeeded, succeeded);
    EXPECT_EQ(shown.status, bundle_.localizedString(status));
    EXPECT_EQ(shown.title, bundle_.localizedString(title));
    EXPECT_EQ(shown.message, bundle_.localizedString(message));
  }
};

// ---------------------------------------------------------------------------------------
// The router test

class RouterTestInTheWindow : public WANTestsFixture, public test::RouterLabNetwork {
 protected:
  // The lab is entered before the window's fixture and the bridge are set up, so what they create
  // comes into being inside it. If entering fails, gtest skips the test body but still calls
  // TearDown, which therefore has to cope with empty pointers.
  void SetUp() override {
    ASSERT_TRUE(enter());
    WANTestsFixture::SetUp();
    bridge_ = std::make_unique<QtRunLoopBridge>();
  }
  // The order follows the raw pointers: the window's environment points at the mapper and at the
  // bridge's loop, and the mapper was built on that loop. So the window goes first, then the
  // mapper, then the bridge, and the lab is left only after them.
  void TearDown() override {
    pane_.reset();
    mapper_.reset();
    bridge_.reset();
    leave();
    WANTestsFixture::TearDown();
  }
  // Opens a fresh window with router configuration switched on. Port type 0 is the automatic port
  // and 1 the given one; a wanPort of 0 stands for an empty WAN port field. A test may call this
  // twice, so the old window is dropped before the mapper it points at.
  void openWithRouterConfiguration(uint16_t portType, uint16_t port, uint16_t wanPort) {
    pane_.reset();
    mapper_.reset();
    NatPortMappingManager::Settings quick;
    // Small limits, 1 second for UPnP discovery and 2 seconds for NAT-PMP, against the 60 seconds
    // run() waits for a result.
    quick.upnpDiscoveryMilliseconds = 1000;
    quick.natpmpTimeoutSeconds = 2;
    mapper_ = std::make_unique<VLNPortMapper>(bridge_->loop(), quick);
    store_->setPreferencePortType(portType);
    store_->setPreferencePort(port);
    store_->setPreferenceWANPort(wanPort);
    store_->setPreferenceConfigureRouter(true);
    // The environment gets plain pointers; the fixture keeps ownership and must outlive the window
    // with both objects.
    open([this](SettingsPaneEnvironment& env) {
      env.portMapper = mapper_.get();
      env.portMapperLoop = &bridge_->loop();
    });
    unlock();
  }
  ShownResult runRouterTest() {
    ShownResult shown = run("_testRouterButton", "_configureRouterStatusField", "_configureRouterWarnIcon");
    // The stage is 1 after every finished run, whether the test succeeded, got the wrong port or
    // found no router.
    EXPECT_EQ(pane_->wanTests().router().stage(), 1);
    return shown;
  }
  // Reads the log anew on each call, so a waitFor around it sees lines the responder has added
  // since.
  std::string requests() const { return test::readFile(log()); }

  std::unique_ptr<QtRunLoopBridge> bridge_;
  std::unique_ptr<VLNPortMapper> mapper_;
};

TEST_F(RouterTestInTheWindow, TheAgentsPortIsMappedAndUnmapped) {
  // Automatic port, no WAN port: 49160 is asked for, granted and written as the WAN port.
  startResponder("upnp");
  ASSERT_TRUE(responderReady()) << responderOutput();
  openWithRouterConfiguration(0, 0, 0);
  expectShown(runRouterTest(), true, "ROUTER_IS_COMPATIBLE", "ROUTER_TEST_SUCCEEDED", "ROUTER_IS_COMPATIBLE_VERBOSE");
  EXPECT_NE(requests().find("ADD 49160 49160 TCP"), std::string::npos) << requests();
  // The result can be on screen before the mapping is removed, so the deletion is waited for, not
  // looked up once.
  ASSERT_TRUE(test::waitFor(10, [&] { return requests().find("DELETE 49160 TCP") != std::string::npos; })) << requests();
  EXPECT_LT(requests().find("ADD 49160"), requests().find("DELETE 49160"));
  EXPECT_EQ(find<QLineEdit>("_wanPortField")->text(), "49160");
  // The field shows the granted port first; settling lets the write finish before the store is
  // read.
  settle();
  EXPECT_EQ(store_->preferenceWANPort(), 49160);
  resetLab();

  // The router grants 50000 for 49160 with the WAN port field empty: taken as the WAN port.
  startResponder("natpmp", false, "--grant", "50000");
  ASSERT_TRUE(responderReady()) << responderOutput();
  openWithRouterConfiguration(1, 49160, 0);
  expectShown(runRouterTest(), true, "ROUTER_IS_COMPATIBLE", "ROUTER_TEST_SUCCEEDED", "ROUTER_IS_COMPATIBLE_VERBOSE");
  // The fields are the internal port, the wanted external port and the lifetime in seconds. With
  // no WAN port entered, the agent's own port 49160 is asked for, although the router then grants
  // 50000.
  EXPECT_NE(requests().find("MAP TCP 49160 49160 3600"), std::string::npos) << requests();
  EXPECT_EQ(find<QLineEdit>("_wanPortField")->text(), "50000");
  settle();
  EXPECT_EQ(store_->preferenceWANPort(), 50000);
  // NAT-PMP deletes a mapping by a request with external port 0 and lifetime 0, hence "0 0" after
  // the internal port.
  ASSERT_TRUE(test::waitFor(10, [&] { return requests().find("MAP TCP 49160 0 0") != std::string::npos; })) << requests();
}

// The counterpart of the 50000 grant above: once the user has entered 7000, any other port is a
// failure. The unwanted mapping must still be deleted, and 7000 must stay in both the store and
// the field.
TEST_F(RouterTestInTheWindow, AnotherPortThanTheEnteredOneFailsAndTheMappingIsDeleted) {
  startResponder("natpmp", false, "--grant", "50000");
  ASSERT_TRUE(responderReady()) << responderOutput();
  openWithRouterConfiguration(1, 49160, 7000);
  ASSERT_EQ(find<QLineEdit>("_wanPortField")->text(), "7000");
  expectShown(runRouterTest(), false, "ERROR_ROUTER_BAD_EXTERNAL_PORT_SPECIFIED", "ROUTER_TEST_FAILED",
              "ERROR_ROUTER_BAD_EXTERNAL_PORT_SPECIFIED_VERBOSE");
  EXPECT_NE(requests().find("MAP TCP 49160 7000 3600"), std::string::npos) << requests();
  ASSERT_TRUE(test::waitFor(10, [&] { return requests().find("MAP TCP 49160 0 0") != std::string::npos; })) << requests();
  settle();
  EXPECT_EQ(store_->preferenceWANPort(), 7000);
  EXPECT_EQ(find<QLineEdit>("_wanPortField")->text(), "7000");
}

// No responder is started, so nothing answers and the search has to end by its own time limits.
TEST_F(RouterTestInTheWindow, WithoutARouterNoneIsFound) {
  openWithRouterConfiguration(1, 49160, 0);
  expectShown(runRouterTest(), false, "ERROR_ROUTER_NOT_FOUND", "ROUTER_TEST_FAILED", "ERROR_ROUTER_NOT_FOUND_VERBOSE");
}

// ---------------------------------------------------------------------------------------
// The dynamic-DNS test

constexpr const char* kWANAddress = "203.0.113.7";

Value scripted(int status, const std::string& body) {
  Value r = Value::dictionary();
  r.set("status", Value(int32_t(status)));
  r.set("body", Value(body));
  return r;
}

// One stub server and one provider table serve the whole suite, while each test gets its own
// window and stored account. A test scripts the replies, runs the button, and compares the
// server's requests with the count script() returned.
class DynamicDNSTestInTheWindow : public WANTestsFixture {
 protected:
  static void SetUpTestSuite() {
    WANTestsFixture::SetUpTestSuite();
    server_ = new test::LocalHTTPSServer({"127.0.0.1:trusted"});
    // Every service of the resources' provider table at the stub.
    Value table = Value::dictionary();
    for (const char* name : {"DynDNS", "NoIP", "FreeDNS"}) {
      Value entry = Value::dictionary();
      entry.set("ProviderID", Value("test@settings.invalid"));
      entry.set("ServerName", Value(server_->hostPort(0)));
      entry.set("ServerPath", Value("/nic/update"));
      entry.set("UserAgent", Value("HalvoAgent Settings/1"));
      entry.set("AddressCheckScheme", Value("https"));
      entry.set("AddressCheckHost", Value(server_->hostPort(0)));
      entry.set("AddressCheckPath", Value("/ip"));
      entry.set("UpdateURLHosts", Value(Value::Array{Value("127.0.0.1")}));
      table.set(name, entry);
    }
    EXPECT_TRUE(writePropertyListFile(defaultDDNSProviderTablePath(), table, PlistFormat::XML));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ready());
    WANTestsFixture::SetUp();
    store_->setPreferenceUseDynamicDNS(true);
    store_->setPreferenceDynamicDNSService(0);
    store_->setPreferenceDynamicDNSUserName("dynuser");
    // The password is stored for the user name given second. Its spaces must arrive unchanged in
    // the Basic authorization checked below.
    store_->setPreferenceDynamicDNSPassword("dyn pass 7", "dynuser");
    store_->setPreferenceDynamicDNSHostName("home.example.net");
    open([](SettingsPaneEnvironment& env) {
      env.makeDDNSUpdater = [](uint16_t tag, RunLoop& loop) {
        // The real factory picks the updater and only its host lookup is replaced. A null result
        // is passed on as it is, so the window meets a service without an updater just as it would
        // in use.
        std::unique_ptr<VLDDNSUpdater> updater = makeServiceUpdater(tag, loop);
        // The name is nowhere in DNS here: the forced update does not need it.
        if (updater) updater->setHostLookup([](const std::string&) { return std::nullopt; });
        return updater;
      };
    });
    unlock();
  }
  // Sets the answers of both paths and returns the number of requests recorded so far. The caller
  // measures its run against that mark: with 4 before, an address check and one update make 6.
  size_t script(const Value& update, const std::string& check = std::string("Current IP Address: ") + kWANAddress) {
    Value replies = Value::dictionary();
    replies.set("/nic/update", update);
    replies.set("/ip", scripted(200, check));
    server_->script(replies);
    return server_->requests().size();
  }
  ShownResult runDDNSTest() {
    return run("_dynamicDNSTestConfigurationButton", "_dynamicDNSStatusField", "_dynamicDNSWarnIcon");
  }

  static test::LocalHTTPSServer* server_;
};

test::LocalHTTPSServer* DynamicDNSTestInTheWindow::server_ = nullptr;

TEST_F(DynamicDNSTestInTheWindow, TheServicesAnswerIsShownByTheTable) {
  const char* valid = "DDNS_CONFIGURATION_IS_VALID";
  const char* invalid = "ERROR_DDNS_CONFIGURATION_IS_INVALID";
  const char* undetermined = "ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED";
  // Several replies share a status and differ only in the message: badauth, nohost and abuse all
  // read as invalid, while nohost and notfqdn share even the message. An empty reply, or an
  // address check without an address, leaves the configuration undetermined instead.
  struct Case {
    const char* reply;
    const char* check;  // the address check's answer; nullptr: the WAN address
    const char* status;
    const char* message;
    bool succeeded;
  } cases[] = {
      {"good 203.0.113.7", nullptr, valid, "DDNS_CONFIGURATION_IS_VALID_VERBOSE", true},
      {"nochg 203.0.113.7", nullptr, valid, "DDNS_CONFIGURATION_IS_VALID_VERBOSE", true},
      {"badauth", nullptr, invalid, "ERROR_DDNS_CONFIGURATION_BAD_AUTHORIZATION", false},
      {"nohost", nullptr, invalid, "ERROR_DDNS_CONFIGURATION_NO_HOST", false},
      {"notfqdn", nullptr, invalid, "ERROR_DDNS_CONFIGURATION_NO_HOST", false},
      {"abuse", nullptr, invalid, "ERROR_DDNS_CONFIGURATION_ABUSE", false},
      {"911", nullptr, invalid, "ERROR_DDNS_CONFIGURATION_SERVER_NOT_AVAILABLE", false},
      {"badagent", nullptr, invalid, "ERROR_DDNS_CONFIGURATION_IS_INVALID_VERBOSE", false},
      {"", nullptr, undetermined, "ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED_VERBOSE", false},  // no reply: 60
      {"good", "no address here", undetermined, "ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED_VERBOSE", false},  // 51
  };
  // The stored account is sent, not what the fields hold.
  find<QLineEdit>("_dynamicDNSUsernameField")->setText("typed-but-not-stored");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " / " + (c.check ? c.check : "address"));
    // Leaving out the second argument lets script() answer the check with the WAN address.
    const size_t mark = c.check ? script(scripted(200, c.reply), c.check) : script(scripted(200, c.reply));
    const ShownResult shown = runDDNSTest();
    // The titles are the router test's keys; the dynamic-DNS test shows the same ones.
    expectShown(shown, c.succeeded, c.status,
                c.succeeded ? "ROUTER_TEST_SUCCEEDED" : "ROUTER_TEST_FAILED", c.message);
    Value::Array sent = server_->requests();
    // Only cases with a usable address are certain to reach the update, which comes after the
    // address check and so is the last request.
    if (!c.check) {
      ASSERT_EQ(sent.size(), mark + 2) << "the address check and one update";
      const Value& update = sent.back();
      EXPECT_NE(update.find("query")->stringValue().find("hostname=home.example.net"), std::string::npos);
      EXPECT_EQ(update.find("headers")->find("authorization")->stringValue(),
                "Basic ZHludXNlcjpkeW4gcGFzcyA3");  // "dynuser:dyn pass 7"
    }
  }
}

TEST_F(DynamicDNSTestInTheWindow, AServiceWithoutAnUpdaterSendsNothingAndASwitchedOffOneDoesNothing) {
  // The window was opened with service 0. Changing the store alone must be enough for the next
  // run.
  store_->setPreferenceDynamicDNSService(2);
  size_t mark = script(scripted(200, "good"));
  expectShown(runDDNSTest(), false, "ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED", "ROUTER_TEST_FAILED",
              "ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED_VERBOSE");
  // Not even the address check may go out when there is no updater.
  EXPECT_EQ(server_->requests().size(), mark);

  store_->setPreferenceDynamicDNSService(0);
  store_->setPreferenceUseDynamicDNS(false);
  auto* icon = find<ClickableIconImageView>("_dynamicDNSWarnIcon");
  icon->hide();
  // A disabled QPushButton ignores click(), so the button is enabled by hand to make sure the
  // click gets through with dynamic DNS switched off.
  find<QPushButton>("_dynamicDNSTestConfigurationButton")->setEnabled(true);
  find<QPushButton>("_dynamicDNSTestConfigurationButton")->click();
  // The condition never holds, so this processes events for one full second and gives a late
  // result the chance to appear.
  waitForWindow([] { return false; }, 1.0);  // a while: nothing may come
  EXPECT_TRUE(icon->isHidden());
  EXPECT_EQ(server_->requests().size(), mark);
}

}  // namespace
}  // namespace ha
