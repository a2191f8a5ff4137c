/*
 * Runs the router test and the dynamic-DNS test and shows the progress and result of each in its
 * row. RouterTest is a state machine driven by the port mapper's finish-work notifications: it
 * finds the router, adds a mapping, then removes it again. DynamicDNSTest reads the stored account
 * and sends an update from a worker thread. What the mapper's loop and the worker post back to
 * Qt's thread checks alive_ before it touches the test, and the destructors clear that flag.
 */
#include "pane/ui/wan_tests.h"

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
#include "agent/ddns/ddns_updater.h"
#include "net/port_mapper.h"
#include "pane/core/pane_settings_store.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/ui/clickable_icon_image_view.h"
#include "pane/ui/settings_io.h"
#include "platform/run_loop.h"

namespace ha {

namespace {

constexpr uint16_t kRouterTestDefaultPort = 49160;
constexpr const char* kRouterTestFailed = "ROUTER_TEST_FAILED";
constexpr const char* kRouterTestSucceeded = "ROUTER_TEST_SUCCEEDED";

// String-table keys: status is the short text in the result row, while message and title go to
// hooks_.result.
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
      // For codes not listed above, a fatal error blames the configuration; anything else leaves
      // the outcome undetermined.
      if (VLDDNSUpdater::isFatalError(code)) return {invalid, "ERROR_DDNS_CONFIGURATION_IS_INVALID_VERBOSE", kRouterTestFailed};
      return {"ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED", "ERROR_DDNS_CONFIGURATION_IS_UNDETERMINED_VERBOSE",
              kRouterTestFailed};
  }
}

// Stands for "no updater ran" (a tag without one): shown as undetermined.
constexpr int kDDNSNotTested = -1;

}  // namespace

// Gives null for a tag without an updater. The tags here and in classNameFromServiceTag have to
// match: one missing there is turned away before a factory is asked.
std::unique_ptr<VLDDNSUpdater> makeServiceUpdater(uint16_t tag, RunLoop& loop) {
  switch (tag) {
    case 0: return std::make_unique<VLDDNSDynDNSUpdater>(loop);
    case 1: return std::make_unique<VLDDNSFreeDNSUpdater>(loop);
    case 4: return std::make_unique<VLDDNSNoIPUpdater>(loop);
    default: return nullptr;
  }
}

void TestResultRow::showProgress() {
  status->clear();
  status->hide();
  icon->hide();
  progress->show();
}

// Ends what showProgress began. The text may be empty, which leaves the icon alone to tell the
// result.
void TestResultRow::showResult(bool succeeded, const std::string& statusText, const std::string& resourcesFolder) {
  progress->hide();
  icon->setPixmap(QPixmap(QString::fromStdString(resourcesFolder + "/" + (succeeded ? "xaCheck.png" : "Alert16.png"))));
  icon->setProperty("succeeded", succeeded);
  icon->show();
  status->setText(QString::fromStdString(statusText));
  status->show();
}

// ---------------------------------------------------------------------------------------
// The router test

RouterTest::RouterTest(WanTestHooks hooks, VLNPortMapper* mapper, RunLoop* mapperLoop, QPushButton* button,
                       QLineEdit* wanPortField, TestResultRow row)
    : hooks_(std::move(hooks)),
      mapper_(mapper),
      mapperLoop_(mapperLoop),
      button_(button),
      wanPortField_(wanPortField),
      row_(row) {}

// The flag is cleared before endObservation, which waits for the mapper's loop only when it finds
// the flag false.
RouterTest::~RouterTest() {
  *alive_ = false;
  endObservation();
}

void RouterTest::start() {
  // Stage 1 means idle, so a start during a running test does nothing.
  if (!mapper_ || !mapperLoop_ || stage_ != 1) return;
  VLNPortMapper* mapper = mapper_;
  std::weak_ptr<bool> alive = alive_;
  auto observer = [this, alive](const PortMapperNotification& n) {
    if (n.name != kPortMapperDidStartWorkNotification && n.name != kPortMapperDidFinishWorkNotification &&
        n.name != kPortMappingDidChangeMappingStatusNotification)
      return;
    // The observer is called by the mapper, so the work moves to Qt's thread. The name is copied
    // because n is only a reference, and alive is checked there, on the thread that uses the test.
    postToQtThread([this, alive, name = n.name] {
      if (auto living = alive.lock(); living && *living) portMapperNotification(name);
    });
  };
  stage_ = 2;
  button_->setEnabled(false);
  // The facade belongs to its loop's thread: observers and calls go there.
  mapperLoop_->post([mapper, observer, id = observer_] {
    *id = mapper->addObserver("", observer);
    mapper->setProductID("HalvoAgent");
    mapper->start();
  });
}

void RouterTest::endObservation() {
  if (!mapper_ || !mapperLoop_) return;
  // The id is set on the loop's thread: removed there, after the add that set it. An
  // observer left behind for a moment finds the test gone and does nothing.
  auto removed = std::make_shared<std::promise<void>>();
  std::future<void> done = removed->get_future();
  mapperLoop_->post([mapper = mapper_, id = observer_, removed] {
    // exchange leaves 0 behind, so a second call, such as the destructor's after finish(), removes
    // nothing. The same holds for a test that was never started.
    if (uint64_t observer = id->exchange(0)) mapper->removeObserver(observer);
    removed->set_value();
  });
  // A test going away waits, so that nothing it posted outlives the facade it names.
  if (!*alive_ && !mapperLoop_->isCurrentThread()) done.wait_for(std::chrono::seconds(5));
}

// Notifications can still be queued when a test ends; stage 1 drops them, so they cannot bring the
// progress bar back.
void RouterTest::portMapperNotification(const std::string& name) {
  if (stage_ == 1) return;  // a test that has ended
  if (name == kPortMapperDidStartWorkNotification) row_.showProgress();
  if (name == kPortMapperDidFinishWorkNotification) workFinished();
}

void RouterTest::workFinished() {
  VLNPortMapper& mapper = *mapper_;
  // Reports the detailed message first, then lets finish() show the short status and return the
  // test to stage 1. Callers must return right after it.
  auto fail = [&](const char* status, const char* message) {
    hooks_.result(kRouterTestFailed, message);
    stage_ = 5;
    finish(false, status);
  };
  auto post = [&](auto fn) { mapperLoop_->post(fn); };
  // The same notification means something different in each stage: in 2 the search for the router
  // is over, in 3 the mapping was asked for, in 4 its removal was. Stage 6, while the stored
  // settings are read, falls to default, so a notification then cannot start a second read.
  switch (stage_) {
    case 2: {
      if (mapper.externalIPAddress()) {
        // The stored ports and the agent's identifier, read off Qt's thread; the mapping is
        // asked for when they come back.
        stage_ = 6;
        struct Stored {
          uint16_t port = 0, wanPort = 0;
          std::string agentID;
        };
        hooks_.io->read<Stored>(
            [](PaneSettingsStore& store) {
              return Stored{store.preferencePort(), store.preferenceWANPort(), store.preferenceAgentID()};
            },
            [this](Stored stored) {
              if (stage_ != 6) return;  // ended meanwhile
              // A stored port of 0 counts as unset. With neither stored, both sides use 49160;
              // with port 5000 and no WAN port, both use 5000; with WAN port 8080 as well, 8080
              // outside leads to 5000 inside.
              const uint16_t port = stored.port ? stored.port : kRouterTestDefaultPort;
              const uint16_t wanted = stored.wanPort ? stored.wanPort : port;
              Value info = Value::dictionary();
              info.set("active", Value::boolean(true));
              info.set("mappingTitle", Value("HalvoAgent Mapping"));
              info.set("referenceString", Value(stored.agentID));
              mapping_ = std::make_shared<PortMapping>(port, wanted, TransportProtocol::TCP, info);
              // The stage is set before the request is posted, so that the notification it causes
              // is handled as stage 3.
              stage_ = 3;
              // Not waited for: the router's answer is the mapping's status, read in the next stage.
              mapperLoop_->post([m = mapper_, mapping = mapping_] { (void)m->addPortMapping(mapping, false); });
            });
      } else if (mapper.routerIPAddress()) {
        // There is no external address at this point. The router's own address and type only
        // decide which failure is shown.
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
      std::shared_ptr<PortMapping> mapping = mapping_;
      if (mapping->mappingStatus() != MappingStatus::Mapped) {
        fail("ERROR_ROUTER_IS_INCOMPATIBLE", "ERROR_ROUTER_IS_INCOMPATIBLE_VERBOSE");
        return;
      }
      // An empty field or one that is not a number gives 0, meaning that the user asked for no
      // particular port.
      const int entered = wanPortField_->text().trimmed().toInt();
      const uint16_t granted = mapping->externalPort();
      // A different port is a failure only if the user entered one. With 8080 wanted and entered,
      // a grant of 8081 fails; with the field empty, 8081 is accepted and filled in below.
      if (granted != mapping->desiredExternalPort() && entered != 0) {
        // Clean-up after the failure shown here; not waited for.
        post([m = &mapper, mapping] { (void)m->removePortMapping(mapping, false); });
        fail("ERROR_ROUTER_BAD_EXTERNAL_PORT_SPECIFIED", "ERROR_ROUTER_BAD_EXTERNAL_PORT_SPECIFIED_VERBOSE");
        return;
      }
      if (entered == 0) {
        // setText does not emit textEdited, so the new value is not taken for typing and has to be
        // stored here.
        wanPortField_->setText(QString::number(granted));
        hooks_.io->write([granted](PaneSettingsStore& store) { store.setPreferenceWANPort(granted); });
      }
      stage_ = 4;
      // Not waited for: the next stage reads the mapping's status.
      post([m = &mapper, mapping] { (void)m->removePortMapping(mapping, false); });
      return;
    }
    case 4:
      // The test passes only if the mapping can also be taken away again.
      if (mapping_->mappingStatus() != MappingStatus::Unmapped) {
        fail("ERROR_ROUTER_IS_INCOMPATIBLE", "ERROR_ROUTER_IS_INCOMPATIBLE_VERBOSE");
        return;
      }
      hooks_.result(kRouterTestSucceeded, "ROUTER_IS_COMPATIBLE_VERBOSE");
      stage_ = 5;
      finish(true, "ROUTER_IS_COMPATIBLE");
      return;
    case 5:
      finish(true, nullptr);
      return;
    default:
      return;
  }
}

// Common end of success and failure. The observer's removal is posted behind any mapping removal
// already queued on the loop, and that request keeps its own reference to the mapping, so
// resetting mapping_ is harmless to it.
void RouterTest::finish(bool succeeded, const char* statusKey) {
  endObservation();
  row_.showResult(succeeded, statusKey ? hooks_.text(statusKey) : std::string(), hooks_.resourcesFolder);
  mapping_.reset();
  // Back to idle before the refresh, so that the hook sees an ended test. Nothing here enables the
  // button that start() disabled; that is left to the hook.
  stage_ = 1;
  hooks_.refreshControlStates();
}

// ---------------------------------------------------------------------------------------
// The dynamic-DNS test

DynamicDNSTest::DynamicDNSTest(WanTestHooks hooks, UpdaterFactory makeUpdater, QPushButton* button, TestResultRow row)
    : hooks_(std::move(hooks)), makeUpdater_(std::move(makeUpdater)), button_(button), row_(row) {}

DynamicDNSTest::~DynamicDNSTest() { *alive_ = false; }

std::optional<std::string> DynamicDNSTest::classNameFromServiceTag(uint16_t tag) {
  switch (tag) {
    case 0: return "VLDDNSDynDNSUpdater";
    case 1: return "VLDDNSFreeDNSUpdater";
    case 4: return "VLDDNSNoIPUpdater";
    default: return std::nullopt;
  }
}

void DynamicDNSTest::start() {
  if (running_) return;
  running_ = true;
  button_->setEnabled(false);  // at once: a second click starts nothing
  // The stored account, not the fields (which are stored when their edits end), read off
  // Qt's thread in one run of the tool.
  struct Stored {
    bool use = false;
    std::string user, password, host;
    uint16_t tag = 0;
  };
  hooks_.io->read<Stored>(
      [](PaneSettingsStore& store) {
        // Has to live until the lambda returns, so that it spans all the reads below.
        PaneSettingsStore::Snapshot oneRead(store);
        Stored stored;
        stored.use = store.preferenceUseDynamicDNS();
        if (!stored.use) return stored;
        stored.user = store.preferenceDynamicDNSUserName().value_or("");
        // The password is looked up by account name, so the name must be read first.
        stored.password = store.preferenceDynamicDNSPasswordForUserName(stored.user).value_or("");
        stored.host = store.preferenceDynamicDNSHostName().value_or("");
        stored.tag = store.preferenceDynamicDNSService();
        return stored;
      },
      [this](Stored stored) {
        // With dynamic DNS switched off the test ends without a result: the row keeps what it
        // showed, since progress starts only in update().
        if (!stored.use) {
          running_ = false;
          hooks_.refreshControlStates();
          return;
        }
        update(stored.tag, stored.user, stored.password, stored.host);
      });
}

void DynamicDNSTest::update(uint16_t tag, const std::string& user, const std::string& password,
                            const std::string& host) {
  row_.showProgress();
  // An unknown tag, such as 2, ends here as undetermined without starting a thread.
  if (!classNameFromServiceTag(tag) || !makeUpdater_) {
    didEnd(kDDNSNotTested);
    return;
  }
  // The updater turns its own loop while it waits for the service: a worker of its own
  // keeps the window responding meanwhile.
  std::weak_ptr<bool> alive = alive_;
  // The thread is detached and may outlive the test, so it works on copies of the factory and the
  // account. `this` is only passed along and is first used in the lambda posted to Qt's thread,
  // after the alive check.
  std::thread([this, alive, make = makeUpdater_, tag, user, password, host] {
    RunLoop loop;
    std::unique_ptr<VLDDNSUpdater> updater = make(tag, loop);
    const int result = updater ? updater->sendUpdateForHostName(host, user, password, true) : kDDNSNotTested;
    // The updater was built on `loop`, so it must go before the loop does.
    updater.reset();
    postToQtThread([this, alive, result] {
      if (auto living = alive.lock(); living && *living) didEnd(result);
    });
  }).detach();
}

// Runs on Qt's thread, either straight from update() or posted by the worker. running_ is cleared
// before the refresh, so that the hook sees an ended test.
void DynamicDNSTest::didEnd(int result) {
  const DDNSResultRow row = ddnsTestResult(result);
  hooks_.result(row.title, row.message);
  running_ = false;
  // These two codes are the ones ddnsTestResult calls valid; keep both places in step, or the icon
  // and the text will disagree.
  row_.showResult(result == kDDNSUpdated || result == kDDNSNoChange, hooks_.text(row.status), hooks_.resourcesFolder);
  hooks_.refreshControlStates();
}

}  // namespace ha
