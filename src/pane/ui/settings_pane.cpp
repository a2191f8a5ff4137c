#include "pane/ui/settings_pane.h"

#include <algorithm>

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QUrl>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QPushButton>
#include <QSize>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/ddns/ddns_updater.h"
#include "helper/helper_errors.h"
#include "agent/settings/preference_keys.h"
#include "pane/core/agent_job_wait.h"
#include "pane/core/monitor_login_item.h"
#include "pane/ui/about_tab.h"
#include "pane/ui/agent_status_watch.h"
#include "pane/ui/clickable_icon_image_view.h"
#include "pane/ui/kx_slider_control.h"
#include "pane/ui/list_editors.h"
#include "pane/ui/padlock_icon.h"
#include "pane/ui/settings_widgets.h"
#include "pane/ui/table_columns.h"
#include "platform/bundle.h"
#include "platform/login_items.h"
#include "platform/port_in_use.h"
#include "platform/preference_domain.h"
#include "platform/process_list.h"
#include "platform/status_file_io.h"
#include "platform/system_paths.h"

namespace ha {

namespace {


const char* const kTabSettings = "Settings";
const char* const kTabAdvanced = "Advanced";
const char* const kTabAbout = "About";



// The client time-out in one control: typed, or stepped with its arrows; whole seconds show
// without a fraction.
class SecondsSpinBox : public QDoubleSpinBox {
 public:
  SecondsSpinBox() {
    setDecimals(3);
    setRange(0, 999999);
    setSingleStep(10);
    setKeyboardTracking(false);  // a typed value counts when its edit ends
  }
  QString textFromValue(double value) const override { return QString::number(value, 'g', 10); }
};


// An alert as wide as a sentence of about fifty characters, and as its longest word (a
// path, typically), at most three quarters of the screen: a path then breaks, if at all,
// only after one of its slashes, never inside a name.
void widenForItsText(QMessageBox* box) {
  const QFontMetrics metrics(box->font());
  int wanted = 50 * metrics.averageCharWidth();
  for (const QString& text : {box->text(), box->informativeText()})
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
      wanted = std::max(wanted, metrics.horizontalAdvance(word) + metrics.averageCharWidth());
  if (QScreen* screen = box->screen()) wanted = std::min(wanted, screen->availableGeometry().width() * 3 / 4);
  for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
    if (auto* label = box->findChild<QLabel*>(QString::fromLatin1(name))) label->setMinimumWidth(wanted);
}


}  // namespace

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
  env.monitorRunning = [path = env.monitorProgramPath] { return monitorIsRunning(path); };
  env.launchApplication = [](const std::string& path) { return launchApplication(path); };
  env.postMonitorQuit = [] { DistributedNotificationCenter::shared().post(kNotificationMonitorShouldQuit); };
  env.makeDDNSUpdater = &makeServiceUpdater;
  env.readSettingsWithoutUnlock = []() -> std::optional<Value::Dictionary> {
    PreferenceDomain settings(kPrefPaneDomain);
    if (::access(settings.path().c_str(), R_OK) != 0) return std::nullopt;
    return settings.copyAll();
  };
  return env;
}

ComVelltechnologiesPreferenceHalvosync::ComVelltechnologiesPreferenceHalvosync(SettingsPaneEnvironment environment)
    : env_(std::move(environment)) {
  setObjectName("HalvoAgent");
  setWindowTitle("HalvoAgent");
  buildWindow();
  w_ = SettingsWidgets::bind(*this);
  ruled_ = bindRuledControls(*this);
  // Before the edit-end connections mainViewDidLoad makes: a port field checks its value first.
  connectControls();
  agentSwitch_ = std::make_unique<AgentSwitch>(*env_.store, agentSwitchHooks());
  ListEditorHooks listHooks;
  listHooks.store = env_.store;
  listHooks.bundle = env_.bundle;
  listHooks.window = this;
  listHooks.refreshControlStates = [this] { refreshControlStates(); };
  listHooks.sheetOpen = [this] { return sheet_ != nullptr; };
  listHooks.sheetOpened = [this](QMessageBox* sheet) {
    alertInProgress_ = true;
    sheet_ = sheet;
  };
  listHooks.sheetEnded = [this] {
    sheet_ = nullptr;
    alertDidEnd();
  };
  lists_ = std::make_unique<ListEditors>(std::move(listHooks), w_);
  env_.lock->didAuthorize = [this] { didAuthorize(); };
  env_.lock->didDeauthorize = [this] { didDeauthorize(); };
  QObject::connect(&lockTimer_, &QTimer::timeout, this, [this] { env_.lock->updateStatus(); });
  lockTimer_.start(env_.lockStatusMilliseconds);
  QObject::connect(&followStopTimer_, &QTimer::timeout, this, [this] {
    followAgentProcess();
    if (!agentStatus_ || ++followStopTicks_ * kFollowStopMilliseconds > kAgentStopLimitSeconds * 1000) followStopTimer_.stop();
  });
  if (!env_.statusFilePath.empty())
    statusWatch_ = std::make_unique<AgentStatusWatch>(env_.statusFilePath, [this] { statusFileChanged(); });
  mainViewDidLoad();
}

ComVelltechnologiesPreferenceHalvosync::~ComVelltechnologiesPreferenceHalvosync() {
  // A field that loses the focus while the window's children go would end its edit in a
  // window already half destroyed.
  for (QLineEdit* field : findChildren<QLineEdit*>()) QObject::disconnect(field, nullptr, this, nullptr);
  // Before the widgets they drive: results still on their way find the tests gone.
  routerTest_.reset();
  dynamicDNSTest_.reset();
  env_.lock->didAuthorize = nullptr;
  env_.lock->didDeauthorize = nullptr;
}

std::string ComVelltechnologiesPreferenceHalvosync::text(const char* key) const {
  return env_.bundle->localizedString(key);
}

// ---------------------------------------------------------------------------------------
// The window

QLabel* ComVelltechnologiesPreferenceHalvosync::makeLabel(const char* outletName, const char* key) {
  auto* l = new QLabel(QString::fromStdString(text(key)));
  l->setObjectName(outletName);
  l->setTextFormat(Qt::PlainText);  // texts may come from outside (names, errors)
  return l;
}

QLineEdit* ComVelltechnologiesPreferenceHalvosync::makeField(const char* outletName, bool secure) {
  auto* f = new QLineEdit;
  f->setObjectName(outletName);
  if (secure) f->setEchoMode(QLineEdit::Password);
  return f;
}

QPushButton* ComVelltechnologiesPreferenceHalvosync::makeHelpButton(int tag) {
  auto* help = new QPushButton("?");
  help->setFixedWidth(32);
  help->setObjectName("helpButton" + QString::number(tag));
  QObject::connect(help, &QPushButton::clicked, this, [this, tag] { doHelp(tag); });
  return help;
}

void ComVelltechnologiesPreferenceHalvosync::buildWindow() {
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget;
  tabs_->setObjectName("_panelTabView");
  tabs_->addTab(buildSettingsTab(), QString::fromStdString(text("TAB_SETTINGS")));
  tabs_->addTab(buildAdvancedTab(), QString::fromStdString(text("TAB_ADVANCED")));
  tabs_->addTab(buildAboutTab(), QString::fromStdString(text("TAB_ABOUT")));
  tabs_->setCurrentIndex(2);
  layout->addWidget(tabs_);
  // Every tab opens, locked or not: a locked one shows its settings read-only.
  QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    const QString wanted = tabs_->widget(index)->objectName();
    if (wanted == lastTab_) return;
    lastTab_ = wanted;
    if (wanted == kTabAbout)
      updateAboutStatus(false);
    else
      refreshControlStates();
  });

  auto* bottom = new QHBoxLayout;
  lockButton_ = new QPushButton;
  lockButton_->setObjectName("authorizationView");
  lockButton_->setFlat(true);
  lockButton_->setIconSize(QSize(24, 24));
  QObject::connect(lockButton_, &QPushButton::clicked, this, [this] {
    if (env_.lock->isAuthenticated())
      env_.lock->deauthorize();
    else if (const int result = env_.lock->authorize())
      showUnlockFailure(result);
  });
  bottom->addWidget(lockButton_);
  bottom->addStretch();
  layout->addLayout(bottom);
}

QWidget* ComVelltechnologiesPreferenceHalvosync::buildSettingsTab() {
  auto* page = new QWidget;
  page->setObjectName(kTabSettings);
  auto* grid = new QGridLayout(page);
  auto label = [&](const char* name, const char* key) { return makeLabel(name, key); };
  auto field = [&](const char* name, bool secure = false) { return makeField(name, secure); };
  // The switch and its instruction.
  auto* switchRow = new QHBoxLayout;
  switchRow->addWidget(label("_offLabel_General", "SWITCH_OFF"));
  slider_ = new KXSliderControl(env_.bundle->resourcesFolder(), page);
  slider_->setObjectName("_onOffSlider_General");
  switchRow->addWidget(slider_);
  switchRow->addWidget(label("_onLabel_General", "SWITCH_ON"));
  switchRow->addStretch();
  grid->addLayout(switchRow, 0, 0, 1, 4);
  auto* instruction = label("_agentStatusButtonInstructionField_General", "UNLOCK_PREFERENCES_MSG");
  instruction->setWordWrap(true);
  grid->addWidget(instruction, 1, 0, 1, 4);

  QLabel* nameLabel = label("_agentNameLabel", "LABEL_AGENT_NAME");
  grid->addWidget(nameLabel, 2, 0);
  grid->addWidget(field("_agentNameField"), 2, 1, 1, 3);
  QLabel* portLabel = label("_portLabel", "LABEL_PORT");
  grid->addWidget(portLabel, 3, 0);
  auto* portType = new QComboBox;
  portType->setObjectName("_portTypePopup");
  portType->addItem(QString::fromStdString(text("PORT_AUTOMATIC")), 0);
  portType->addItem(QString::fromStdString(text("PORT_FIXED")), 1);
  grid->addWidget(portType, 3, 1);
  grid->addWidget(field("_portField"), 3, 2);
  // The warning sign right beside its text, the pair at the start of the row.
  auto* portError = new QHBoxLayout;
  portError->setSpacing(4);
  auto* portIcon = label("_portErrorAlertIcon", "ALERT_ICON");
  portError->addWidget(portIcon);
  portError->addWidget(label("_portErrorAlertField", "ERROR_PORT_NOT_VALID"));
  portError->addStretch(1);
  grid->addLayout(portError, 4, 1, 1, 3);
  grid->addWidget(label("_authenticationHeading", "LABEL_AUTHENTICATION"), 5, 0, 1, 4);
  QLabel* userLabel = label("_userNameLabel", "LABEL_USER_NAME");
  grid->addWidget(userLabel, 6, 0);
  grid->addWidget(field("_userNameField"), 6, 1, 1, 3);
  QLabel* passwordLabel = label("_passwordLabel", "LABEL_PASSWORD");
  grid->addWidget(passwordLabel, 7, 0);
  grid->addWidget(field("_passwordField", true), 7, 1, 1, 3);
  QPushButton* help = makeHelpButton(1);
  grid->setRowStretch(8, 1);
  // The label column keeps its width whatever the fields beside it show or hide; the
  // room left over goes to the fields.
  int labelWidth = 0;
  for (QLabel* l : {nameLabel, portLabel, userLabel, passwordLabel}) labelWidth = std::max(labelWidth, l->sizeHint().width());
  grid->setColumnMinimumWidth(0, labelWidth);
  grid->setColumnStretch(0, 0);
  grid->setColumnStretch(2, 1);
  grid->addWidget(help, 9, 3, Qt::AlignRight);

  return page;
}

QWidget* ComVelltechnologiesPreferenceHalvosync::buildAdvancedTab() {
  auto* page = new QWidget;
  page->setObjectName(kTabAdvanced);
  auto* layout = new QVBoxLayout(page);
  // Labels keep to one line (their column is as wide as the widest); the texts beside the
  // controls, which may be long, wrap.
  auto label = [&](const char* name, const char* key) { return makeLabel(name, key); };
  auto wrapped = [&](const char* name, const char* key) {
    QLabel* l = makeLabel(name, key);
    l->setWordWrap(true);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return l;
  };
  auto field = [&](const char* name, bool secure = false) { return makeField(name, secure); };
  auto check = [&](const char* name, const char* key) {
    auto* c = new QCheckBox(QString::fromStdString(text(key)));
    c->setObjectName(name);
    return c;
  };
  auto popup = [&](const char* name, std::initializer_list<std::pair<const char*, int>> items) {
    auto* p = new QComboBox;
    p->setObjectName(name);
    for (auto [key, tag] : items) p->addItem(QString::fromStdString(text(key)), tag);
    return p;
  };
  auto button = [&](const char* name, const char* key) {
    auto* b = new QPushButton(QString::fromStdString(text(key)));
    b->setObjectName(name);
    return b;
  };
  auto progress = [&](const char* name) {
    auto* p = new QProgressBar;
    p->setObjectName(name);
    p->setRange(0, 0);
    p->setMaximumWidth(60);
    p->hide();
    return p;
  };
  // Volume tables show an icon and a name ("volIcon", "volName"); domain tables one text.
  auto table = [&](const char* name, QTableWidget* t) {
    t->setObjectName(name);
    setColumnIdentifiers(t, t->columnCount() == 2 ? QStringList{"volIcon", "volName"} : QStringList{"domain"});
    if (t->columnCount() == 2) {
      t->setIconSize(QSize(32, 32));
      t->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
      t->setColumnWidth(0, 40);
    }
    t->horizontalHeader()->hide();
    t->horizontalHeader()->setStretchLastSection(true);
    t->verticalHeader()->hide();
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setMaximumHeight(110);
    return t;
  };

  auto* groupPopup = popup("_advancedSettingsGroupPopUp", {{"GROUP_SECURITY", 0},
                                                           {"GROUP_WAN_ACCESS", 1},
                                                           {"GROUP_MISCELLANEOUS", 2},
                                                           {"GROUP_USER_PATHS", 3},
                                                           {"GROUP_USER_MAPPINGS", 4}});
  auto* top = new QHBoxLayout;
  top->addWidget(groupPopup);
  top->addStretch();
  QPushButton* help = makeHelpButton(2);
  top->addWidget(help);
  layout->addLayout(top);
  groups_ = new QStackedWidget;
  groups_->setObjectName("_advancedSettingsGroupTabView");
  layout->addWidget(groups_);
  auto group = [&](const char* identifier) {
    auto* g = new QWidget;
    g->setObjectName(identifier);
    groups_->addWidget(g);
    return new QGridLayout(g);
  };

  // "1": security.
  QGridLayout* security = group("1");
  security->addWidget(label("_encryptionStrengthLabel", "LABEL_ENCRYPTION_STRENGTH"), 0, 0);
  security->addWidget(popup("_encryptionStrengthPopUp", {{"BITS_512", 512}, {"BITS_1024", 1024},
                                                         {"BITS_2048", 2048}, {"BITS_4096", 4096}}), 0, 1);
  security->addWidget(check("_requireSecureConnectionsCheckbox", "CHECK_REQUIRE_SECURE"), 1, 0, 1, 2);
  security->addWidget(check("_backwardsCompatibleCheckbox", "CHECK_BACKWARDS_COMPATIBLE"), 2, 0, 1, 2);
  security->setRowStretch(3, 1);

  // "2": WAN access. Its labels are kept for the width of their column.
  QGridLayout* wan = group("2");
  std::vector<QLabel*> wanLabelList;
  auto wanLabel = [&](const char* name, const char* key) { return wanLabelList.emplace_back(label(name, key)); };
  wan->addWidget(wanLabel("_routerLabel", "LABEL_ROUTER"), 0, 0);
  wan->addWidget(check("_configureRouterCheckbox", "CHECK_CONFIGURE_ROUTER"), 0, 1, 1, 3);
  wan->addWidget(wanLabel("_wanPortLabel", "LABEL_WAN_PORT"), 1, 0);
  QLineEdit* wanPort = field("_wanPortField");
  wan->addWidget(wanPort, 1, 1);
  wan->addWidget(wrapped("_wanPortInstructionsField", "WAN_PORT_INSTRUCTIONS"), 1, 2, 1, 2);
  QPushButton* testRouter = button("_testRouterButton", "BUTTON_TEST_ROUTER");
  wan->addWidget(testRouter, 2, 1);
  TestResultRow routerRow;
  routerRow.status = wrapped("_configureRouterStatusField", "EMPTY");
  wan->addWidget(routerRow.status, 2, 2);
  auto icon = [&](const char* name) {
    auto* i = new ClickableIconImageView;
    i->setObjectName(name);
    i->setFixedSize(16, 16);
    i->hide();
    QObject::connect(i, &ClickableIconImageView::action, this, [this] { configureRouterWarnIconClicked(); });
    return i;
  };
  routerRow.icon = icon("_configureRouterWarnIcon");
  wan->addWidget(routerRow.icon, 2, 3);
  routerRow.progress = progress("_configureRouterProgress");
  wan->addWidget(routerRow.progress, 2, 3);
  wan->addWidget(wanLabel("_serviceDiscoveryLabel", "LABEL_SERVICE_DISCOVERY"), 3, 0);
  wan->addWidget(check("_dynamicDNSCheckbox", "CHECK_DYNAMIC_DNS"), 3, 1);
  wan->addWidget(popup("_dynamicDNSPopUp", {{"DDNS_DYNDNS", 0}, {"DDNS_FREEDNS", 1}, {"DDNS_NOIP", 4}}), 3, 2,
                 Qt::AlignLeft);
  wan->addWidget(wanLabel("_dynamicDNSUsernameLabel", "LABEL_USER_NAME"), 4, 0);
  wan->addWidget(field("_dynamicDNSUsernameField"), 4, 1, 1, 3);
  wan->addWidget(wanLabel("_dynamicDNSPasswordLabel", "LABEL_PASSWORD"), 5, 0);
  wan->addWidget(field("_dynamicDNSPasswordField", true), 5, 1, 1, 3);
  wan->addWidget(wanLabel("_dynamicDNSHostNameLabel", "LABEL_HOST_NAME"), 6, 0);
  wan->addWidget(field("_dynamicDNSHostNameField"), 6, 1, 1, 3);
  QPushButton* testDDNS = button("_dynamicDNSTestConfigurationButton", "BUTTON_TEST_DDNS");
  wan->addWidget(testDDNS, 7, 1);
  TestResultRow ddnsRow;
  ddnsRow.status = wrapped("_dynamicDNSStatusField", "EMPTY");
  wan->addWidget(ddnsRow.status, 7, 2);
  ddnsRow.icon = icon("_dynamicDNSWarnIcon");
  wan->addWidget(ddnsRow.icon, 7, 3);
  ddnsRow.progress = progress("_dynamicDNSProgress");
  wan->addWidget(ddnsRow.progress, 7, 3);
  WanTestHooks wanHooks;
  wanHooks.store = env_.store;
  wanHooks.resourcesFolder = env_.bundle->resourcesFolder();
  wanHooks.text = [this](const char* key) { return text(key); };
  wanHooks.result = [this](const char* titleKey, const char* messageKey) {
    errorMsgTitle_ = titleKey;
    errorMsg_ = messageKey;
  };
  wanHooks.refreshControlStates = [this] { refreshControlStates(); };
  routerTest_ = std::make_unique<RouterTest>(wanHooks, env_.portMapper, env_.portMapperLoop, testRouter, wanPort, routerRow);
  dynamicDNSTest_ = std::make_unique<DynamicDNSTest>(wanHooks, env_.makeDDNSUpdater, testDDNS, ddnsRow);
  // The label column as wide as its widest label, the controls' column as wide as they
  // ask; the room left goes to the texts, which wrap, so that a test's result moves nothing.
  int wanLabels = 0;
  for (QLabel* l : wanLabelList) wanLabels = std::max(wanLabels, l->sizeHint().width());
  wan->setColumnMinimumWidth(0, wanLabels);
  wan->setColumnStretch(0, 0);
  wan->setColumnStretch(1, 0);
  wan->setColumnStretch(2, 1);

  // "3": miscellaneous.
  QGridLayout* misc = group("3");
  misc->addWidget(check("_showMonitorInMenuBarCheckbox", "CHECK_SHOW_MONITOR"), 0, 0, 1, 3);
  misc->addWidget(check("_automaticallyCheckForUpdatesCheckbox", "CHECK_AUTOMATIC_UPDATES"), 1, 0, 1, 3);
  misc->addWidget(check("_notificiationPostSwitch", "CHECK_POST_NOTIFICATIONS"), 2, 0, 1, 3);
  misc->addWidget(label("_recentItemsLabel", "LABEL_RECENT_ITEMS"), 3, 0);
  std::initializer_list<std::pair<const char*, int>> limits = {{"LIMIT_5", 5}, {"LIMIT_10", 10}, {"LIMIT_20", 20}, {"LIMIT_50", 50}};
  misc->addWidget(popup("_recentConnectionsLimitPopUp", limits), 3, 1);
  misc->addWidget(label("_recentConnectionsLimitLabel", "LABEL_RECENT_CONNECTIONS"), 3, 2);
  misc->addWidget(popup("_recentErrorsLimitPopUp", limits), 4, 1);
  misc->addWidget(label("_recentErrorsLimitLabel", "LABEL_RECENT_ERRORS"), 4, 2);
  misc->addWidget(label("_clientTimeoutLabel", "LABEL_CLIENT_TIMEOUT"), 5, 0);
  auto* timeoutRow = new QHBoxLayout;
  timeoutField_ = new SecondsSpinBox;
  timeoutField_->setObjectName("_clientTimeoutField");
  timeoutRow->addWidget(timeoutField_);
  timeoutRow->addWidget(label("_clientTimeoutSecondsLabel", "LABEL_SECONDS"));
  timeoutRow->addStretch(1);
  misc->addLayout(timeoutRow, 5, 1, 1, 2);
  misc->setRowStretch(6, 1);

  // A warning's text right after its icon, across the group.
  auto alertRow = [](QLabel* icon, QLabel* text) {
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(text, 1);
    return row;
  };

  // "4": user paths.
  QGridLayout* paths = group("4");
  paths->addWidget(check("_volumeWhitelistCheckbox", "CHECK_VOLUME_WHITELIST"), 0, 0, 1, 3);
  auto* whitelist = new DropTargetTable(0, 2);
  paths->addWidget(table("_volumeWhitelistTable", whitelist), 1, 0, 1, 3);
  paths->addWidget(button("_volumeWhitelistAddButton", "BUTTON_ADD"), 2, 0);
  paths->addWidget(button("_volumeWhitelistDeleteButton", "BUTTON_REMOVE"), 2, 1);
  paths->addWidget(check("_defaultUserPathCheckbox", "CHECK_DEFAULT_USER_PATH"), 3, 0, 1, 3);
  paths->addWidget(button("_defaultUserPathControl", "EMPTY"), 4, 0, 1, 3);
  paths->addLayout(alertRow(label("_userPathsAlertIcon", "ALERT_ICON"),
                            wrapped("_userPathsAlertField", "NO_WHITELIST_VOLUMES_WARN")), 5, 0, 1, 3);

  // "5": user mappings.
  QGridLayout* mappings = group("5");
  mappings->addWidget(check("_useDirectoryServicesCheckbox", "CHECK_USE_DIRECTORY_SERVICES"), 0, 0, 1, 3);
  mappings->addWidget(check("_directoryServicesLimitToDomainsCheckbox", "CHECK_LIMIT_TO_DOMAINS"), 1, 0, 1, 3);
  mappings->addWidget(table("_directoryServicesDomainTable", new QTableWidget(0, 1)), 2, 0, 1, 3);
  mappings->addWidget(button("_directoryServicesDomainListAddButton", "BUTTON_ADD"), 3, 0);
  mappings->addWidget(button("_directoryServicesDomainListDeleteButton", "BUTTON_REMOVE"), 3, 1);
  mappings->addLayout(alertRow(label("_userMappingsAlertIcon", "ALERT_ICON"),
                               wrapped("_userMappingsAlertField", "NO_DIRECTORY_SERVICES_DOMAINS_WARN")), 4, 0, 1, 3);
  mappings->setRowStretch(5, 1);

  whitelist->setAcceptDrops(true);
  whitelist->viewport()->setAcceptDrops(true);
  whitelist->setDragDropMode(QAbstractItemView::DropOnly);
  whitelist->validateDrop = [this, whitelist](const QMimeData* data, int row, DropOperation operation) {
    return lists_->tableViewValidateDrop(whitelist, data, row, operation);
  };
  whitelist->acceptDrop = [this, whitelist](const QMimeData* data, int row, DropOperation operation) {
    return lists_->tableViewAcceptDrop(whitelist, data, row, operation);
  };
  return page;
}

void ComVelltechnologiesPreferenceHalvosync::connectControls() {
  using Self = ComVelltechnologiesPreferenceHalvosync;
  auto on = [this](auto* control, auto signal, void (Self::*method)()) {
    QObject::connect(control, signal, this, [this, method] { (this->*method)(); });
  };
  QObject::connect(slider_, &KXSliderControl::action, this, [this](KXSliderControl*) {
    applySwitchColours();
    onOffChanged();
  });
  on(w_.portTypePopup, &QComboBox::activated, &Self::portTypeChanged);
  on(w_.portField, &QLineEdit::editingFinished, &Self::portChanged);
  on(w_.advancedSettingsGroupPopUp, &QComboBox::activated, &Self::advancedSettingsGroupChanged);
  on(w_.encryptionStrengthPopUp, &QComboBox::activated, &Self::encryptionStrengthChanged);
  on(w_.requireSecureConnectionsCheckbox, &QCheckBox::clicked, &Self::requireSecureConnectionsCheckboxClicked);
  on(w_.backwardsCompatibleCheckbox, &QCheckBox::clicked, &Self::backwardsCompatibleCheckboxClicked);
  on(w_.configureRouterCheckbox, &QCheckBox::clicked, &Self::configureRouterCheckboxClicked);
  on(w_.wanPortField, &QLineEdit::editingFinished, &Self::wanPortChanged);
  on(w_.dynamicDNSCheckbox, &QCheckBox::clicked, &Self::dynamicDNSCheckboxClicked);
  on(w_.dynamicDNSPopUp, &QComboBox::activated, &Self::dynamicDNSServiceChanged);
  on(w_.automaticallyCheckForUpdatesCheckbox, &QCheckBox::clicked, &Self::automaticallyCheckForUpdatesCheckboxClicked);
  on(w_.notificiationPostSwitch, &QCheckBox::clicked, &Self::notificationPostChange);
  on(w_.recentConnectionsLimitPopUp, &QComboBox::activated, &Self::recentConnectionsLimitChanged);
  on(w_.recentErrorsLimitPopUp, &QComboBox::activated, &Self::recentErrorsLimitChanged);
  on(w_.defaultUserPathCheckbox, &QCheckBox::clicked, &Self::defaultUserPathCheckboxClicked);
  on(w_.showMonitorInMenuBarCheckbox, &QCheckBox::clicked, &Self::showMonitorInMenuBarCheckboxClicked);
  on(w_.testRouterButton, &QPushButton::clicked, &Self::testRouterButtonClicked);
  on(w_.dynamicDNSTestConfigurationButton, &QPushButton::clicked, &Self::dynamicDNSTestConfigurationClicked);
  QObject::connect(timeoutField_, &QDoubleSpinBox::valueChanged, this, [this] {
    if (!stepperQuiet_) timeoutValueChanged();
  });
  QObject::connect(w_.defaultUserPathControl, &QPushButton::clicked, this, [this] {
    auto* control = w_.defaultUserPathControl;
    QString folder = QFileDialog::getExistingDirectory(this, QString(), control->text());
    if (folder.isEmpty()) return;
    control->setText(folder);
    env_.store->setPreferenceDefaultUserPath(folder.toStdString());
  });
  // The remove buttons follow the rules of every control (the list's switches and a row).
  for (QTableWidget* table : {w_.volumeWhitelistTable, w_.directoryServicesDomainTable})
    QObject::connect(table, &QTableWidget::itemSelectionChanged, this, [this] { refreshControlStates(); });
  // The list editors (list_editors.h).
  auto toLists = [this](QAbstractButton* control, void (ListEditors::*method)()) {
    QObject::connect(control, &QAbstractButton::clicked, this, [this, method] { (lists_.get()->*method)(); });
  };
  toLists(w_.volumeWhitelistCheckbox, &ListEditors::volumeWhitelistCheckboxClicked);
  toLists(w_.useDirectoryServicesCheckbox, &ListEditors::useDirectoryServicesCheckboxClicked);
  toLists(w_.directoryServicesLimitToDomainsCheckbox, &ListEditors::directoryServicesLimitToDomainsCheckboxClicked);
  toLists(w_.volumeWhitelistAddButton, &ListEditors::volumeWhitelistAddButtonClicked);
  toLists(w_.volumeWhitelistDeleteButton, &ListEditors::volumeWhitelistDeleteButtonClicked);
  toLists(w_.directoryServicesDomainListAddButton, &ListEditors::directoryServicesDomainListAddButtonClicked);
  toLists(w_.directoryServicesDomainListDeleteButton, &ListEditors::directoryServicesDomainListDeleteButtonClicked);
}

QWidget* ComVelltechnologiesPreferenceHalvosync::buildAboutTab() {
  AboutTabHooks hooks;
  hooks.bundle = env_.bundle;
  hooks.store = env_.store;
  hooks.isDaemonRunning = env_.isDaemonRunning;
  hooks.unlocked = [this] { return env_.lock->isAuthenticated(); };
  hooks.statusFilePath = env_.statusFilePath;
  hooks.statusTimerMilliseconds = env_.statusTimerMilliseconds;
  // The agent may end, or be started elsewhere, without a notification (none arrives
  // without a system bus): the switch follows the process list on each tick too, and the
  // status file's changes in between (statusFileChanged).
  hooks.tick = [this] {
    if (statusWatch_) statusWatch_->rearm();
    followAgentProcess();
  };
  hooks.updateChecker = env_.updateChecker;
  hooks.updateLoop = env_.updateLoop;
  hooks.now = env_.now;
  hooks.parentWindow = this;
  hooks.helpButton = makeHelpButton(4);
  about_ = new AboutTab(std::move(hooks));
  return about_;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void ComVelltechnologiesPreferenceHalvosync::mainViewDidLoad() {
  // Every visit starts locked.
  env_.lock->deauthorize();
  // The eight fields whose values are stored when their edits end.
  for (QLineEdit* f : {w_.agentNameField, w_.portField, w_.userNameField, w_.passwordField, w_.wanPortField,
                       w_.dynamicDNSUsernameField, w_.dynamicDNSPasswordField, w_.dynamicDNSHostNameField}) {
    QObject::connect(f, &QLineEdit::textEdited, this, [this, f] { controlTextDidChange(f); });
    QObject::connect(f, &QLineEdit::editingFinished, this, [this, f] { controlTextDidEndEditing(f); });
  }
  // Typing into the stand-in for a stored password replaces it: whatever is left of it goes.
  QObject::connect(w_.passwordField, &QLineEdit::textEdited, this, [this](const QString& typed) {
    if (!typed.contains(kPasswordStandInCharacter)) return;
    QString kept = typed;
    kept.remove(kPasswordStandInCharacter);
    w_.passwordField->setText(kept);
  });
  slider_->setTitle(QString::fromStdString(text("TITLE_TOGGLE_HALVOAGENT")));
  refreshControlValues();
  refreshControlStates();
}

void ComVelltechnologiesPreferenceHalvosync::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!selected_) didSelect();
}

void ComVelltechnologiesPreferenceHalvosync::didSelect() { selected_ = true; }

void ComVelltechnologiesPreferenceHalvosync::closeEvent(QCloseEvent* event) {
  if (!shouldUnselect()) {
    // Answered when the sheet ends.
    closeDeferred_ = true;
    event->ignore();
    return;
  }
  if (selected_) didUnselect();
  event->accept();
}

void ComVelltechnologiesPreferenceHalvosync::writeTrustedFields() {
  PaneSettingsStore& store = *env_.store;
  if (trusted_.agentName) store.setPreferenceAgentName(w_.agentNameField->text().toStdString());
  if (trusted_.portType) store.setPreferencePortType(uint16_t(tagOf(w_.portTypePopup)));
  if (trusted_.port) store.setPreferencePort(uint16_t(w_.portField->text().toInt()));
  const std::string user = w_.userNameField->text().toStdString();
  if (trusted_.userName) store.setPreferenceUserName(user);
  if (trusted_.password) store.setPreferencePassword(passwordText(), user);
}

// The stored password stands behind a stand-in of fixed length: the field's dots never tell
// how long it is. Anything typed is the password itself.
std::string ComVelltechnologiesPreferenceHalvosync::passwordText() const {
  const QString shown = w_.passwordField->text();
  return shown == passwordStandIn() ? storedPassword_ : shown.toStdString();
}

QString ComVelltechnologiesPreferenceHalvosync::passwordStandIn() {
  return QString(kPasswordStandInLength, kPasswordStandInCharacter);
}

void ComVelltechnologiesPreferenceHalvosync::didUnselect() {
  selected_ = false;
  if (env_.lock->isAuthenticated()) {
    finishPendingEdits();
    writeTrustedFields();
    about_->storeUpdateChoices();
  }
  env_.lock->deauthorize();
  if (env_.postPreferencesChanged) env_.postPreferencesChanged();
  about_->doPostInstall();
}

// ---------------------------------------------------------------------------------------
// Locking and tabs

QString ComVelltechnologiesPreferenceHalvosync::currentTab() const {
  return tabs_->currentWidget()->objectName();
}

QMessageBox* ComVelltechnologiesPreferenceHalvosync::newSheet(const char* objectName, const QString& title,
                                                              const QString& message, const QString& information) {
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(objectName);
  box->setWindowModality(Qt::WindowModal);
  box->setTextFormat(Qt::PlainText);
  box->setIcon(QMessageBox::Information);
  box->setWindowTitle(title);
  box->setText(message);
  box->setInformativeText(information);
  widenForItsText(box);
  return box;
}

void ComVelltechnologiesPreferenceHalvosync::openSheet(const std::string& messageKey, const std::string& informationKey) {
  QMessageBox* box = newSheet("alertSheet",
                              QString::fromStdString(messageKey == informationKey ? messageKey : text(messageKey.c_str())),
                              QString::fromStdString(text(messageKey.c_str())),
                              QString::fromStdString(text(informationKey.c_str())));
  box->setDefaultButton(box->addButton(QString::fromStdString(text("OK")), QMessageBox::AcceptRole));
  presentSheet(box);
}

void ComVelltechnologiesPreferenceHalvosync::openTextAlert(const QString& title, const QString& message) {
  if (!isVisible() || sheet_) return;
  QMessageBox* box = newSheet("alertSheet", title, title, message);
  box->setDefaultButton(box->addButton(QString::fromStdString(text("OK")), QMessageBox::AcceptRole));
  presentSheet(box);
}

void ComVelltechnologiesPreferenceHalvosync::presentSheet(QMessageBox* box) {
  QObject::connect(box, &QMessageBox::finished, this, [this] {
    // After the sheet has gone: a deferred close closes the window.
    QTimer::singleShot(0, this, [this] { alertDidEnd(); });
  });
  alertInProgress_ = true;
  sheet_ = box;
  box->open();
}

void ComVelltechnologiesPreferenceHalvosync::alertDidEnd() {
  alertInProgress_ = false;
  if (closeDeferred_) {
    closeDeferred_ = false;
    close();
  }
}

// Whatever kept the lock closed, the user reads what failed and what to do.
void ComVelltechnologiesPreferenceHalvosync::showUnlockFailure(int result) {
  const char* key = result == kHelperAuthorizationUnreachable ? "UNLOCK_FAILED_NO_POLKIT_MSG"
                    : result == kHelperAuthorizationCanceled  ? "UNLOCK_FAILED_DISMISSED_MSG"
                                                              : "UNLOCK_FAILED_REFUSED_MSG";
  openTextAlert(QString::fromStdString(text("UNLOCK_FAILED_TITLE")), QString::fromStdString(text(key)));
}

void ComVelltechnologiesPreferenceHalvosync::didAuthorize() {
  refreshControlValues();
  refreshControlStates();
}

void ComVelltechnologiesPreferenceHalvosync::didDeauthorize() {
  refreshControlValues();
  refreshControlStates();
}

// ---------------------------------------------------------------------------------------
// Values and states

int ComVelltechnologiesPreferenceHalvosync::tagOf(QComboBox* popup) const {
  return popup->currentIndex() < 0 ? -1 : popup->currentData().toInt();
}

void ComVelltechnologiesPreferenceHalvosync::selectTag(QComboBox* popup, int tag) {
  int index = popup->findData(tag);
  popup->setCurrentIndex(index);
}

void ComVelltechnologiesPreferenceHalvosync::showTextIn(QLabel* label, const std::string& value) {
  label->setText(QString::fromStdString(value));
}

void ComVelltechnologiesPreferenceHalvosync::refreshControlValues() {
  setAgentStatus(env_.isDaemonRunning());
  auto* instruction = w_.instructionField;
  const bool authorized = env_.lock->isAuthenticated();
  std::optional<Value::Dictionary> readable;
  if (!authorized && env_.readSettingsWithoutUnlock) readable = env_.readSettingsWithoutUnlock();
  const char* lockKey = authorized ? "LOCK_TO_PREVENT_CHANGES" : readable ? "LOCK_TO_MAKE_CHANGES" : "LOCK_TO_SEE_AND_MAKE_CHANGES";
  lockButton_->setText(QString::fromStdString(text(lockKey)));
  lockButton_->setIcon(padlockIcon(authorized));
  if (authorized) {
    PaneSettingsStore::Snapshot oneRead(*env_.store);
    fillFromStore();
  } else if (readable) {
    PaneSettingsStore::Snapshot readOnly(*env_.store, std::move(*readable));
    fillFromStore();
    // Nothing read while locked is written back on closing.
    trusted_ = FieldTrust{};
  } else {
    showWhatIsKnownWhileLocked();
  }
  if (!authorized) showTextIn(instruction, text("UNLOCK_PREFERENCES_MSG"));
  else if (!agentStatus_) showTextIn(instruction, text(instructionKey(controlInputs())));
  about_->showVersion();
  about_->updateStatus(false);
}

std::vector<QCheckBox*> ComVelltechnologiesPreferenceHalvosync::settingsCheckBoxes() const {
  return {w_.requireSecureConnectionsCheckbox, w_.backwardsCompatibleCheckbox, w_.configureRouterCheckbox,
          w_.dynamicDNSCheckbox, w_.volumeWhitelistCheckbox, w_.defaultUserPathCheckbox,
          w_.useDirectoryServicesCheckbox, w_.directoryServicesLimitToDomainsCheckbox};
}

void ComVelltechnologiesPreferenceHalvosync::fillFromStore() {
  // What a locked window without the settings showed as unknown.
  for (QLineEdit* f : findChildren<QLineEdit*>()) f->setPlaceholderText(QString());
  for (QCheckBox* box : settingsCheckBoxes()) box->setTristate(false);
  timeoutField_->setSpecialValueText(QString());
  PaneSettingsStore& store = *env_.store;
  // Whether a getter's answer came from a read that worked.
  uint64_t failed = store.failedReads();
  auto readWorked = [&] {
    bool worked = store.failedReads() == failed;
    failed = store.failedReads();
    return worked;
  };
  auto fromOptional = [](const std::optional<std::string>& s) { return QString::fromStdString(s.value_or("")); };

  w_.agentNameField->setText(QString::fromStdString(store.preferenceAgentName()));
  trusted_.agentName = readWorked();
  // No port yet is an empty field, not a "0" to correct.
  const uint16_t port = store.preferencePort();
  w_.portField->setText(port ? QString::number(port) : QString());
  trusted_.port = readWorked();
  const uint16_t portType = store.preferencePortType();
  trusted_.portType = readWorked();
  selectTag(w_.portTypePopup, portType);
  w_.portField->setVisible(portType != 0);
  w_.portErrorAlertIcon->hide();
  w_.portErrorAlertField->hide();
  const std::optional<std::string> user = store.preferenceUserName();
  trusted_.userName = readWorked();
  w_.userNameField->setText(fromOptional(user));
  storedPassword_ = store.preferencePasswordForUserName(user.value_or("")).value_or("");
  w_.passwordField->setText(storedPassword_.empty() ? QString() : passwordStandIn());
  trusted_.password = readWorked();
  selectTag(w_.encryptionStrengthPopUp, store.preferenceEncryptionStrength());
  w_.requireSecureConnectionsCheckbox->setChecked(store.preferenceRequireSecureConnections());
  w_.backwardsCompatibleCheckbox->setChecked(store.preferenceBackwardsCompatibleSecurity());
  w_.configureRouterCheckbox->setChecked(store.preferenceConfigureRouter());
  const uint16_t wanPort = store.preferenceWANPort();
  w_.wanPortField->setText(wanPort ? QString::number(wanPort) : QString());
  w_.dynamicDNSCheckbox->setChecked(store.preferenceUseDynamicDNS());
  selectTag(w_.dynamicDNSPopUp, store.preferenceDynamicDNSService());
  const std::optional<std::string> ddnsUser = store.preferenceDynamicDNSUserName();
  w_.dynamicDNSUsernameField->setText(fromOptional(ddnsUser));
  w_.dynamicDNSPasswordField->setText(fromOptional(store.preferenceDynamicDNSPasswordForUserName(ddnsUser.value_or(""))));
  w_.dynamicDNSHostNameField->setText(fromOptional(store.preferenceDynamicDNSHostName()));

  w_.volumeWhitelistCheckbox->setChecked(store.preferenceUseVolumeWhitelist());
  const bool defaultPath = store.preferenceUseDefaultUserPath();
  w_.defaultUserPathCheckbox->setChecked(defaultPath);
  w_.defaultUserPathControl->setText(QString::fromStdString(store.preferenceDefaultUserPath()));
  w_.useDirectoryServicesCheckbox->setChecked(store.preferenceUseDirectoryServices());
  w_.directoryServicesLimitToDomainsCheckbox->setChecked(store.preferenceLimitToDomains());
  lists_->showStored();

  w_.showMonitorInMenuBarCheckbox->setChecked(loginWindowEntryExistsFor(env_.monitorProgramPath));
  w_.automaticallyCheckForUpdatesCheckbox->setChecked(store.preferenceAutomaticallyCheckForUpdates());
  w_.notificiationPostSwitch->setChecked(store.preferencePostNotifications());
  selectTag(w_.recentConnectionsLimitPopUp, store.preferenceRecentConnectionsLimit());
  selectTag(w_.recentErrorsLimitPopUp, store.preferenceRecentErrorsLimit());
  stepperQuiet_ = true;
  timeoutField_->setValue(double(store.preferenceClientTimeout()));
  stepperQuiet_ = false;
  PreferenceRead checked = store.readPreference(prefkey::kUpdateLastCheckedDate);
  about_->showLastChecked(checked.outcome == PreferenceRead::Outcome::Value && checked.value.isDate()
                      ? std::optional(checked.value.dateValue())
                      : std::nullopt);
}

void ComVelltechnologiesPreferenceHalvosync::showWhatIsKnownWhileLocked() {
  trusted_ = FieldTrust{};
  storedPassword_.clear();
  const QString unknown = QString::fromStdString(text("SHOWN_WHEN_UNLOCKED"));
  for (QLineEdit* f : {w_.agentNameField, w_.portField, w_.userNameField, w_.passwordField, w_.wanPortField,
                       w_.dynamicDNSUsernameField, w_.dynamicDNSPasswordField, w_.dynamicDNSHostNameField}) {
    f->clear();
    f->setPlaceholderText(unknown);
  }
  // A running agent tells its name and port in its status file, which everyone may read.
  const std::optional<Value> status = readStatusPropertyList(env_.statusFilePath);
  const Value* running = status ? status->find("runstat") : nullptr;
  if (running && running->boolValue()) {
    if (const Value* name = status->find("svcname"); name && name->isString())
      w_.agentNameField->setText(QString::fromStdString(name->stringValue()));
    if (const Value* port = status->find("port"); port && port->isNumber())
      w_.portField->setText(QString::number(port->intValue()));
  }
  w_.portErrorAlertIcon->hide();
  w_.portErrorAlertField->hide();
  // Values not known show as none: a blank pop-up, a check box neither on nor off.
  for (QComboBox* popup : {w_.portTypePopup, w_.encryptionStrengthPopUp, w_.dynamicDNSPopUp,
                           w_.recentConnectionsLimitPopUp, w_.recentErrorsLimitPopUp})
    popup->setCurrentIndex(-1);
  w_.portField->setVisible(true);
  for (QCheckBox* box : settingsCheckBoxes()) {
    box->setTristate(true);
    box->setCheckState(Qt::PartiallyChecked);
  }
  w_.defaultUserPathControl->setText(unknown);
  stepperQuiet_ = true;
  timeoutField_->setSpecialValueText(unknown);
  timeoutField_->setValue(timeoutField_->minimum());
  stepperQuiet_ = false;
  w_.showMonitorInMenuBarCheckbox->setChecked(loginWindowEntryExistsFor(env_.monitorProgramPath));
  w_.automaticallyCheckForUpdatesCheckbox->setChecked(env_.store->preferenceAutomaticallyCheckForUpdates());
  w_.notificiationPostSwitch->setChecked(env_.store->preferencePostNotifications());
}

PaneControlInputs ComVelltechnologiesPreferenceHalvosync::controlInputs() {
  PaneControlInputs in;
  in.authorized = env_.lock->isAuthenticated();
  in.agentRunning = agentStatus_;
  in.okayToStart = in.authorized && !in.agentRunning && okayToStartAgentWithInteraction();
  in.portRefused = in.authorized && !in.agentRunning && !w_.portErrorAlertField->isHidden();
  in.configureRouter = w_.configureRouterCheckbox->isChecked();
  in.dynamicDNS = w_.dynamicDNSCheckbox->isChecked();
  in.dynamicDNSFieldsFilled =
      !w_.dynamicDNSUsernameField->text().isEmpty() && !w_.dynamicDNSPasswordField->text().isEmpty() && !w_.dynamicDNSHostNameField->text().isEmpty();
  in.volumeWhitelist = w_.volumeWhitelistCheckbox->isChecked();
  in.whitelistRowSelected = !w_.volumeWhitelistTable->selectedItems().isEmpty();
  in.defaultUserPath = w_.defaultUserPathCheckbox->isChecked();
  in.useDirectoryServices = w_.useDirectoryServicesCheckbox->isChecked();
  in.limitToDomains = w_.directoryServicesLimitToDomainsCheckbox->isChecked();
  in.domainRowSelected = !w_.directoryServicesDomainTable->selectedItems().isEmpty();
  in.showMonitor = w_.showMonitorInMenuBarCheckbox->isChecked();
  return in;
}

void ComVelltechnologiesPreferenceHalvosync::refreshControlStates() {
  const PaneControlInputs in = controlInputs();
  applyControlStates(paneControlStates(in));
  if (in.authorized && !in.agentRunning)
    showTextIn(w_.instructionField, text(instructionKey(in)));
  slider_->updateUI();
  applySwitchColours();
}

void ComVelltechnologiesPreferenceHalvosync::applyControlStates(const PaneControlStates& states) {
  for (const auto& [name, state] : states) {
    auto found = ruled_.find(name);
    if (found == ruled_.end()) continue;  // the rules name the same outlets whatever the inputs
    QWidget* w = found->second;
    if (w == slider_)
      slider_->setEnabled(state.enabled);
    else
      w->QWidget::setEnabled(state.enabled);
  }
  // A test's button waits for its result.
  if (routerTest_->running()) w_.testRouterButton->setEnabled(false);
  if (dynamicDNSTest_->running()) w_.dynamicDNSTestConfigurationButton->setEnabled(false);
  // Only the update controls are hidden by the rules; the others show or hide by values.
  for (const char* name : {"_checkForUpdatesNowButton", "_updateLastCheckedDateField"})
    ruled_.at(name)->setVisible(!states.at(name).hidden);
}

void ComVelltechnologiesPreferenceHalvosync::applySwitchColours() {
  auto* on = w_.onLabel;
  auto* off = w_.offLabel;
  const QPalette base = palette();  // the disabled text colour, and Highlight when on
  QPalette offPalette = base;
  offPalette.setColor(QPalette::WindowText, base.color(slider_->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                                        QPalette::WindowText));
  off->setPalette(offPalette);
  QPalette onPalette = base;
  QColor onColour = !slider_->isEnabled()   ? base.color(QPalette::Disabled, QPalette::WindowText)
                    : slider_->state() == 1 ? base.color(QPalette::Active, QPalette::Highlight)
                                            : base.color(QPalette::Active, QPalette::WindowText);
  onPalette.setColor(QPalette::Active, QPalette::WindowText, onColour);
  onPalette.setColor(QPalette::Inactive, QPalette::WindowText, onColour);
  on->setPalette(onPalette);
}

void ComVelltechnologiesPreferenceHalvosync::setAgentStatus(bool running) {
  agentStatus_ = running;
  showTextIn(w_.instructionField,
             text(running ? "AGENT_DEACTIVATE_MSG" : "AGENT_ACTIVATE_MSG"));
  slider_->setState(running ? 1 : 0);
  slider_->updateUI();
  applySwitchColours();
}

AgentStartSettings ComVelltechnologiesPreferenceHalvosync::typedStartSettings() const {
  AgentStartSettings settings;
  settings.fixedPort = tagOf(w_.portTypePopup) == 1;
  bool number = false;
  const long long port = w_.portField->text().trimmed().toLongLong(&number);
  if (number) settings.port = port;
  settings.agentName = w_.agentNameField->text().toStdString();
  settings.userName = w_.userNameField->text().toStdString();
  settings.password = passwordText();
  settings.dynamicDNS = w_.dynamicDNSCheckbox->isChecked();
  settings.dynamicDNSUserName = w_.dynamicDNSUsernameField->text().toStdString();
  settings.dynamicDNSPassword = w_.dynamicDNSPasswordField->text().toStdString();
  settings.dynamicDNSHostName = w_.dynamicDNSHostNameField->text().toStdString();
  return settings;
}

bool ComVelltechnologiesPreferenceHalvosync::okayToStartAgentWithInteraction() {
  const AgentStartCheck check = agentSwitch_->check(typedStartSettings());
  // An empty port field asks for a port; only a port typed in is flagged.
  if (check.portError && !w_.portField->text().trimmed().isEmpty()) {
    showPortError(check.portError);
  } else {
    w_.portErrorAlertIcon->hide();
    w_.portErrorAlertField->hide();
  }
  return check.okay;
}

void ComVelltechnologiesPreferenceHalvosync::showPortError(const char* key) {
  w_.portErrorAlertField->setText(QString::fromStdString(text(key)));
  w_.portErrorAlertIcon->show();
  w_.portErrorAlertField->show();
}

bool ComVelltechnologiesPreferenceHalvosync::loginWindowEntryExistsFor(const std::string& path) const {
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(env_.autostartFolder, ec)) {
    if (item.path().extension() != ".desktop" || !item.is_regular_file(ec)) continue;
    std::ifstream in(item.path());
    std::stringstream text;
    text << in.rdbuf();
    DesktopEntry entry = parseDesktopEntry(text.str());
    if (!entry.hidden && entry.program == path) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// The running summary

void ComVelltechnologiesPreferenceHalvosync::updateAboutStatus(bool fromTimer) { about_->updateStatus(fromTimer); }

const QString& ComVelltechnologiesPreferenceHalvosync::statusText() const { return about_->statusText(); }

int32_t ComVelltechnologiesPreferenceHalvosync::sessionCount() const { return about_->sessionCount(); }

int32_t ComVelltechnologiesPreferenceHalvosync::activeConnectionsCount() const { return about_->activeConnectionsCount(); }

void ComVelltechnologiesPreferenceHalvosync::configureRouterWarnIconClicked() {
  if (!errorMsgTitle_.empty()) showAlertWithTitle(errorMsgTitle_, errorMsg_);
}

void ComVelltechnologiesPreferenceHalvosync::showAlertWithTitle(const std::string& titleKey,
                                                                const std::string& messageKey) {
  if (!isVisible() || sheet_) return;
  openSheet(titleKey, messageKey);
}

// ---------------------------------------------------------------------------------------
// Actions

void ComVelltechnologiesPreferenceHalvosync::advancedSettingsGroupChanged() {
  const int tag = tagOf(w_.advancedSettingsGroupPopUp);
  groups_->setCurrentIndex(tag >= 1 && tag <= 4 ? tag : 0);
}

void ComVelltechnologiesPreferenceHalvosync::automaticallyCheckForUpdatesCheckboxClicked() {
  env_.store->setPreferenceAutomaticallyCheckForUpdates(w_.automaticallyCheckForUpdatesCheckbox->isChecked());
}

void ComVelltechnologiesPreferenceHalvosync::notificationPostChange() {
  const bool on = w_.notificiationPostSwitch->isChecked();
  if (on != env_.store->preferencePostNotifications()) env_.store->setPreferencePostNotifications(on);
}

void ComVelltechnologiesPreferenceHalvosync::recentConnectionsLimitChanged() {
  const int tag = tagOf(w_.recentConnectionsLimitPopUp);
  if (tag != env_.store->preferenceRecentConnectionsLimit()) env_.store->setPreferenceRecentConnectionsLimit(uint16_t(tag));
}

void ComVelltechnologiesPreferenceHalvosync::recentErrorsLimitChanged() {
  const int tag = tagOf(w_.recentErrorsLimitPopUp);
  if (tag != env_.store->preferenceRecentErrorsLimit()) env_.store->setPreferenceRecentErrorsLimit(uint16_t(tag));
}

void ComVelltechnologiesPreferenceHalvosync::portTypeChanged() {
  const int tag = tagOf(w_.portTypePopup);
  if (tag == env_.store->preferencePortType()) return;
  w_.portField->setVisible(tag != 0);
  env_.store->setPreferencePortType(uint16_t(tag));
  trusted_.portType = true;
  refreshControlStates();
  if (tag == 1) w_.portField->setFocus();
}

void ComVelltechnologiesPreferenceHalvosync::portChanged() {
  const int port = w_.portField->text().toInt();
  if (port == env_.store->preferencePort()) return;
  env_.store->setPreferencePort(uint16_t(port));
  trusted_.port = true;
  // A port that is not valid or taken is told of beside the field; the firewall, or port 0,
  // is worth an alert only for a port the agent can listen on.
  if (agentSwitch_->check(typedStartSettings()).portError) return;
  if (port != 0)
    showAlertWithTitle("CHECK_FIREWALL_SETTINGS_TITLE", "CHECK_FIREWALL_SETTINGS_MSG");
  else
    showAlertWithTitle("USING_PORT_ZERO_TITLE", "USING_PORT_ZERO_MSG");
}

bool ComVelltechnologiesPreferenceHalvosync::warnIfSessionsActive() {
  if (activeConnectionsCount() <= 0) return false;
  showAlertWithTitle("SETTINGS_DONT_AFFECT_ACTIVE_CONNECTIONS_TITLE", "SETTINGS_DONT_AFFECT_ACTIVE_CONNECTIONS_MSG");
  return true;
}

void ComVelltechnologiesPreferenceHalvosync::encryptionStrengthChanged() {
  warnIfSessionsActive();
  const int tag = tagOf(w_.encryptionStrengthPopUp);
  if (tag != env_.store->preferenceEncryptionStrength()) env_.store->setPreferenceEncryptionStrength(uint16_t(tag));
}

void ComVelltechnologiesPreferenceHalvosync::requireSecureConnectionsCheckboxClicked() {
  warnIfSessionsActive();
  env_.store->setPreferenceRequireSecureConnections(w_.requireSecureConnectionsCheckbox->isChecked());
}

void ComVelltechnologiesPreferenceHalvosync::backwardsCompatibleCheckboxClicked() {
  warnIfSessionsActive();
  env_.store->setPreferenceBackwardsCompatibleSecurity(w_.backwardsCompatibleCheckbox->isChecked());
}

void ComVelltechnologiesPreferenceHalvosync::defaultUserPathCheckboxClicked() {
  const bool on = w_.defaultUserPathCheckbox->isChecked();
  env_.store->setPreferenceUseDefaultUserPath(on);
  w_.defaultUserPathControl->QWidget::setEnabled(on);
}

void ComVelltechnologiesPreferenceHalvosync::configureRouterCheckboxClicked() {
  env_.store->setPreferenceConfigureRouter(w_.configureRouterCheckbox->isChecked());
  refreshControlStates();
}

void ComVelltechnologiesPreferenceHalvosync::wanPortChanged() {
  const int port = w_.wanPortField->text().toInt();
  if (port != env_.store->preferenceWANPort()) env_.store->setPreferenceWANPort(uint16_t(port));
}

void ComVelltechnologiesPreferenceHalvosync::dynamicDNSCheckboxClicked() {
  env_.store->setPreferenceUseDynamicDNS(w_.dynamicDNSCheckbox->isChecked());
  refreshControlStates();
}

void ComVelltechnologiesPreferenceHalvosync::dynamicDNSServiceChanged() {
  const int tag = tagOf(w_.dynamicDNSPopUp);
  if (tag != env_.store->preferenceDynamicDNSService()) env_.store->setPreferenceDynamicDNSService(uint16_t(tag));
}

void ComVelltechnologiesPreferenceHalvosync::timeoutValueChanged() {
  env_.store->setPreferenceClientTimeout(float(timeoutField_->value()));
}

void ComVelltechnologiesPreferenceHalvosync::controlTextDidChange(QLineEdit* field) {
  if (env_.lock->isAuthenticated()) {
    pendingEdits_.insert(field);
    // An edited value is the user's: it may be written over whatever was stored.
    if (field == w_.agentNameField) trusted_.agentName = true;
    if (field == w_.portField) trusted_.port = true;
    if (field == w_.userNameField) trusted_.userName = true;
    if (field == w_.passwordField) trusted_.password = true;
  }
  refreshControlStates();
}

void ComVelltechnologiesPreferenceHalvosync::controlTextDidEndEditing(QLineEdit* field) {
  // The two port fields have checks of their own on the edit's end (portChanged,
  // wanPortChanged), which compare with the stored value and store it.
  if (field == w_.portField || field == w_.wanPortField) {
    pendingEdits_.erase(field);
    return;
  }
  if (pendingEdits_.erase(field) && env_.lock->isAuthenticated()) storeTypedField(field);
}

void ComVelltechnologiesPreferenceHalvosync::finishPendingEdits() {
  std::set<QLineEdit*> pending;
  pending.swap(pendingEdits_);
  if (!env_.lock->isAuthenticated()) return;
  // The name, the port and the account follow: writeTrustedFields stores each edited one.
  // The others in a fixed order: the account's password before its name, so that the
  // name's write keeps the password just stored.
  for (QLineEdit* field : {w_.dynamicDNSHostNameField, w_.dynamicDNSPasswordField, w_.dynamicDNSUsernameField,
                           w_.wanPortField})
    if (pending.count(field)) storeTypedField(field);
}

void ComVelltechnologiesPreferenceHalvosync::storeTypedField(QLineEdit* field) {
  PaneSettingsStore& store = *env_.store;
  const std::string value = field->text().toStdString();
  if (field == w_.agentNameField) {
    store.setPreferenceAgentName(value);
  } else if (field == w_.portField) {
    store.setPreferencePort(uint16_t(field->text().toInt()));
  } else if (field == w_.userNameField) {
    store.setPreferenceUserName(value);
  } else if (field == w_.passwordField) {
    store.setPreferencePassword(passwordText(), w_.userNameField->text().toStdString());
  } else if (field == w_.wanPortField) {
    store.setPreferenceWANPort(uint16_t(field->text().toInt()));
  } else if (field == w_.dynamicDNSUsernameField) {
    store.setPreferenceDynamicDNSUserName(value);
  } else if (field == w_.dynamicDNSPasswordField) {
    store.setPreferenceDynamicDNSPassword(value, w_.dynamicDNSUsernameField->text().toStdString());
  } else if (field == w_.dynamicDNSHostNameField) {
    store.setPreferenceDynamicDNSHostName(value);
  }
}

// ---------------------------------------------------------------------------------------
// Help and updates

int ComVelltechnologiesPreferenceHalvosync::registerHelpBook() const {
  std::error_code ec;
  return std::filesystem::is_directory(env_.bundle->resourcesFolder() + "/help", ec) ? 0 : -43;
}

void ComVelltechnologiesPreferenceHalvosync::doHelp(int tag) {
  if (registerHelpBook() != 0) return;
  std::string page = "index.html";
  if (tag == 1) page = "pages/working/general.html";
  if (tag == 4) page = "pages/working/status.html";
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

void ComVelltechnologiesPreferenceHalvosync::checkForUpdates() { about_->checkForUpdates(); }

void ComVelltechnologiesPreferenceHalvosync::updatePreferenceDidChange() { about_->updatePreferenceDidChange(); }

}  // namespace ha
