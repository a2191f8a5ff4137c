/*
 * Builds the settings window's widgets: a settings tab, an advanced tab with five stacked groups,
 * the caller's about tab, and a lock button below. buildSettingsWindow runs a short-lived builder
 * whose build() makes the tabs in turn; they record in `parts_` the widgets that other code
 * drives, and build() returns a copy of it. The remaining controls are reached later by object
 * name, so those names and the numbers stored as pop-up item data are a contract with the code
 * that binds and fills the window. Widgets are made without a parent and get one when a layout,
 * tab or stack takes them.
 */
#include "pane/ui/settings_window_layout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSize>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "pane/ui/clickable_icon_image_view.h"
#include "pane/ui/kx_slider_control.h"
#include "pane/ui/table_columns.h"

namespace ha {

namespace {

// The client time-out in one control: typed, or stepped with its arrows; whole seconds show
// without a fraction.
class SecondsSpinBox : public QDoubleSpinBox {
 public:
  SecondsSpinBox() {
    // Values are rounded to three decimals, so 12.3456 becomes 12.346. The decimals come before
    // the range, because the limits are rounded to them too.
    setDecimals(3);
    setRange(0, 999999);
    setSingleStep(10);
    setKeyboardTracking(false);  // a typed value counts when its edit ends
  }
  // The 'g' format drops trailing zeros: 30 shows as "30" and 2.5 as "2.5". Ten significant digits
  // are enough for the longest value, such as 999998.999 with its nine, so no value in the range
  // turns into exponent form.
  QString textFromValue(double value) const override { return QString::number(value, 'g', 10); }
};

// Builds the window's parts, keeping those its objects drive.
class SettingsWindowBuilder {
 public:
  // The window is held by reference and must outlive the builder. The about page passes to the tab
  // widget when build() adds it.
  SettingsWindowBuilder(QWidget& window, SettingsWindowText text, std::string resourcesFolder, QWidget* aboutTab)
      : window_(window), text_(std::move(text)), resourcesFolder_(std::move(resourcesFolder)), about_(aboutTab) {}

  // Meant to run once per window: it installs the window's top layout, and a widget can have only
  // one.
  SettingsWindowParts build() {
    auto* layout = new QVBoxLayout(&window_);
    parts_.tabs = new QTabWidget;
    parts_.tabs->setObjectName("_panelTabView");
    parts_.tabs->addTab(settingsTab(), QString::fromStdString(text("TAB_SETTINGS")));
    parts_.tabs->addTab(advancedTab(), QString::fromStdString(text("TAB_ADVANCED")));
    parts_.tabs->addTab(about_, QString::fromStdString(text("TAB_ABOUT")));
    // Index 2 is the about tab, by the order of the addTab calls above. A tab inserted before it
    // would change which one opens first.
    parts_.tabs->setCurrentIndex(2);
    layout->addWidget(parts_.tabs);

    auto* bottom = new QHBoxLayout;
    parts_.lockButton = new QPushButton;
    parts_.lockButton->setObjectName("authorizationView");
    parts_.lockButton->setFlat(true);
    parts_.lockButton->setIconSize(QSize(24, 24));
    bottom->addWidget(parts_.lockButton);
    bottom->addStretch();
    layout->addLayout(bottom);
    return parts_;
  }

 private:
  std::string text(const char* key) const { return text_(key); }
  // The outlet name becomes the object name by which the control is found later. For a name that
  // SettingsWidgets::bind looks up, a change on one side only aborts the program.
  QLabel* label_(const char* outletName, const char* key) {
    auto* l = new QLabel(QString::fromStdString(text(key)));
    l->setObjectName(outletName);
    l->setTextFormat(Qt::PlainText);  // texts may come from outside (names, errors)
    return l;
  }
  QLineEdit* field_(const char* outletName, bool secure) {
    auto* f = new QLineEdit;
    f->setObjectName(outletName);
    if (secure) f->setEchoMode(QLineEdit::Password);
    return f;
  }
  // Goes through makeHelpButton and also records the button, so `helpButtons` follows the order in
  // which the tabs are built: tag 1, then tag 2.
  QPushButton* helpButton(int tag) {
    QPushButton* help = makeHelpButton(tag);
    parts_.helpButtons.push_back(help);
    return help;
  }
  QWidget* settingsTab();
  QWidget* advancedTab();

  QWidget& window_;
  SettingsWindowText text_;
  std::string resourcesFolder_;
  QWidget* about_;
  SettingsWindowParts parts_;
};

// Lays the page out in four columns: labels in column 0, and fields in 1 to 3. Column 2 takes the
// spare width.
QWidget* SettingsWindowBuilder::settingsTab() {
  auto* page = new QWidget;
  page->setObjectName(kTabSettings);
  auto* grid = new QGridLayout(page);
  auto label = [&](const char* name, const char* key) { return label_(name, key); };
  auto field = [&](const char* name, bool secure = false) { return field_(name, secure); };
  // The switch and its instruction.
  auto* switchRow = new QHBoxLayout;
  switchRow->addWidget(label("_offLabel_General", "SWITCH_OFF"));
  parts_.slider = new KXSliderControl(resourcesFolder_, page);
  parts_.slider->setObjectName("_onOffSlider_General");
  switchRow->addWidget(parts_.slider);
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
  // The item data are the stored port types. For 0, SettingsValues::show hides the port field; for
  // 1, the field is shown.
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
  QPushButton* help = helpButton(1);
  // Row 8 holds nothing and takes the spare height, which pushes the help button in row 9 to the
  // bottom.
  grid->setRowStretch(8, 1);
  // The label column keeps its width whatever the fields beside it show or hide; the
  // room left over goes to the fields.
  int labelWidth = 0;
  // Widths are measured after the translated texts are set: hints of 60, 90, 75 and 70 give a
  // column of 90. A new label in column 0 has to join this list to be counted.
  for (QLabel* l : {nameLabel, portLabel, userLabel, passwordLabel}) labelWidth = std::max(labelWidth, l->sizeHint().width());
  grid->setColumnMinimumWidth(0, labelWidth);
  grid->setColumnStretch(0, 0);
  grid->setColumnStretch(2, 1);
  grid->addWidget(help, 9, 3, Qt::AlignRight);

  return page;
}

// Makes small factories for labels, boxes, pop-ups, buttons and tables first, then uses them group
// by group. What a test or a drop needs later is kept in `parts_` on the way.
QWidget* SettingsWindowBuilder::advancedTab() {
  auto* page = new QWidget;
  page->setObjectName(kTabAdvanced);
  auto* layout = new QVBoxLayout(page);
  // Labels keep to one line (their column is as wide as the widest); the texts beside the
  // controls, which may be long, wrap.
  auto label = [&](const char* name, const char* key) { return label_(name, key); };
  auto wrapped = [&](const char* name, const char* key) {
    QLabel* l = label_(name, key);
    l->setWordWrap(true);
    // With an ignored width hint a long text cannot widen its column or the window; it takes the
    // width it is given and wraps inside it.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return l;
  };
  auto field = [&](const char* name, bool secure = false) { return field_(name, secure); };
  auto check = [&](const char* name, const char* key) {
    auto* c = new QCheckBox(QString::fromStdString(text(key)));
    c->setObjectName(name);
    return c;
  };
  auto popup = [&](const char* name, std::initializer_list<std::pair<const char*, int>> items) {
    auto* p = new QComboBox;
    p->setObjectName(name);
    // The number goes in as item data, separate from the item's position, so an item can be found
    // by its stored value.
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
    // An empty range turns the bar into a busy indicator without a percentage. It is hidden
    // explicitly, so it stays hidden when the window is first shown.
    p->setRange(0, 0);
    p->setMaximumWidth(60);
    p->hide();
    return p;
  };
  // Volume tables show an icon and a name ("volIcon", "volName"); domain tables one text.
  auto table = [&](const char* name, QTableWidget* t) {
    t->setObjectName(name);
    // The column count alone decides the kind of table: two columns make a volume table, any other
    // count a domain table. The table must have its columns before it comes here.
    setColumnIdentifiers(t, t->columnCount() == 2 ? QStringList{"volIcon", "volName"} : QStringList{"domain"});
    if (t->columnCount() == 2) {
      t->setIconSize(QSize(32, 32));
      // The icon column is fixed at 40 pixels, a little wider than its 32 pixel icons; the last
      // column stretches over the rest.
      t->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
      t->setColumnWidth(0, 40);
    }
    t->horizontalHeader()->hide();
    t->horizontalHeader()->setStretchLastSection(true);
    t->verticalHeader()->hide();
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Cells cannot be edited in place by the user; code can still change them.
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setMaximumHeight(110);
    return t;
  };

  // The tags 0 to 4 equal the page indexes in the stack below, while the pages' object names run
  // from "1" to "5". Miscellaneous, for instance, has tag 2, is page 2 and is named "3". Keep the
  // order of items and pages the same.
  auto* groupPopup = popup("_advancedSettingsGroupPopUp", {{"GROUP_SECURITY", 0},
                                                           {"GROUP_WAN_ACCESS", 1},
                                                           {"GROUP_MISCELLANEOUS", 2},
                                                           {"GROUP_USER_PATHS", 3},
                                                           {"GROUP_USER_MAPPINGS", 4}});
  auto* top = new QHBoxLayout;
  top->addWidget(groupPopup);
  top->addStretch();
  QPushButton* help = helpButton(2);
  top->addWidget(help);
  layout->addLayout(top);
  parts_.groups = new QStackedWidget;
  parts_.groups->setObjectName("_advancedSettingsGroupTabView");
  layout->addWidget(parts_.groups);
  // Appends a page to the stack and returns its grid, so the order of these calls sets the page
  // indexes.
  auto group = [&](const char* identifier) {
    auto* g = new QWidget;
    g->setObjectName(identifier);
    parts_.groups->addWidget(g);
    return new QGridLayout(g);
  };

  // "1": security.
  QGridLayout* security = group("1");
  security->addWidget(label("_encryptionStrengthLabel", "LABEL_ENCRYPTION_STRENGTH"), 0, 0);
  // The item data are the key sizes themselves, in the form `encryptionStrength` is kept, not
  // positions in the list.
  security->addWidget(popup("_encryptionStrengthPopUp", {{"BITS_512", 512}, {"BITS_1024", 1024},
                                                         {"BITS_2048", 2048}, {"BITS_4096", 4096}}), 0, 1);
  security->addWidget(check("_requireSecureConnectionsCheckbox", "CHECK_REQUIRE_SECURE"), 1, 0, 1, 2);
  security->addWidget(check("_backwardsCompatibleCheckbox", "CHECK_BACKWARDS_COMPATIBLE"), 2, 0, 1, 2);
  security->setRowStretch(3, 1);

  // "2": WAN access. Its labels are kept for the width of their column.
  QGridLayout* wan = group("2");
  std::vector<QLabel*> wanLabelList;
  // emplace_back returns a reference to the new element, but the lambda returns a copy of the
  // pointer, so later growth of the vector does no harm.
  auto wanLabel = [&](const char* name, const char* key) { return wanLabelList.emplace_back(label(name, key)); };
  wan->addWidget(wanLabel("_routerLabel", "LABEL_ROUTER"), 0, 0);
  wan->addWidget(check("_configureRouterCheckbox", "CHECK_CONFIGURE_ROUTER"), 0, 1, 1, 3);
  wan->addWidget(wanLabel("_wanPortLabel", "LABEL_WAN_PORT"), 1, 0);
  QLineEdit* wanPort = field("_wanPortField");
  wan->addWidget(wanPort, 1, 1);
  wan->addWidget(wrapped("_wanPortInstructionsField", "WAN_PORT_INSTRUCTIONS"), 1, 2, 1, 2);
  QPushButton* testRouter = button("_testRouterButton", "BUTTON_TEST_ROUTER");
  wan->addWidget(testRouter, 2, 1);
  parts_.testRouter = testRouter;
  parts_.wanPort = wanPort;
  // A reference into `parts_`, so that the assignments below reach the struct build() returns.
  TestResultRow& routerRow = parts_.routerRow;
  routerRow.status = wrapped("_configureRouterStatusField", "EMPTY");
  wan->addWidget(routerRow.status, 2, 2);
  // Each icon starts hidden and is recorded in `warnIcons`, the router's first and then the
  // dynamic DNS one's.
  auto icon = [&](const char* name) {
    auto* i = new ClickableIconImageView;
    i->setObjectName(name);
    i->setFixedSize(16, 16);
    i->hide();
    parts_.warnIcons.push_back(i);
    return i;
  };
  routerRow.icon = icon("_configureRouterWarnIcon");
  wan->addWidget(routerRow.icon, 2, 3);
  routerRow.progress = progress("_configureRouterProgress");
  // The progress bar shares its grid cell with the warning icon. Both start hidden, and whoever
  // drives the row should show only one at a time, or they overlap.
  wan->addWidget(routerRow.progress, 2, 3);
  wan->addWidget(wanLabel("_serviceDiscoveryLabel", "LABEL_SERVICE_DISCOVERY"), 3, 0);
  wan->addWidget(check("_dynamicDNSCheckbox", "CHECK_DYNAMIC_DNS"), 3, 1);
  // The service numbers are not consecutive: the third item has index 2 but data 4. Code must go
  // by the item data, not by the index.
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
  parts_.testDDNS = testDDNS;
  TestResultRow& ddnsRow = parts_.ddnsRow;
  ddnsRow.status = wrapped("_dynamicDNSStatusField", "EMPTY");
  wan->addWidget(ddnsRow.status, 7, 2);
  ddnsRow.icon = icon("_dynamicDNSWarnIcon");
  wan->addWidget(ddnsRow.icon, 7, 3);
  ddnsRow.progress = progress("_dynamicDNSProgress");
  wan->addWidget(ddnsRow.progress, 7, 3);
  // The label column as wide as its widest label, the controls' column as wide as they
  // ask; the room left goes to the texts, which wrap, so that a test's result moves nothing.
  int wanLabels = 0;
  // This has to come after the last wanLabel call, since a label added later would not be
  // measured.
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
  // Both pop-ups use this one list. Passing an initializer_list copies no elements; they live as
  // long as this variable, which outlasts both calls.
  std::initializer_list<std::pair<const char*, int>> limits = {{"LIMIT_5", 5}, {"LIMIT_10", 10}, {"LIMIT_20", 20}, {"LIMIT_50", 50}};
  misc->addWidget(popup("_recentConnectionsLimitPopUp", limits), 3, 1);
  misc->addWidget(label("_recentConnectionsLimitLabel", "LABEL_RECENT_CONNECTIONS"), 3, 2);
  misc->addWidget(popup("_recentErrorsLimitPopUp", limits), 4, 1);
  misc->addWidget(label("_recentErrorsLimitLabel", "LABEL_RECENT_ERRORS"), 4, 2);
  misc->addWidget(label("_clientTimeoutLabel", "LABEL_CLIENT_TIMEOUT"), 5, 0);
  auto* timeoutRow = new QHBoxLayout;
  // Callers see it as a plain QDoubleSpinBox. Its minimum is 0, so that is the value at which the
  // locked window's "unknown" text appears.
  parts_.timeoutField = new SecondsSpinBox;
  parts_.timeoutField->setObjectName("_clientTimeoutField");
  timeoutRow->addWidget(parts_.timeoutField);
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
  // No rows yet and two columns, which makes `table` treat it as a volume table. The pointer is
  // kept to turn on drops further down.
  auto* whitelist = new DropTargetTable(0, 2);
  paths->addWidget(table("_volumeWhitelistTable", whitelist), 1, 0, 1, 3);
  paths->addWidget(button("_volumeWhitelistAddButton", "BUTTON_ADD"), 2, 0);
  paths->addWidget(button("_volumeWhitelistDeleteButton", "BUTTON_REMOVE"), 2, 1);
  paths->addWidget(check("_defaultUserPathCheckbox", "CHECK_DEFAULT_USER_PATH"), 3, 0, 1, 3);
  // The button starts without a text because SettingsValues writes the path, or the "unknown"
  // text, on it.
  paths->addWidget(button("_defaultUserPathControl", "EMPTY"), 4, 0, 1, 3);
  paths->addLayout(alertRow(label("_userPathsAlertIcon", "ALERT_ICON"),
                            wrapped("_userPathsAlertField", "NO_WHITELIST_VOLUMES_WARN")), 5, 0, 1, 3);

  // "5": user mappings.
  QGridLayout* mappings = group("5");
  mappings->addWidget(check("_useDirectoryServicesCheckbox", "CHECK_USE_DIRECTORY_SERVICES"), 0, 0, 1, 3);
  mappings->addWidget(check("_directoryServicesLimitToDomainsCheckbox", "CHECK_LIMIT_TO_DOMAINS"), 1, 0, 1, 3);
  // One column, so it becomes a domain table with neither an icon column nor drop handling.
  mappings->addWidget(table("_directoryServicesDomainTable", new QTableWidget(0, 1)), 2, 0, 1, 3);
  mappings->addWidget(button("_directoryServicesDomainListAddButton", "BUTTON_ADD"), 3, 0);
  mappings->addWidget(button("_directoryServicesDomainListDeleteButton", "BUTTON_REMOVE"), 3, 1);
  mappings->addLayout(alertRow(label("_userMappingsAlertIcon", "ALERT_ICON"),
                               wrapped("_userMappingsAlertField", "NO_DIRECTORY_SERVICES_DOMAINS_WARN")), 4, 0, 1, 3);
  mappings->setRowStretch(5, 1);

  // Drops on a table arrive at its viewport, so that must accept them as well as the table.
  // DropOnly lets items be dropped onto the list but not dragged out of it.
  whitelist->setAcceptDrops(true);
  whitelist->viewport()->setAcceptDrops(true);
  whitelist->setDragDropMode(QAbstractItemView::DropOnly);
  parts_.whitelist = whitelist;
  return page;
}

}  // namespace

// The tag survives only in the object name: 2 gives "helpButton2". The button has no parent yet,
// so the caller must place it in a layout, and a caller outside the builder gets one that is not
// listed in `helpButtons`.
QPushButton* makeHelpButton(int tag) {
  auto* help = new QPushButton("?");
  help->setFixedWidth(32);
  help->setObjectName("helpButton" + QString::number(tag));
  return help;
}

// The builder is gone when this returns; the widgets stay, owned by `window`, and the returned
// struct merely points at them. The window must come without a layout, and its controls can be
// bound by name only after this call.
SettingsWindowParts buildSettingsWindow(QWidget& window, SettingsWindowText text, const std::string& resourcesFolder,
                                        QWidget* aboutTab) {
  return SettingsWindowBuilder(window, std::move(text), resourcesFolder, aboutTab).build();
}

}  // namespace ha
