// The WAN group's two tests: the router test (a temporary mapping of the agent's port
// through the port-mapper facade, driven by its notifications) and the dynamic-DNS test (one
// forced update with the stored account, on a worker thread). Each shows a progress
// indicator, then a status line and an icon whose click opens the detailed message.
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <future>
#include <thread>

#include "agent/ddns/ddns_dyndns_updater.h"
#include "agent/ddns/ddns_freedns_updater.h"
#include "agent/ddns/ddns_noip_updater.h"
#include "net/port_mapper.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/ui/clickable_icon_image_view.h"
#include "pane/ui/settings_pane.h"
#include "platform/bundle.h"
#include "platform/run_loop.h"

namespace ha {

namespace {

// The port mapped for the test when the stored port is 0.
constexpr uint16_t kRouterTestDefaultPort = 49160;
constexpr const char* kRouterTestFailed = "ROUTER_TEST_FAILED";
constexpr const char* kRouterTestSucceeded = "ROUTER_TEST_SUCCEEDED";

// Keys into the string table, not texts: the status line, then the message and title of the alert
// behind the icon.
struct DDNSResultRow {
  const char* status;
  const char* message;
  const char* title;
};

// The service's answer as the test shows it.
DDNSResultRow ddnsTestResult(int code) {
  const char* invalid = "ERROR_DDNS_CONFIGURATION_IS_INVALID";
  switch (code) {
    case kDDNSUpdated:
    // An unchanged address counts as success too: the service accepted the account, which is what
    // the test asks.
    case kDDNSNoChange:
      return {"DDNS_CONFIGURATION_IS_VALID", "DDNS_CONFIGURATION_IS_VALID_VERBOSE", kRouterTestSucceeded};
    case kDDNSBadAuthorization:
      return {invalid, "ERROR_DDNS_CONFIGURATION_BAD_AUTHORIZATION", kRouterTestFailed};
    case kDDNSNotFullyQualified:
    case kDDNSNoSuchHost:
      return {invalid, "ERROR_DDNS_CONFIGURATION_NO_HOST", kRouterTestFailed};
    case kDDNSAbuse:
      return {invalid, "ERROR_DDNS_CONFIGURATION_ABUSE", kRouterTestFailed};
    case kDDNSProviderDown:
      return {invalid, "ERROR_DDNS_CONFIGURATION_SERVER_NOT_AVAILABLE", kRouterTestFailed};
    default:
      // Codes without a row of their own are split by the updater's own rule: a fatal one blames
      // the configuration, any other leaves the result open.
      if (VLDDNSUpdater::isFatalError(code)) return {invalid, "ERROR_DDNS_CONFIGURATION_IS_INVALID_VERBOSE", kRouterTestFailed};
      return {"ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED", "ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED_VERBOSE",
              kRouterTestFailed};
  }
}

// Stands for "no updater ran" (a tag without one): shown as undetermined.
constexpr int kDDNSNotTested = -1;

}  // namespace

// The test uses this only to learn whether a tag has an updater. Its tags (0, 1 and 4) must stay
// the same as those in makeServiceUpdater: a tag missing here ends the test before any updater is
// made.
std::optional<std::string> ComVelltechnologiesPreferenceHalvosync::classNameFromServiceTag(uint16_t tag) {
  switch (tag) {
    case 0: return "VLDDNSDynDNSUpdater";
    case 1: return "VLDDNSFreeDNSUpdater";
    case 4: return "VLDDNSNoIPUpdater";
    default: return std::nullopt;
  }
}

// The caller owns the updater, which is made on the given loop, so the loop must outlive it. Null
// stands for a tag without an updater.
std::unique_ptr<VLDDNSUpdater> makeServiceUpdater(uint16_t tag, RunLoop& loop) {
  switch (tag) {
    case 0: return std::make_unique<VLDDNSDynDNSUpdater>(loop);
    case 1: return std::make_unique<VLDDNSFreeDNSUpdater>(loop);
    case 4: return std::make_unique<VLDDNSNoIPUpdater>(loop);
    default: return nullptr;
  }
}

// Clears away the previous result, so that an old status or icon does not stand beside the running
// indicator. showTestResult undoes it.
void ComVelltechnologiesPreferenceHalvosync::showTestProgress(const char* statusOutlet, const char* iconOutlet,
                                                              const char* progressOutlet) {
  auto* status = outlet<QLabel>(statusOutlet);
  status->clear();
  status->hide();
  outlet<QLabel>(iconOutlet)->hide();
  outlet<QProgressBar>(progressOutlet)->show();
}

void ComVelltechnologiesPreferenceHalvosync::showTestResult(const char* statusOutlet, const char* iconOutlet,
                                                            const char* progressOutlet, bool succeeded,
                                                            const std::string& statusText) {
  outlet<QProgressBar>(progressOutlet)->hide();
  auto* icon = outlet<QLabel>(iconOutlet);
  icon->setPixmap(QPixmap(QString::fromStdString(env_.bundle->resourcesFolder() + "/" +
                                                 (succeeded ? "xaCheck.png" : "Alert16.png"))));
  // Keeps the outcome on the icon itself, readable without comparing pixmaps.
  icon->setProperty("succeeded", succeeded);
  icon->show();
  auto* status = outlet<QLabel>(statusOutlet);
  status->setText(QString::fromStdString(statusText));
  status->show();
}

// Keeps keys, which are looked up when the alert is opened. Both tests write this one pair.
void ComVelltechnologiesPreferenceHalvosync::setTestResult(const char* titleKey, const char* messageKey) {
  errorMsgTitle_ = titleKey;
  errorMsg_ = messageKey;
}

void ComVelltechnologiesPreferenceHalvosync::configureRouterWarnIconClicked() {
  // Empty until a test has left a result; a click before that does nothing.
  if (!errorMsgTitle_.empty()) showAlertWithTitle(errorMsgTitle_, errorMsg_);
}

// ---------------------------------------------------------------------------------------
// The router test

void ComVelltechnologiesPreferenceHalvosync::testRouterButtonClicked() {
  // routerTestStage_ runs 1 idle, 2 waiting for the router's addresses, 3 waiting for the mapping,
  // 4 waiting for its removal, 5 result known. Only an idle test can start.
  if (!env_.portMapper || !env_.portMapperLoop || routerTestStage_ != 1) return;
  VLNPortMapper* mapper = env_.portMapper;
  std::weak_ptr<bool> alive = alive_;
  // Called on the facade's thread, so it touches nothing of the window there: it copies the name
  // and posts it. The alive flag is tested on Qt's thread, just before the window is used.
  auto observer = [this, alive](const PortMapperNotification& n) {
    if (n.name != kPortMapperDidStartWorkNotification && n.name != kPortMapperDidFinishWorkNotification &&
        n.name != kPortMappingDidChangeMappingStatusNotification)
      return;
    postToQtThread([this, alive, name = n.name] {
      if (auto living = alive.lock(); living && *living) portMapperNotification(name);
    });
  };
  // Set before anything is posted, so that a second click is refused and the first finished work
  // is judged as stage 2.
  routerTestStage_ = 2;
  outlet<QPushButton>("_testRouterButton")->setEnabled(false);
  // The facade belongs to its loop's thread: observers and calls go there.
  env_.portMapperLoop->post([mapper, observer, id = portMapperObserver_] {
    *id = mapper->addObserver("", observer);
    // The observer is added before start(), or the first notifications could be missed.
    mapper->setProductID("HalvoAgent");
    mapper->start();
  });
}

void ComVelltechnologiesPreferenceHalvosync::endRouterObservation() {
  if (!env_.portMapper || !env_.portMapperLoop) return;
  // The id is set on the loop's thread: removed there, after the add that set it. An
  // observer left behind for a moment finds the window gone and does nothing.
  auto removed = std::make_shared<std::promise<void>>();
  // Waited for only when the window is closing, and then for 5 seconds at most. On the loop's own
  // thread there is no wait, because it would hold up the very call it waits for.
  std::future<void> done = removed->get_future();
  env_.portMapperLoop->post([mapper = env_.portMapper, id = portMapperObserver_, removed] {
    // Taking the id and leaving 0 lets this function be called more than once: a later call finds
    // 0 and removes nothing.
    if (uint64_t observer = id->exchange(0)) mapper->removeObserver(observer);
    // The promise is shared because this may run after endRouterObservation has returned without
    // waiting.
    removed->set_value();
  });
  // A closing window waits, so that nothing it posted outlives the facade it names.
  if (!*alive_ && !env_.portMapperLoop->isCurrentThread()) done.wait_for(std::chrono::seconds(5));
}

void ComVelltechnologiesPreferenceHalvosync::portMapperNotification(const std::string& name) {
  if (routerTestStage_ == 1) return;  // a test that has ended
  if (name == kPortMapperDidStartWorkNotification) routerWorkStarted();
  if (name == kPortMapperDidFinishWorkNotification) routerWorkFinished();
}

void ComVelltechnologiesPreferenceHalvosync::routerWorkStarted() {
  showTestProgress("_configureRouterStatusField", "_configureRouterWarnIcon", "_configureRouterProgress");
}

// Each finished piece of work moves the test one step: from 2, ask for the mapping; from 3, check
// it and ask for its removal; from 4, check the removal and report. A failure ends the test at
// once.
void ComVelltechnologiesPreferenceHalvosync::routerWorkFinished() {
  VLNPortMapper& mapper = *env_.portMapper;
  // Ends the test completely, dropping routerTestMapping_ and setting the stage back to 1, so a
  // caller must return right after it.
  auto fail = [&](const char* status, const char* message) {
    setTestResult(kRouterTestFailed, message);
    routerTestStage_ = 5;
    finishRouterTest(false, status);
  };
  auto post = [&](auto fn) { env_.portMapperLoop->post(fn); };
  switch (routerTestStage_) {
    case 2: {
      // Without an external address the failure is narrowed down: a router of no known mapping
      // type, a router without a WAN address, or no router found.
      if (mapper.externalIPAddress()) {
        PaneSettingsStore& store = *env_.store;
        const uint16_t storedPort = store.preferencePort(), storedWANPort = store.preferenceWANPort();
        // With nothing stored, both ports are 49160. A stored port of 5000 and no WAN port ask for
        // 5000 on both sides; a stored WAN port of 6000 changes only the outer one.
        const uint16_t port = storedPort ? storedPort : kRouterTestDefaultPort;
        const uint16_t wanted = storedWANPort ? storedWANPort : port;
        Value info = Value::dictionary();
        info.set("active", Value::boolean(true));
        info.set("mappingTitle", Value("HalvoAgent Mapping"));
        info.set("referenceString", Value(store.preferenceAgentID()));
        routerTestMapping_ = std::make_shared<PortMapping>(port, wanted, TransportProtocol::TCP, info);
        // Moved on before the request is posted, so that the notification ending this work finds
        // stage 3.
        routerTestStage_ = 3;
        post([m = &mapper, mapping = routerTestMapping_] { m->addPortMapping(mapping, false); });
      } else if (mapper.routerIPAddress()) {
        if (mapper.routerType() == kRouterTypeNone)
          fail("ERROR_ROUTER_IS_INCOMPATIBLE", "ERROR_ROUTER_IS_INCOMPATIBLE_VERBOSE");
        else
          fail("ERROR_ROUTER_HAS_NO_WAN_IP", "ERROR_ROUTER_HAS_NO_WAN_IP_VERBOSE");
      } else {
        fail("ERROR_ROUTER_NOT_FOUND", "ERROR_ROUTER_NOT_FOUND_VERBOSE");
      }
      return;
    }
    case 3: {
      // A copy of its own, because fail() resets the member while this case still uses the
      // mapping.
      std::shared_ptr<PortMapping> mapping = routerTestMapping_;
      if (mapping->mappingStatus() != MappingStatus::Mapped) {
        fail("ERROR_ROUTER_IS_INCOMPATIBLE", "ERROR_ROUTER_IS_INCOMPATIBLE_VERBOSE");
        return;
      }
      auto* wanField = outlet<QLineEdit>("_wanPortField");
      // An empty or non-numeric field gives 0, which below means that the user asked for no
      // particular port.
      const int entered = wanField->text().trimmed().toInt();
      const uint16_t granted = mapping->externalPort();
      // Another port than the one wanted is a failure only if the user entered one. With 8000
      // wanted and 8001 granted, a filled field fails the test, while an empty one takes over
      // 8001.
      if (granted != mapping->desiredExternalPort() && entered != 0) {
        // The mapping is given back before the test ends. The posted call holds its own reference,
        // so the mapping outlives the reset in finishRouterTest.
        post([m = &mapper, mapping] { m->removePortMapping(mapping, false); });
        fail("ERROR_ROUTER_BAD_EXTERNAL_PORT_SPECIFIED", "ERROR_ROUTER_BAD_EXTERNAL_PORT_SPECIFIED_VERBOSE");
        return;
      }
      // The granted port goes both into the field and into the store, so the two agree.
      if (entered == 0) {
        wanField->setText(QString::number(granted));
        env_.store->setPreferenceWANPort(granted);
      }
      // The mapping served only the test. Success is reported once its removal has been confirmed
      // too, in stage 4.
      routerTestStage_ = 4;
      post([m = &mapper, mapping] { m->removePortMapping(mapping, false); });
      return;
    }
    case 4:
      if (routerTestMapping_->mappingStatus() != MappingStatus::Unmapped) {
        fail("ERROR_ROUTER_IS_INCOMPATIBLE", "ERROR_ROUTER_IS_INCOMPATIBLE_VERBOSE");
        return;
      }
      setTestResult(kRouterTestSucceeded, "ROUTER_IS_COMPATIBLE_VERBOSE");
      routerTestStage_ = 5;
      finishRouterTest(true, "ROUTER_IS_COMPATIBLE");
      return;
    case 5:
      finishRouterTest(true, nullptr);
      return;
    default:
      return;
  }
}

// Shared end of success and failure; a null statusKey leaves the status line empty. Observation
// ends first, and notifications already posted to Qt's thread are dropped by
// portMapperNotification once the stage is 1.
void ComVelltechnologiesPreferenceHalvosync::finishRouterTest(bool succeeded, const char* statusKey) {
  endRouterObservation();
  showTestResult("_configureRouterStatusField", "_configureRouterWarnIcon", "_configureRouterProgress", succeeded,
                 statusKey ? text(statusKey) : std::string());
  routerTestMapping_.reset();
  routerTestStage_ = 1;
  // Comes last, because the control states should be worked out with the test already idle.
  refreshControlStates();
}

// ---------------------------------------------------------------------------------------
// The dynamic-DNS test

void ComVelltechnologiesPreferenceHalvosync::dynamicDNSTestConfigurationClicked() {
  // Set and cleared on Qt's thread, so a plain flag is enough to keep a second test from starting.
  if (ddnsTestRunning_) return;
  PaneSettingsStore& store = *env_.store;
  PaneSettingsStore::Snapshot oneRead(store);
  if (!store.preferenceUseDynamicDNS()) return;
  // The stored account, not the fields (which are stored as they are typed).
  const std::string user = store.preferenceDynamicDNSUserName().value_or("");
  // Looked up under the stored user name. Anything missing from the account becomes an empty
  // string and is sent as such, leaving the verdict to the service.
  const std::string password = store.preferenceDynamicDNSPasswordForUserName(user).value_or("");
  const std::string host = store.preferenceDynamicDNSHostName().value_or("");
  const uint16_t tag = store.preferenceDynamicDNSService();
  showTestProgress("_dynamicDNSStatusField", "_dynamicDNSWarnIcon", "_dynamicDNSProgress");
  // Set before the early end below as well, since dynamicDNSTestDidEnd is what clears it.
  ddnsTestRunning_ = true;
  outlet<QPushButton>("_dynamicDNSTestConfigurationButton")->setEnabled(false);
  // With no updater to run, the test ends here without a thread, by the same path as a real
  // result.
  if (!classNameFromServiceTag(tag) || !env_.makeDDNSUpdater) {
    dynamicDNSTestDidEnd(kDDNSNotTested);
    return;
  }
  // The updater turns its own loop while it waits for the service: a worker of its own
  // keeps the window responding meanwhile.
  std::weak_ptr<bool> alive = alive_;
  // The thread gets copies of the account and of the factory, and uses the window only through the
  // posted call, after the alive test. It is detached, so closing the window need not wait for the
  // service.
  std::thread([this, alive, make = env_.makeDDNSUpdater, tag, user, password, host] {
    RunLoop loop;
    std::unique_ptr<VLDDNSUpdater> updater = make(tag, loop);
    const int result = updater ? updater->sendUpdateForHostName(host, user, password, true) : kDDNSNotTested;
    // Let go before the result is posted and while the loop it was made on still exists.
    updater.reset();
    postToQtThread([this, alive, result] {
      if (auto living = alive.lock(); living && *living) dynamicDNSTestDidEnd(result);
    });
  }).detach();
}

void ComVelltechnologiesPreferenceHalvosync::dynamicDNSTestDidEnd(int result) {
  const DDNSResultRow row = ddnsTestResult(result);
  setTestResult(row.title, row.message);
  // Cleared before refreshControlStates, so that the states are worked out with the test over.
  ddnsTestRunning_ = false;
  showTestResult("_dynamicDNSStatusField", "_dynamicDNSWarnIcon", "_dynamicDNSProgress",
                 result == kDDNSUpdated || result == kDDNSNoChange, text(row.status));
  refreshControlStates();
}

}  // namespace ha
