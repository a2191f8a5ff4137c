/*
 * Assembles the settings window from its widgets and feature objects and carries control between
 * them. The constructor builds and binds the widgets, creates the features, connects the signals,
 * closes the lock and starts the first read. Values reach the window through refreshControlValues,
 * which reads the store in a SettingsIO job and shows the answer on Qt's thread, after which the
 * control states are worked out again. The features reach one another mostly through hooks that
 * capture the window, so the order in which they are made and destroyed matters. The real system
 * environment, the help pages and the relay for the agent's notifications are here too.
 */
#include "pane/ui/settings_pane.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QUrl>
#include <unistd.h>
#include <filesystem>

#include "agent/ddns/ddns_updater.h"
#include "agent/settings/preference_keys.h"
#include "helper/helper_errors.h"
#include "pane/core/monitor_login_item.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/ui/about_tab.h"
#include "pane/ui/agent_status_watch.h"
#include "pane/ui/clickable_icon_image_view.h"
#include "pane/ui/kx_slider_control.h"
#include "pane/ui/padlock_icon.h"
#include "platform/bundle.h"
#include "platform/login_items.h"
#include "platform/port_in_use.h"
#include "platform/preference_domain.h"
#include "platform/process_list.h"
#include "platform/system_paths.h"

namespace ha {

// Fills in the hooks that touch the real system. The store, bundle and lock, which the window's
// constructor dereferences, are not set here, so they must be in place before the environment is
// handed to the window.
SettingsPaneEnvironment systemSettingsPaneEnvironment(const std::string& home) {
  SettingsPaneEnvironment env;
  env.isDaemonRunning = [] { return isDaemonRunning(); };
  env.portInUse = [](int32_t port) { return portInUse(port); };
  env.statusFilePath = SystemPaths::get(SystemPath::SupportDir) + "/.ha_running_status";
  env.monitorProgramPath = monitorProgramPath();
  env.autostartFolder = autostartFolder(home);
  env.openURL = [](const std::string& url) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  env.ownUid = getuid();
  env.portFilePath = SystemPaths::get(SystemPath::SupportDir) + "/.ha_running_port";
  // Copies the path into the lambda, since the local env is gone when it runs. monitorProgramPath
  // must therefore be set before this line.
  env.monitorRunning = [path = env.monitorProgramPath] { return monitorIsRunning(path); };
  env.launchApplication = [](const std::string& path) { return launchApplication(path); };
  env.postMonitorQuit = [] { DistributedNotificationCenter::shared().post(kNotificationMonitorShouldQuit); };
  env.makeDDNSUpdater = &makeServiceUpdater;
  env.readSettingsWithoutUnlock = []() -> std::optional<Value::Dictionary> {
    PreferenceDomain settings(kPrefPaneDomain);
    // An unreadable settings file gives nullopt rather than an empty dictionary, so that the
    // window can tell "cannot be read" from "nothing set".
    if (::access(settings.path().c_str(), R_OK) != 0) return std::nullopt;
    return settings.copyAll();
  };
  return env;
}

// The SettingsIO is built from references to the store and to the tool calls, so both must exist
// before it and stay in place as long as it is used.
ComVelltechnologiesPreferenceHalvosync::ComVelltechnologiesPreferenceHalvosync(SettingsPaneEnvironment environment)
    : env_(std::move(environment)),
      toolCalls_(std::make_unique<OffThreadCalls>()),
      io_(std::make_unique<SettingsIO>(*env_.store, *toolCalls_)) {
  setObjectName("HalvoAgent");
  setWindowTitle("HalvoAgent");
  // makeAboutTab runs as an argument here, before makeFeatures, so the hooks it sets up must cope
  // with features that do not exist yet.
  parts_ = buildSettingsWindow(*this, [this](const char* key) { return text(key); }, env_.bundle->resourcesFolder(),
                               makeAboutTab());
  // The features keep references to w_, and connectWindow uses both the widgets and the features,
  // so the order is bind, make, connect.
  w_ = SettingsWidgets::bind(*this);
  makeFeatures();
  connectWindow();
  // Every visit starts locked.
  env_.lock->deauthorize();
  parts_.slider->setTitle(QString::fromStdString(text("TITLE_TOGGLE_HALVOAGENT")));
  // The first read is only queued here and its answer comes later. The state refresh that follows
  // sets the controls for the time in between.
  refreshControlValues();
  refreshControlStates();
}

ComVelltechnologiesPreferenceHalvosync::~ComVelltechnologiesPreferenceHalvosync() {
  // First the tool runs: nothing comes back from them any more, and the one under way has
  // ended (it may use the store and the switch). Then, before the widgets they drive, the
  // features: results still on their way find the tests gone, and a field that loses the
  // focus while the window's children go ends its edit nowhere.
  toolCalls_.reset();
  // The control states hold plain pointers to the WAN tests and the agent panel, so they go before
  // both. The agent panel's hooks hold a plain pointer to the typed fields, so it goes before
  // them. Features not reset here are destroyed as members after this body, still before the
  // QWidget base deletes the child widgets.
  states_.reset();
  wanTests_.reset();
  agent_.reset();
  fields_.reset();
  lock_.reset();
}

std::string ComVelltechnologiesPreferenceHalvosync::text(const char* key) const {
  return env_.bundle->localizedString(key);
}

// ---------------------------------------------------------------------------------------
// The window's objects

AboutTab* ComVelltechnologiesPreferenceHalvosync::makeAboutTab() {
  AboutTabHooks hooks;
  hooks.bundle = env_.bundle;
  hooks.io = io_.get();
  hooks.isDaemonRunning = env_.isDaemonRunning;
  hooks.unlocked = [this] { return env_.lock->isAuthenticated(); };
  hooks.statusFilePath = env_.statusFilePath;
  hooks.statusTimerMilliseconds = env_.statusTimerMilliseconds;
  // The agent may end, or be started elsewhere, without a notification (none arrives
  // without a system bus): the switch follows the process list on each tick too, and the
  // status file's changes in between.
  hooks.tick = [this] {
    // agent_ is null until makeFeatures has made it, and again once the destructor has reset it.
    if (agent_) agent_->follower().tick();
  };
  hooks.updateChecker = env_.updateChecker;
  hooks.updateLoop = env_.updateLoop;
  hooks.now = env_.now;
  hooks.parentWindow = this;
  hooks.helpButton = makeHelpButton(4);
  about_ = new AboutTab(std::move(hooks));
  return about_;
}

// Hooks that capture `this` look a feature up only when called, so they may name one that is made
// further down, as the sheets do with closing_. What is handed over as a plain pointer or
// reference must exist already: the sheets before the lock and the agent panel, the typed fields
// before the actions, the values and the agent panel, and the WAN tests and agent panel before the
// control states.
void ComVelltechnologiesPreferenceHalvosync::makeFeatures() {
  auto text = [this](const char* key) { return this->text(key); };
  auto refresh = [this] { refreshControlStates(); };
  sheets_ = std::make_unique<WindowSheets>(*this, text, [this] { closing_->closeIfDeferred(); });
  lock_ = std::make_unique<WindowLock>(*env_.lock, parts_.lockButton, *sheets_, text, env_.lockStatusMilliseconds, [this] {
    refreshControlValues();
    refreshControlStates();
  });
  WindowClosing::Hooks closingHooks;
  // Closing has to wait for an alert or sheet in progress as well as for the agent switch. Both
  // call closeIfDeferred from their own hooks, so a close that was put off is taken up again.
  closingHooks.busy = [this] { return sheets_->inProgress() || agent_->busy(); };
  closingHooks.leave = [this](std::function<void()> left) {
    // With the lock closed nothing typed is stored, but the leaving steps below still run.
    if (env_.lock->isAuthenticated()) {
      fields_->storeBeforeLeaving();
      about_->storeUpdateChoices();
    }
    // The lock closes, and the change is told, once the writes are done.
    io_->afterAll([this, left = std::move(left)] {
      // afterAll queues an empty job behind the writes asked for just above, so this runs after
      // them. Were the lock closed before that, those writes would run without the authorization
      // they need. left() comes last, when everything else has been done.
      env_.lock->deauthorize();
      if (env_.postPreferencesChanged) env_.postPreferencesChanged();
      about_->doPostInstall();
      left();
    });
  };
  closingHooks.close = [this] { close(); };
  closing_ = std::make_unique<WindowClosing>(std::move(closingHooks));
  WanTestHooks wanHooks;
  wanHooks.io = io_.get();
  wanHooks.resourcesFolder = env_.bundle->resourcesFolder();
  wanHooks.text = text;
  wanHooks.refreshControlStates = refresh;
  wanTests_ = std::make_unique<WanTestButtons>(
      std::move(wanHooks), parts_, env_.portMapper, env_.portMapperLoop, env_.makeDDNSUpdater,
      [this](const std::string& title, const std::string& message) { showAlertWithTitle(title, message); }, this);

  fields_ = std::make_unique<TypedFields>(
      TypedFieldsHooks{io_.get(), [this] { return env_.lock->isAuthenticated(); }, refresh}, w_);
  // A plain pointer for the hooks below. It stays valid only as long as fields_ is neither reset
  // nor replaced.
  TypedFields* fields = fields_.get();
  SettingActionsHooks actionHooks;
  actionHooks.fields = fields;
  actionHooks.io = io_.get();
  actionHooks.window = this;
  actionHooks.groups = parts_.groups;
  actionHooks.timeoutField = parts_.timeoutField;
  // values_ is made after the actions, so it is tested in case the time-out changes before then.
  actionHooks.showingStoredValues = [this] { return values_ && values_->showing(); };
  // Judges the settings as typed, not as stored, with the agent panel's own check, so the alerts
  // and the start check agree on which port is refused.
  actionHooks.portRefused = [this] { return agent_->check(fields_->typedStartSettings()).portError != nullptr; };
  actionHooks.activeConnectionsCount = [this] { return about_->activeConnectionsCount(); };
  actionHooks.alert = [this](const std::string& title, const std::string& message) { showAlertWithTitle(title, message); };
  actionHooks.refreshControlStates = refresh;
  actions_ = std::make_unique<SettingActions>(std::move(actionHooks), w_);

  MonitorItemHooks monitorHooks;
  monitorHooks.monitorProgramPath = env_.monitorProgramPath;
  monitorHooks.autostartFolder = env_.autostartFolder;
  monitorHooks.monitorRunning = env_.monitorRunning;
  monitorHooks.launchApplication = env_.launchApplication;
  monitorHooks.postMonitorQuit = env_.postMonitorQuit;
  monitorHooks.monitorQuitLimitSeconds = env_.monitorQuitLimitSeconds;
  monitorHooks.refreshControlStates = refresh;
  monitor_ = std::make_unique<MonitorItem>(std::move(monitorHooks), w_.showMonitorInMenuBarCheckbox);

  ListEditorHooks listHooks;
  listHooks.io = io_.get();
  listHooks.bundle = env_.bundle;
  listHooks.window = this;
  listHooks.refreshControlStates = refresh;
  // The list editors report their sheets to the same object that shows the alerts, so there is one
  // record of what is open for closing and for the editors to consult.
  listHooks.sheetOpen = [this] { return sheets_->open() != nullptr; };
  listHooks.sheetOpened = [this](QMessageBox* sheet) { sheets_->opened(sheet); };
  listHooks.sheetEnded = [this] { sheets_->closed(); };
  lists_ = std::make_unique<ListEditors>(std::move(listHooks), w_);

  SettingsValuesHooks valueHooks;
  valueHooks.fields = fields;
  valueHooks.window = this;
  valueHooks.timeoutField = parts_.timeoutField;
  valueHooks.text = text;
  valueHooks.statusFilePath = env_.statusFilePath;
  valueHooks.monitorListed = [this] { return monitor_->listed(); };
  valueHooks.showStoredLists = [this](Value::Array volumes, Value::Array domains) {
    lists_->showStored(std::move(volumes), std::move(domains));
  };
  valueHooks.showLastChecked = [this](std::optional<double> date) { about_->showLastChecked(date); };
  values_ = std::make_unique<SettingsValues>(std::move(valueHooks), w_);

  AgentSwitchPanelHooks agentHooks;
  agentHooks.store = env_.store;
  agentHooks.toolCalls = toolCalls_.get();
  agentHooks.io = io_.get();
  agentHooks.sheets = sheets_.get();
  agentHooks.text = text;
  agentHooks.isDaemonRunning = env_.isDaemonRunning;
  agentHooks.portInUse = env_.portInUse;
  agentHooks.beep = env_.beep;
  agentHooks.ownUid = env_.ownUid;
  agentHooks.statusFilePath = env_.statusFilePath;
  agentHooks.portFilePath = env_.portFilePath;
  agentHooks.typedSettings = [fields] { return fields->typedStartSettings(); };
  agentHooks.storeFields = [fields] { fields->storeBeforeLeaving(); };
  agentHooks.sessionCount = [this] { return about_->sessionCount(); };
  agentHooks.refreshControlStates = refresh;
  agentHooks.settled = [this] { closing_->closeIfDeferred(); };
  agentHooks.statusFileChanged = [this] { about_->updateStatus(false); };
  agent_ = std::make_unique<AgentSwitchPanel>(
      std::move(agentHooks), AgentSwitchWidgets{parts_.slider, w_.instructionField, w_.onLabel, w_.offLabel,
                                                w_.portErrorAlertIcon, w_.portErrorAlertField, w_.portField, this});
  // Made last because it takes the agent panel and the WAN tests as plain pointers. Whether a read
  // is under way is asked through a function, since that changes over time.
  states_ = std::make_unique<WindowControlStates>(
      WindowControlStates::Parts{this, &w_, parts_.slider, env_.lock, agent_.get(), wanTests_.get(), text,
                                 [this] { return readingSettings(); }});
}

void ComVelltechnologiesPreferenceHalvosync::connectWindow() {
  // The colours follow the slider's new position before onOffChanged acts on it.
  QObject::connect(parts_.slider, &KXSliderControl::action, this, [this](KXSliderControl*) {
    agent_->look().applySwitchColours();
    agent_->onOffChanged();
  });
  // Every tab opens, locked or not: a locked one shows its settings read-only.
  QObject::connect(parts_.tabs, &QTabWidget::currentChanged, this, [this](int index) {
    const QString wanted = parts_.tabs->widget(index)->objectName();
    // Tabs are told apart by object name, not index. A signal for the tab already recorded does
    // nothing.
    if (wanted == lastTab_) return;
    lastTab_ = wanted;
    if (wanted == kTabAbout)
      about_->updateStatus(false);
    else
      refreshControlStates();
  });
  for (QPushButton* help : parts_.helpButtons) {
    // The help tag is the number after the prefix: "helpButton2" without its first 10 characters
    // is "2", so tag 2. A name without a number there gives 0, which doHelp answers with the index
    // page.
    const int tag = help->objectName().mid(QStringLiteral("helpButton").size()).toInt();
    QObject::connect(help, &QPushButton::clicked, this, [this, tag] { doHelp(tag); });
  }
  // The About tab gets its help button from makeAboutTab, so it is looked up by name and connected
  // here with its fixed tag.
  if (auto* aboutHelp = about_->findChild<QPushButton*>("helpButton4"))
    QObject::connect(aboutHelp, &QPushButton::clicked, this, [this] { doHelp(4); });
  // The remove buttons follow the rules of every control (the list's switches and a row).
  for (QTableWidget* table : {w_.volumeWhitelistTable, w_.directoryServicesDomainTable})
    QObject::connect(table, &QTableWidget::itemSelectionChanged, this, [this] { refreshControlStates(); });
  // The list editors (list_editors.h).
  auto toLists = [this](QAbstractButton* control, void (ListEditors::*method)()) {
    // lists_ is looked up at each click, not captured when the connection is made.
    QObject::connect(control, &QAbstractButton::clicked, this, [this, method] { (lists_.get()->*method)(); });
  };
  toLists(w_.volumeWhitelistCheckbox, &ListEditors::volumeWhitelistCheckboxClicked);
  toLists(w_.useDirectoryServicesCheckbox, &ListEditors::useDirectoryServicesCheckboxClicked);
  toLists(w_.directoryServicesLimitToDomainsCheckbox, &ListEditors::directoryServicesLimitToDomainsCheckboxClicked);
  toLists(w_.volumeWhitelistAddButton, &ListEditors::volumeWhitelistAddButtonClicked);
  toLists(w_.volumeWhitelistDeleteButton, &ListEditors::volumeWhitelistDeleteButtonClicked);
  toLists(w_.directoryServicesDomainListAddButton, &ListEditors::directoryServicesDomainListAddButtonClicked);
  toLists(w_.directoryServicesDomainListDeleteButton, &ListEditors::directoryServicesDomainListDeleteButtonClicked);
  // Both drop callbacks pass the table along with the drop, and the list editors decide whether it
  // is allowed and carry it out.
  DropTargetTable* whitelist = parts_.whitelist;
  whitelist->validateDrop = [this, whitelist](const QMimeData* data, int row, DropOperation operation) {
    return lists_->tableViewValidateDrop(whitelist, data, row, operation);
  };
  whitelist->acceptDrop = [this, whitelist](const QMimeData* data, int row, DropOperation operation) {
    return lists_->tableViewAcceptDrop(whitelist, data, row, operation);
  };
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void ComVelltechnologiesPreferenceHalvosync::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  closing_->shown();
}

void ComVelltechnologiesPreferenceHalvosync::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open. When closing_ later calls its close hook, close()
  // leads back here and closeAsked is asked again.
  if (closing_->closeAsked())
    event->accept();
  else
    event->ignore();
}

// ---------------------------------------------------------------------------------------
// Tabs and sheets

QString ComVelltechnologiesPreferenceHalvosync::currentTab() const {
  return parts_.tabs->currentWidget()->objectName();
}

bool ComVelltechnologiesPreferenceHalvosync::alertInProgress() const { return sheets_->inProgress(); }

QMessageBox* ComVelltechnologiesPreferenceHalvosync::openSheet() const { return sheets_->open(); }

void ComVelltechnologiesPreferenceHalvosync::showAlertWithTitle(const std::string& titleKey,
                                                                const std::string& messageKey) {
  sheets_->showAlertWithTitle(titleKey, messageKey);
}

// ---------------------------------------------------------------------------------------
// Values and states

void ComVelltechnologiesPreferenceHalvosync::refreshControlValues() {
  // Set before anything else because the choice of instruction at the end of this method depends
  // on it.
  agent_->look().setAgentStatus(env_.isDaemonRunning());
  // Taken once and copied into the job: the read follows the lock as it was when the refresh was
  // asked for, even if it changes before the job runs.
  const bool authorized = env_.lock->isAuthenticated();
  std::optional<Value::Dictionary> readable;
  if (!authorized && env_.readSettingsWithoutUnlock) readable = env_.readSettingsWithoutUnlock();
  lock_->showState(readable.has_value());
  // The settings are read off Qt's thread and shown when they come back; a later refresh
  // wins over one still on its way.
  const uint64_t refresh = ++refreshes_;
  // Stays true until the answer to the newest refresh arrives. The control states ask for it
  // through readingSettings().
  readingSettings_ = true;
  io_->read<StoredSettings>(
      [authorized, readable = std::move(readable)](PaneSettingsStore& store) mutable {
        if (authorized) {
          // The snapshot has to live until readStoredSettings has returned, so it is a named local
          // and not a temporary.
          PaneSettingsStore::Snapshot oneRead(store);
          return readStoredSettings(store, true);
        }
        if (readable) {
          // Nothing read while locked is written back: the setters write nothing meanwhile.
          PaneSettingsStore::Snapshot readOnly(store, std::move(*readable));
          StoredSettings stored = readStoredSettings(store, true);
          // Keeps the values for display but replaces the trust marks that came with them by
          // default ones.
          stored.trust = TypedFields::Trust{};
          return stored;
        }
        // Reached when the lock is closed and the settings file could not be read either.
        return readStoredSettings(store, false);
      },
      [this, refresh](StoredSettings stored) {
        // With refreshes 5 and 6 both on their way, the answer to 5 finds the counter at 6 and is
        // dropped, leaving readingSettings_ true. The answer to 6 then clears it and is shown.
        if (refresh != refreshes_) return;
        readingSettings_ = false;
        values_->show(stored);
        // What may be changed follows from the values (a configured agent may start).
        refreshControlStates();
      });
  // Runs at once, without waiting for the read. The request to unlock takes precedence over the
  // hint for a stopped agent, and with the lock open and the agent running the instruction is left
  // as it is.
  if (!authorized)
    agent_->look().showInstruction(text("UNLOCK_PREFERENCES_MSG"));
  else if (!agent_->look().agentStatus())
    agent_->look().showInstruction(text(instructionKey(states_->inputs())));
  about_->showVersion();
  about_->updateStatus(false);
}

// ---------------------------------------------------------------------------------------
// Help

int registerHelpBook(const Bundle& bundle) {
  // With the error_code overload a missing or unreadable folder counts as no help book instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::is_directory(bundle.resourcesFolder() + "/help", ec) ? 0 : -43;
}

void ComVelltechnologiesPreferenceHalvosync::doHelp(int tag) {
  // Without a help folder the button does nothing.
  if (registerHelpBook(*env_.bundle) != 0) return;
  std::string page = "index.html";
  if (tag == 1) page = "pages/working/general.html";
  if (tag == 4) page = "pages/working/status.html";
  // Tag 2 depends on the group chosen in the pop-up: group 1 opens wan-access.html, group 3
  // user-paths.html. These numbers must stay in step with the page indexes in
  // SettingActions::advancedSettingsGroupChanged. A tag or group with no case keeps index.html.
  if (tag == 2) {
    switch (tagOf(w_.advancedSettingsGroupPopUp)) {
      case 0: page = "pages/working/advanced.html"; break;
      case 1: page = "pages/working/wan-access.html"; break;
      case 2: page = "pages/working/misc.html"; break;
      case 3: page = "pages/working/user-paths.html"; break;
      case 4: page = "pages/working/mappings.html"; break;
      default: break;
    }
  }
  if (env_.openURL) env_.openURL("file://" + env_.bundle->resourcesFolder() + "/help/" + page);
}

// ---------------------------------------------------------------------------------------
// Notifications

PaneNotificationObservers::PaneNotificationObservers(ComVelltechnologiesPreferenceHalvosync& window,
                                                     DistributedNotificationCenter& center, RunLoop& loop)
    : center_(center) {
  // Becomes null when the window is destroyed, so a notification that arrives late finds no window
  // instead of a dangling pointer.
  QPointer<ComVelltechnologiesPreferenceHalvosync> target(&window);
  for (const char* name : {kNotificationAbnormalExit, kNotificationStateChanged})
    ids_.push_back(center.addObserver(
        name,
        [target](const std::string& n, const NotificationInfo& info, uid_t sender) {
          // The name and info are copied because the references may not outlive the callback. The
          // window is tested and used in the same step on Qt's thread, where it is also destroyed,
          // so it cannot go in between.
          postToQtThread([target, n, info, sender] {
            if (target) target->agentSwitch().follower().distributedNotification(n, info, sender);
          });
        },
        loop));
}

// Stops further callbacks. A call already posted to Qt's thread may still run afterwards, and it
// relies on its own copy of the window pointer, not on this object.
PaneNotificationObservers::~PaneNotificationObservers() {
  for (auto id : ids_) center_.removeObserver(id);
}

}  // namespace ha
