/*
 * Keeps a tray icon and its menu in step with an agent's status file. Folder events only mark the
 * reader as changed; a 1 s heartbeat then asks it for the state, rebuilds the menus, updates the
 * queue of icon tags and shows the tag the queue yields. Opening a menu pauses the heartbeat and
 * counts as having seen what the icon announced, through the same queue and flash flags. A quit
 * message sets a flag that a later heartbeat acts on, while a signal ends the program directly;
 * both go through shutdown().
 */
#include "monitor/app/monitor_daemon.h"

#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QLocale>
#include <cstring>
#include <thread>

#include "base/console_log.h"
#include "monitor/app/computer_icon.h"
#include "pane/update/host_reachability.h"
#include "pane/update/ui/version_checker_ui.h"
#include "platform/bundle.h"
#include "platform/process_list.h"
#include "platform/process_spawn.h"
#include "platform/status_file_io.h"
#include "platform/system_paths.h"

namespace ha {

namespace {

constexpr const char* kStatusFileName = ".ha_running_status";
constexpr const char* kMonitorStringTable = "Monitor";
constexpr const char* kSettingsProgramName = "halvoagent-settings";
constexpr const char* kMonitorVersion = "1.9.7";

const std::map<int32_t, const char*> kIconNames = {
    {kIconAgentRunning, "HAMStatusBar_Active-TM.png"},
    {kIconAgentStopped, "HAMStatusBar_Inactive-TM.png"},
    {kIconConnections, "HAMStatusBar_Active_Connections-TM.png"},
    {kIconUpdateAgentRunning, "HAMStatusBar_Active_UpdateAvailable-TM.png"},
    {kIconUpdateAgentStopped, "HAMStatusBar_Inactive_UpdateAvailable-TM.png"},
    {kIconNewErrors, "HAMStatusBar_Active_Errors-TM.png"},
};

std::string statusFolder() { return SystemPaths::get(SystemPath::SupportDir); }

// "Dec 14, 2026 at 9:05:03 AM UTC": the locale's long date without the weekday, and its
// long time.
std::string mediumDateLongTime(double secondsSince2001) {
  // Status times count from 2001 and Qt's from 1970, hence the shift; the cast drops fractions of
  // a second.
  QDateTime when = QDateTime::fromSecsSinceEpoch(qint64(secondsSince2001 + kSecondsFrom1970To2001));
  QLocale locale;
  QString dateFormat = locale.dateFormat(QLocale::LongFormat);
  // "dddd, MMMM d, yyyy" becomes "MMM d, yyyy"; the second removal is for locales that put no
  // comma after the weekday.
  dateFormat.remove(QStringLiteral("dddd, ")).remove(QStringLiteral("dddd ")).replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return (locale.toString(when.date(), dateFormat) + " " + locale.toString(when.time(), QLocale::LongFormat))
      .toStdString();
}

}  // namespace

// The menu asks for its texts while later members do not exist yet, so text() must not come to
// depend on any member.
MonitorDaemon::MonitorDaemon(int signalFd)
    : preferences_(MonitorPreferences::defaultFolder()),
      reader_(statusFolder() + "/" + kStatusFileName),
      statusWatch_(statusFolder(), kStatusFileName),
      signalFd_(signalFd),
      menu_([this](const std::string& key) { return text(key); }) {
  // Comes before arm(), so that the watch starts with the file already in place where this user
  // may create it.
  writePlaceholderIfMissing();
  statusWatch_.arm();
  if (statusWatch_.fd() >= 0) {
    statusNotifier_ = std::make_unique<QSocketNotifier>(statusWatch_.fd(), QSocketNotifier::Read);
    QObject::connect(statusNotifier_.get(), &QSocketNotifier::activated, [this] { statusFolderChanged(); });
  }
  signalNotifier_ = std::make_unique<QSocketNotifier>(signalFd_, QSocketNotifier::Read);
  QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, [this] { signalReceived(); });

  // The heartbeat timer starts after 1 s and first fires 1 s later, so the first tick comes about
  // 2 s after construction.
  QTimer::singleShot(1000, [this] { observerActive(); });
  quitObserver_ = DistributedNotificationCenter::shared().addObserver(
      kNotificationMonitorShouldQuit,
      [this](const std::string&, const NotificationInfo&, uid_t sender) {
        // Only the sender is carried over to Qt's thread: shouldQuit_ is a plain bool that the
        // heartbeat reads there.
        postToQtThread([this, sender] { quitMessageReceived(sender); });
      },
      bridge_.loop());
  clockWatch_.start(bridge_.loop(), [](ClockWatch::Change) { postToQtThread([] { tzset(); }); });
  // Two separate marks: this one, for errors seen in the menu, comes from the preferences, while
  // the one for posted notifications starts afresh at each launch.
  lastAlertedErrorDate_ = preferences_.lastAlertedErrorDate();
  lastNotificationShownDate_ = double(::time(nullptr)) - kSecondsFrom1970To2001;
  createComputerIcon();

  MenuAgentSwitch::Hooks switchHooks;
  switchHooks.activeSessionCount = [this] {
    auto state = reader_.agentState();
    return state ? state->activeSessionCount() : 0;
  };
  switchHooks.setItemTitle = [this](const std::string& title) {
    menu_.item(kMenuStartStop)->setText(QString::fromStdString(title));
  };
  // The temporary from agentState() lives until the call returns, which is long enough because
  // rebuildMenus() does not keep the pointer.
  switchHooks.progressChanged = [this] { rebuildMenus(reader_.agentState().get()); };
  switchHooks.text = [this](const std::string& key) { return text(key); };
  agentSwitch_ = std::make_unique<MenuAgentSwitch>(std::move(switchHooks), &tray_);
  menu_.onStartStop = [this] { agentSwitch_->toggle(); };
  menu_.onPreferences = [this] { openPreferences(); };
  // Has to precede installStatusItem(), whose first rebuild asks updateChecks_ whether an update
  // is available.
  startUpdateChecks();
  installStatusItem();
  // Replaces the title set by the rebuild without a snapshot: here the process itself decides
  // between stop and start.
  menu_.item(kMenuStartStop)->setText(QString::fromStdString(text(isDaemonRunning() ? "STOP_AGENT" : "START_AGENT")));
  logf("HalvoAgent Monitor v%s is running.", kMonitorVersion);
}

MonitorDaemon::~MonitorDaemon() { shutdown(); }

std::string MonitorDaemon::text(const std::string& key) const {
  return Bundle::main().localizedString(key, kMonitorStringTable);
}

void MonitorDaemon::writePlaceholderIfMissing() {
  // The support folder is root's: the agent writes its own placeholder, and the monitor
  // only where it may write (a development root).
  std::string path = reader_.path();
  // An existing file is left alone whatever it holds, and a folder without write access is passed
  // over without a message.
  if (access(path.c_str(), F_OK) == 0 || access(statusFolder().c_str(), W_OK) != 0) return;
  writeStatusPropertyList(path, Value::dictionary(), 0644);
}

void MonitorDaemon::installStatusItem() {
  for (const auto& [tag, name] : kIconNames)
    if (auto path = Bundle::main().pathForResource(name)) icons_[tag] = QIcon(QString::fromStdString(*path));
  // agentActive_ is still false during construction, so the stopped icon stands until the
  // heartbeat knows better.
  setCurrentMenuImageByTag(agentActive_ ? kIconAgentRunning : kIconAgentStopped);
  tray_.setToolTip(QStringLiteral("HalvoAgent Monitor"));
  tray_.setContextMenu(menu_.menu());
  // A left click opens the menu too.
  QObject::connect(&tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_.menu()->popup(tray_.geometry().bottomLeft());
  });
  // The update submenu is left out: opening it acknowledges nothing, and the main menu it hangs
  // from already pauses the heartbeat.
  for (QMenu* m : {menu_.menu(), menu_.connectionsMenu(), menu_.recentConnectionsMenu(), menu_.errorsMenu()}) {
    QObject::connect(m, &QMenu::aboutToShow, [this, m] { menuWillOpen(m); });
    QObject::connect(m, &QMenu::aboutToHide, [this, m] { menuDidClose(m); });
  }
  rebuildMenus(nullptr);
  // Without a tray host yet (the panel starts later, or restarts), try again every 2 s;
  // the heartbeat runs meanwhile.
  auto showWhenHosted = [this] {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    trayRetryTimer_.stop();
    tray_.show();
  };
  QObject::connect(&trayRetryTimer_, &QTimer::timeout, showWhenHosted);
  // Started before the first try, so that a try that succeeds at once also stops the timer.
  trayRetryTimer_.start(2000);
  showWhenHosted();
}

void MonitorDaemon::startUpdateChecks() {
  UpdateSettings settings = UpdateSettings::fromBundle(Bundle::main());
  // Taken out before the settings are moved into the checker.
  const std::string host = hostOfAddress(settings.scriptAddress);
  updateChecker_ = std::make_unique<VLNVersionChecker>(std::move(settings), bridge_.loop());
  // The product checked and named in every update text is the one users install and know
  // by name: the settings application's bundle ("HalvoAgent"), not the agent's own.
  Bundle product(SystemPaths::get(SystemPath::ResourcesDir) + "/settings");
  // A missing key or a value that is not a string gives an empty text. The lambda refers to the
  // local bundle and must not outlive this function.
  auto info = [&product](const char* key) {
    auto v = product.infoValue(key);
    return v && v->isString() ? v->stringValue() : std::string();
  };
  updateChecks_ = std::make_unique<MonitorUpdateChecks>(
      *updateChecker_, preferences_, *this,
      [this] { return std::make_unique<VLNVersionCheckerUIDelegate>(bridge_.loop()); }, bridge_.loop(),
      [host] { return hostIsReachable(host); }, info("CFBundleName"), info("CFBundleShortVersionString"));
  // Lets the menu show the outcome of a manual check right away instead of at the next heartbeat.
  auto afterUpdateAction = [this] { rebuildMenus(reader_.agentState().get()); };
  menu_.onCheckForUpdates = [this, afterUpdateAction] {
    updateChecks_->doManualCheckForUpdates();
    afterUpdateAction();
  };
  menu_.onDownloadUpdate = [this] { updateChecks_->downloadUpdate(); };
  updateChecks_->start();
}

void MonitorDaemon::setDownloadItemTitle(const std::string& title) {
  if (QAction* item = menu_.item(kMenuDownloadUpdate)) item->setText(QString::fromStdString(title));
}

void MonitorDaemon::observerActive() {
  auto state = reader_.agentState();
  // Sets the starting point, so that an agent already running is not taken for a change at the
  // first tick.
  agentActive_ = state && state->running;
  QObject::connect(&heartbeatTimer_, &QTimer::timeout, [this] { heartbeat(); });
  heartbeatTimer_.start(1000);
  reader_.markChanged();
}

void MonitorDaemon::statusFolderChanged() {
  if (statusWatch_.consume()) reader_.markChanged();
}

// All changes to the queue come before the single advance() near the end, so the icon shown
// reflects this tick's state. The early return for an open menu also holds back a quit request
// until the menus are closed.
void MonitorDaemon::heartbeat() {
  // The menu's own refresh covers the time a menu is open (the heartbeat pauses then, as
  // the timers of a tracked menu do elsewhere).
  if (!openMenus_.empty()) return;
  // A folder that was missing, or went away, is watched again once it is back; whatever
  // happened in it meanwhile is read.
  if (!statusWatch_.armed() && statusWatch_.arm()) reader_.markChanged();
  if (updateChecks_) {
    updateChecks_->heartbeat();
    // Item 101 or 108, also after a choice in the update interface.
    if (updateChecks_->updateIsAvailable() != shownUpdateAvailable_) rebuildMenus(reader_.agentState().get());
  }

  // Holds the snapshot for the whole tick; the raw pointer below is null when there is no state.
  auto state = reader_.agentState();
  const AgentState* snapshot = state.get();
  bool running = snapshot && snapshot->running;
  // Asked after agentState(), which may do the loading, and kept in a local because the flag is
  // cleared before fullDiskAccess_ needs it.
  const bool loaded = reader_.wasLoaded();
  if (loaded) {
    rebuildMenus(snapshot);
    reader_.clearWasLoaded();
  }
  fullDiskAccess_.heartbeat(running, loaded);

  if (snapshot && snapshot->activeSessionCount() >= 1)
    statusQueue_.add(kIconConnections);
  else
    statusQueue_.remove(kIconConnections);

  // The error icon outlasts the tick that added it: it goes when the errors submenu opens or the
  // list of errors is empty. With errors present but none new, neither branch acts.
  if (newErrorsAreAvailable(snapshot, lastAlertedErrorDate_)) {
    statusQueue_.add(kIconNewErrors);
    flashForErrors_ = true;
    setMenuShouldFlash(true);
    if (preferences_.postNotifications()) showNewErrorNotifications(snapshot);
  } else if (!snapshot || snapshot->recentErrorsCount() < 1) {
    statusQueue_.remove(kIconNewErrors);
  }

  // The agent's plain icon shares the queue with others only while flashing, to alternate with
  // them. With running and connections queued and no flash, running is dropped and the connections
  // icon stays still; with only errors queued and a flash, the plain icon is added so that the two
  // take turns.
  if (statusQueue_.contains(kIconAgentRunning) || statusQueue_.contains(kIconAgentStopped)) {
    if (!menuShouldFlash() && statusQueue_.tags().size() > 1) {
      statusQueue_.remove(kIconAgentRunning);
      statusQueue_.remove(kIconAgentStopped);
    }
  } else if (menuShouldFlash() || statusQueue_.tags().empty()) {
    statusQueue_.add(running ? kIconAgentRunning : kIconAgentStopped);
  }

  if (running != agentActive_) {
    agentActive_ = running;
    // Adding the counterpart replaces a queued tag in place.
    if (running) {
      if (statusQueue_.contains(kIconAgentStopped)) statusQueue_.add(kIconAgentRunning);
      if (statusQueue_.contains(kIconUpdateAgentStopped)) statusQueue_.add(kIconUpdateAgentRunning);
    } else {
      if (statusQueue_.contains(kIconAgentRunning)) statusQueue_.add(kIconAgentStopped);
      if (statusQueue_.contains(kIconUpdateAgentRunning)) statusQueue_.add(kIconUpdateAgentStopped);
    }
    // Needed even if the menus were rebuilt above, since that rebuild still used the old
    // agentActive_.
    rebuildMenus(snapshot);
  }

  // One step per tick, so queued icons change places once a second.
  setCurrentMenuImageByTag(statusQueue_.advance());

  if (shouldQuit_) {
    shutdown();
    QCoreApplication::exit(0);
  }
}

void MonitorDaemon::showNewErrorNotifications(const AgentState* snapshot) {
  auto fresh = newErrorNotifications(snapshot, lastNotificationShownDate_, [this](const std::string& key) { return text(key); });
  for (const auto& notification : fresh.posts) fullDiskAccess_.notifications().post(notification);
  // Moves on only when notifications are posted. While they are turned off the mark stays, and
  // turning them on posts the errors gathered since, provided some are still unseen in the menu.
  lastNotificationShownDate_ = fresh.shownUpTo;
}

void MonitorDaemon::rebuildMenus(const AgentState* state) {
  StatusMenuInputs inputs;
  inputs.snapshot = state;
  inputs.agentActive = agentActive_;
  // The process is looked up only when the status says the agent is not running.
  inputs.agentProcessExists = !agentActive_ && isDaemonRunning();
  // Also remembers what the menu now shows; the heartbeat compares against it to notice an update
  // that appears or goes away.
  inputs.updateAvailable = shownUpdateAvailable_ = updateChecks_ && updateChecks_->updateIsAvailable();
  inputs.lastAlertedErrorDate = lastAlertedErrorDate_;
  // Null during the first rebuild, which the constructor triggers after the switch exists only by
  // its present order; the check keeps rebuilds independent of it.
  if (agentSwitch_) inputs.switching = agentSwitch_->inProgress();
  menu_.apply(statusMenuContent(
      inputs, [this](const std::string& key) { return text(key); }, mediumDateLongTime));
}

void MonitorDaemon::refreshMenu() {
  // Asks the agent for a fresh status file; the watch marks it changed when it lands.
  DistributedNotificationCenter::shared().post(kNotificationFlushStatus);
  // Reads what is there now; the agent's answer to the request can only show in a later rebuild.
  auto state = reader_.agentState();
  rebuildMenus(state.get());
  reader_.clearWasLoaded();
}

void MonitorDaemon::setCurrentMenuImageByTag(int32_t tag) {
  auto icon = icons_.find(tag);
  // A tag without a loaded image leaves the previous icon in the tray.
  if (icon != icons_.end()) tray_.setIcon(icon->second);
  currentMenuImageTag_ = tag;
}

void MonitorDaemon::setMenuShouldFlash(bool flash) {
  if (flash == menuShouldFlash()) return;
  menuShouldFlash_ = flash;
  int32_t base = agentActive_ ? kIconAgentRunning : kIconAgentStopped;
  // Asks for the combined state, not for `flash`: with flashForErrors_ still set, switching the
  // flash off keeps the plain icon queued, so opening the main menu does not end the flashing for
  // errors.
  if (menuShouldFlash())
    statusQueue_.add(base);
  else
    statusQueue_.remove(base);
}

void MonitorDaemon::menuWillOpen(QMenu* menu) {
  openMenus_.push_back(menu);
  // Up to date when it shows: the agent's process may have come or gone without a new file.
  rebuildMenus(reader_.agentState().get());
  reader_.clearWasLoaded();
  if (menu == menu_.menu()) {
    // The timer is reused at each opening; without this, every reopening would add one more
    // refreshMenu() call per second.
    QObject::disconnect(&refreshTimer_, nullptr, nullptr, nullptr);
    QObject::connect(&refreshTimer_, &QTimer::timeout, [this] { refreshMenu(); });
    refreshTimer_.start(1000);
    setMenuShouldFlash(false);
    statusQueue_.remove(agentActive_ ? kIconUpdateAgentRunning : kIconUpdateAgentStopped);
  } else if (menu == menu_.errorsMenu()) {
    // Must be cleared before the next call, which otherwise still finds the menu flashing. The
    // date mark follows only when the submenu closes; the paused heartbeat cannot raise the icon
    // again in between.
    flashForErrors_ = false;
    setMenuShouldFlash(false);
    statusQueue_.remove(kIconNewErrors);
  }
}

void MonitorDaemon::menuDidClose(QMenu* menu) {
  std::erase(openMenus_, menu);
  if (menu == menu_.menu()) {
    refreshTimer_.stop();
  } else if (menu == menu_.errorsMenu()) {
    // The user has seen the errors up to the newest.
    lastAlertedErrorDate_ = newestErrorDate(reader_.agentState().get());
    // Stored at once, so that the next launch does not announce the same errors again.
    preferences_.setLastAlertedErrorDate(lastAlertedErrorDate_);
  }
}

void MonitorDaemon::openPreferences() {
  std::string error;
  std::string program = SystemPaths::get(SystemPath::ProgramsDir) + "/" + kSettingsProgramName;
  // No pid means that nothing was started, and `error` then holds the reason.
  auto pid = spawnProcess({program}, {}, &error);
  if (!pid) {
    logError("The settings application could not be opened: %s", error.c_str());
    return;
  }
  // Reaped whenever it ends, without holding up the menu.
  std::thread([pid = *pid] { waitpid(pid, nullptr, 0); }).detach();
}

void MonitorDaemon::quitMessageReceived(uid_t sender) {
  // The notification travels on a bus every user may post on: only root and this user
  // may end this user's monitor.
  if (sender != 0 && sender != getuid()) {
    logf("A quit request from uid %d was ignored", int(sender));
    return;
  }
  // Only noted here: the next heartbeat with no menu open shuts down and exits with 0.
  shouldQuit_ = true;
}

void MonitorDaemon::signalReceived() {
  signalfd_siginfo info;
  // A failed or short read is no signal and ends nothing.
  if (read(signalFd_, &info, sizeof info) != sizeof info) return;
  shutdown();
  QCoreApplication::exit(1);
}

void MonitorDaemon::shutdown() {
  if (shutDown_) return;
  // Set before the work, as the destructor calls this again after a quit or a signal.
  shutDown_ = true;
  if (quitObserver_) DistributedNotificationCenter::shared().removeObserver(quitObserver_);
  // A start or stop under way ends here: nothing of it is written, announced or shown after.
  if (agentSwitch_) agentSwitch_->abandon();
  updateChecks_.reset();
  // The clock watch was started on the bridge's loop, so it is stopped there; waiting ensures that
  // it has stopped before shutdown goes on.
  bridge_.runOnLoopAndWait([this] { clockWatch_.stop(); });
  heartbeatTimer_.stop();
  refreshTimer_.stop();
  trayRetryTimer_.stop();
  tray_.hide();
  logf("HalvoAgent Monitor v%s has terminated.", kMonitorVersion);
}

}  // namespace ha
