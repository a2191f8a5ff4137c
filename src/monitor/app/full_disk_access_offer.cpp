/*
 * Decides when to mention missing full disk access and runs the assistant that follows. The
 * heartbeat schedules a delayed check, which may post a notification; choosing its action leads,
 * after another delay, to the assistant, whose step 3 calls back into confirm. Both decisions are
 * made on freshly gathered inputs when the timer fires, not when it was set. The timers belong to
 * the context object yet capture this, so the offer must still exist whenever they can fire.
 */
#include "monitor/app/full_disk_access_offer.h"

#include <QLocale>
#include <QTimer>

#include "base/console_log.h"
#include "monitor/error_notifications.h"
#include "platform/bundle.h"
#include "platform/distributed_notifications.h"
#include "platform/process_list.h"
#include "platform/system_paths.h"

namespace ha {

namespace {

constexpr const char* kAgentProcessName = "HalvoAgentRemote";

}  // namespace

FullDiskAccessOffer::FullDiskAccessOffer(Hooks hooks)
    : hooks_(std::move(hooks)), notifications_([this](const std::string& key) {
        if (key == kFullDiskAccessActionKey)
          QTimer::singleShot(1000, hooks_.context, [this] { presentAssistantIfNecessary(); });
      }) {}

void FullDiskAccessOffer::heartbeat(bool running, bool statusLoaded) {
  // A running agent without full disk access is told of once, a little after it is seen.
  if (statusLoaded && running && !presentedNotification_ && !checkScheduled_) {
    checkScheduled_ = true;
    QTimer::singleShot(5000, hooks_.context, [this] {
      checkScheduled_ = false;
      presentNotificationIfNecessary();
    });
  }
  // Once the agent stops, its next run may be told of again.
  if (!running) presentedNotification_ = false;
}

FullDiskAccessOfferInputs FullDiskAccessOffer::inputs(const AgentState* snapshot) {
  FullDiskAccessOfferInputs in;
  in.snapshot = snapshot;
  in.agentProcessExists = isDaemonRunning();
  in.notificationPresented = presentedNotification_;
  in.dontCheck = hooks_.preferences->dontCheckForFullDiskAccess();
  // A closed assistant stays in memory until it is replaced, so having the object is not enough;
  // it must also be active.
  in.assistantOpen = assistant_ && assistant_->assistantActive();
  return in;
}

void FullDiskAccessOffer::presentNotificationIfNecessary() {
  // Holding the shared pointer keeps the state alive while inputs carries only a raw pointer to
  // it.
  auto state = hooks_.agentState();
  if (!shouldPresentFullDiskAccessNotification(inputs(state.get()))) {
    logf("Full disk access: no notification needed");
    return;
  }
  // The body is escaped because post sends it on as given.
  notifications_.post(hooks_.text("FULL_DISK_ACCESS_TITLE"), escapedNotificationMarkup(hooks_.text("FDA_REQUIRED_MSG")),
                      {{kFullDiskAccessActionKey, hooks_.text("FIX")}});
  presentedNotification_ = true;
}

void FullDiskAccessOffer::presentAssistantIfNecessary() {
  auto state = hooks_.agentState();
  if (!shouldPresentFullDiskAccessAssistant(inputs(state.get()))) {
    logf("Full disk access: no assistant needed");
    return;
  }
  FullDiskAccessAssistant::Hooks hooks;
  hooks.text = hooks_.text;
  hooks.resource = [](const std::string& name) { return Bundle::main().pathForResource(name); };
  hooks.confirmFullDiskAccess = [this](std::function<void(bool)> granted) { confirm(std::move(granted)); };
  hooks.becameActive = [] { DistributedNotificationCenter::shared().post(kNotificationFlushStatus); };
  hooks.closed = [this](bool dontShowAgain) {
    if (dontShowAgain) hooks_.preferences->setDontCheckForFullDiskAccess(true);
  };
  // Replaces and destroys an earlier, already closed window.
  assistant_ = std::make_unique<FullDiskAccessAssistant>(
      std::move(hooks), kAgentProcessName, SystemPaths::get(SystemPath::ProgramsDir) + "/" + kAgentProcessName,
      assistantLanguageSuffix(QLocale::system().name().toStdString()));
  assistant_->show();
  assistant_->raise();
  assistant_->activateWindow();
}

void FullDiskAccessOffer::confirm(std::function<void(bool)> granted) {
  // A tenth of a second between asks, 51 asks at most; the first status that differs from
  // the one before answers.
  auto before = hooks_.agentState();
  // Kept on the heap because the asking goes on from timers after confirm has returned. The
  // function holds a pointer to itself, a cycle that must be broken once the answer is given.
  auto ask = std::make_shared<std::function<void(int)>>();
  *ask = [this, before, granted = std::move(granted), ask](int pass) {
    DistributedNotificationCenter::shared().post(kNotificationFlushStatus);
    QTimer::singleShot(100, hooks_.context, [this, before, granted, ask, pass] {
      auto latest = hooks_.agentState();
      // Pointers are compared, not contents, so a newly loaded status counts even if it says the
      // same. At pass 51, after about 5.1 seconds, the latest status answers even if unchanged.
      if (pass < 51 && latest == before) return (*ask)(pass + 1);
      *ask = nullptr;  // lets go of itself
      // No status at all counts as not granted.
      granted(latest && latest->fullDiskAccess);
    });
  };
  (*ask)(1);
}

}  // namespace ha
