// The settings window as the program builds it, with the helper tool replaced by a stand-in
// that serves the preference domain in FOLDER (seeded with a configured agent when empty),
// and a lock that opens when asked. The process list, the status file and the
// monitor's login item are the real ones of HALVOAGENT_SYSROOT and FOLDER/home.
//
//     halvoagent-test-settings-window FOLDER RESOURCES serve|marker|tool
//
// "marker": every tool run answers with the tool's error marker. "tool": the installed helper
// tool through the secure-tool client, and its lock (FOLDER is not used). With HA_FAKE_AGENT set, the
// tool's load starts that program 1.5 s later (the agent appearing while the window waits)
// and its unload ends it. The router test's facade runs in the program's own network (the
// test may start it inside a namespace). It prints a line whenever what the window shows
// changes ("tab=About locked=1 sheet=... switch=0/1 ... router=... status=..."), and
// reads commands on stdin: "focus OUTLET" gives that widget the keyboard focus, so that the
// test's key presses (xdotool) land where it wants them; "close" closes the window as its
// close button would; "unlock" opens the lock; "type OUTLET TEXT" types into a field;
// "select OUTLET TAG" chooses a pop-up's item; "switch 0|1" moves the switch as a click would;
// "press TEXT" presses the open sheet's button of that text; "check OUTLET 0|1" sets a check
// box as a click would; "click OUTLET" clicks a button; "pick PATH" selects the volume mounted
// at PATH in the open volume picker and presses its select button. The report line shows the
// whitelist's paths and whether its warning shows ("whitelist=PATH,PATH warn=0|1"), and the
// rows of an open volume picker ("picker=N").
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QComboBox>
#include <QAbstractButton>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTimer>
#include <unistd.h>

#include <string>
#include <cstdio>
#include <filesystem>

#include "agent/settings/preference_keys.h"
#include "pane/core/secure_tool_interface.h"
#include "pane/fake_tool.h"
#include "pane/offscreen_application.h"
#include "pane/ui/secure_tool_lock.h"
#include "pane/ui/settings_pane.h"
#include "pane/ui/volume_entries.h"
#include "platform/bundle.h"
#include "pane/ui/kx_slider_control.h"
#include "net/port_mapper.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "platform/process_list.h"
#include "platform/process_spawn.h"
#include <QLabel>
#include <QLineEdit>
#include <signal.h>
#include <sys/wait.h>

namespace {

class OpeningLock : public ha::PaneLock {
 public:
  bool isAuthenticated() const override { return unlocked_; }
  int authorize() override {
    if (!unlocked_) {
      unlocked_ = true;
      if (didAuthorize) didAuthorize();
    }
    return 0;
  }
  void deauthorize() override {
    if (!unlocked_) return;
    unlocked_ = false;
    if (didDeauthorize) didDeauthorize();
  }
  void updateStatus() override {}

 private:
  bool unlocked_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace ha;
  if (argc != 4) return 2;
  QApplication app(argc, argv);
  const std::string folder = argv[1];
  const bool realTool = std::string(argv[3]) == "tool";
  test::FakeTool fakeTool(folder);
  HSASecureToolInterface& secureTool = HSASecureToolInterface::sharedInstance();
  SecureToolRunner& tool = realTool ? static_cast<SecureToolRunner&>(secureTool) : fakeTool;
  ComVelltechnologiesPreferenceHalvosync* pane = nullptr;
  PaneSettingsStore::Options options;
  if (!realTool) {
    options.machine = [] { return MachineIdentity{"0A1B2C3D4E5F", "4C4C4544003A"}; };
    options.seedWords = [] { return std::optional(CredentialSeedWords::builtIn()); };
  }
  options.alert = [&pane](const std::string& title, const std::string& message) {
    postToQtThread([&pane, title, message] {
      if (pane) pane->showAlertWithTitle(title, message);
    });
  };
  options.monitorPreferencesFolder = folder + "/home-prefs";
  PaneSettingsStore store(tool, options);
  if (!realTool && !std::filesystem::exists(folder + "/" + kPrefPaneDomain + ".plist")) {
    store.setPreferenceAgentName("HalvoAgent@desk");
    store.setPreferencePortType(1);
    store.setPreferencePort(49160);
    store.setPreferenceUserName("anna");
    store.setPreferencePassword("secret", "anna");
    store.setPreferenceUseVolumeWhitelist(true);
    store.setPreferenceConfigureRouter(true);
  }
  if (std::string(argv[3]) == "marker") fakeTool.mode = test::FakeTool::Mode::Marker;
  pid_t agent = -1;
  if (const char* fakeAgent = getenv("HA_FAKE_AGENT")) {
    const std::string program = fakeAgent;
    fakeTool.runJobsOn = &test::runOnQtThreadAndWait;
    fakeTool.onJob = [&agent, program](int task) {
      if (task == 1) {
        QTimer::singleShot(1500, [&agent, program] {
          if (auto pid = spawnProcess({program, "600"})) agent = *pid;
        });
      } else if (agent > 0) {
        kill(agent, SIGKILL);
        waitpid(agent, nullptr, 0);
        agent = -1;
      }
    };
  }

  Bundle bundle(argv[2]);
  OpeningLock openingLock;
  SecureToolLock toolLock(secureTool);
  PaneLock& lock = realTool ? static_cast<PaneLock&>(toolLock) : openingLock;
  SettingsPaneEnvironment env = systemSettingsPaneEnvironment(folder + "/home");
  env.store = &store;
  env.lock = &lock;
  env.bundle = &bundle;
  env.openURL = nullptr;
  if (realTool) {
    // Run in a sandbox: the agent is the one of this mount namespace, not the machine's.
    env.isDaemonRunning = [] {
      ProcessScanOptions options;
      options.realUid = 0;
      options.ownMountNamespaceOnly = true;
      pid_t pid = 0;
      size_t count = 0;
      int status = GetAllPIDsForProcessName("HalvoAgentRemote", &pid, 1, &count, nullptr, options);
      return status == kProcessFound || status == kProcessMoreThanRoom;
    };
  }
  QtRunLoopBridge bridge;
  VLNPortMapper portMapper(bridge.loop());
  env.portMapper = &portMapper;
  env.portMapperLoop = &bridge.loop();
  ComVelltechnologiesPreferenceHalvosync window(env);
  pane = &window;
  window.resize(640, 520);
  window.show();
  std::printf("ready\n");
  std::fflush(stdout);

  auto whitelistText = [&window] {
    std::string paths;
    for (const Value& entry : window.lists().volumeWhiteList())
      if (const Value* path = entry.find(kVolumePathKey)) paths += (paths.empty() ? "" : ",") + path->stringValue();
    return paths.empty() ? std::string("-") : paths;
  };
  std::string lastLine;
  QTimer report;
  QObject::connect(&report, &QTimer::timeout, [&] {
    QString status = window.about().statusText();
    status.replace('\n', " | ");
    auto* groups = window.findChild<QStackedWidget*>("_advancedSettingsGroupTabView");
    // Locked until the lock is open and the settings it lets the window read are shown.
    const std::string line = "tab=" + window.currentTab().toStdString() + " locked=" +
                             std::to_string(!lock.isAuthenticated() || window.readingSettings()) + " sheet=" +
                             (window.openSheet() ? window.openSheet()->text().toStdString() : std::string("-")) +
                             " switch=" + std::to_string(window.slider()->state()) + "/" +
                             std::to_string(window.slider()->isEnabled()) + " group=" +
                             groups->currentWidget()->objectName().toStdString() + " instruction=" +
                             window.findChild<QLabel*>("_agentStatusButtonInstructionField_General")->text().toStdString() +
                             " portError=" +
                             (window.findChild<QLabel*>("_portErrorAlertField")->isHidden()
                                  ? std::string("-")
                                  : window.findChild<QLabel*>("_portErrorAlertField")->text().toStdString()) +
                             " router=" + window.findChild<QLabel*>("_configureRouterStatusField")->text().toStdString() +
                             " wan=" + window.findChild<QLineEdit*>("_wanPortField")->text().toStdString() +
                             " whitelist=" + whitelistText() + " warn=" +
                             std::to_string(!window.findChild<QLabel*>("_userPathsAlertField")->isHidden()) +
                             " picker=" +
                             (window.lists().volumeBrowserPanel() && window.lists().volumeBrowserPanel()->isVisible()
                                  ? std::to_string(window.lists().mountedVolumes().size())
                                  : std::string("-")) +
                             " status=" + status.toStdString() + " whitelistCheck=" +
                             std::to_string(window.findChild<QCheckBox*>("_volumeWhitelistCheckbox")->isEnabled());
    if (line == lastLine) return;
    lastLine = line;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  report.start(100);
  QSocketNotifier commands(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&commands, &QSocketNotifier::activated, [&] {
    char buffer[256];
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) {
      commands.setEnabled(false);
      return;
    }
    pending.append(buffer, size_t(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command == "close") window.close();
      if (command == "unlock") lock.authorize();
      auto argument = [&](size_t n) {  // the n-th word; the last one runs to the end of the line
        size_t at = 0;
        for (size_t i = 0; i < n && at != std::string::npos; ++i) at = command.find(' ', at + 1);
        if (at == std::string::npos) return std::string();
        size_t end = command.find(' ', at + 1);
        return command.substr(at + 1, n == 2 || end == std::string::npos ? std::string::npos : end - at - 1);
      };
      if (command.rfind("type ", 0) == 0)
        if (auto* field = window.findChild<QLineEdit*>(QString::fromStdString(argument(1)))) {
          field->setText(QString::fromStdString(argument(2)));
          window.fields().controlTextDidChange(field);
          emit field->editingFinished();  // typed, then left
        }
      if (command.rfind("select ", 0) == 0)
        if (auto* popup = window.findChild<QComboBox*>(QString::fromStdString(argument(1)))) {
          popup->setCurrentIndex(popup->findData(std::stoi(argument(2))));
          emit popup->activated(popup->currentIndex());
        }
      if (command.rfind("switch ", 0) == 0) {
        window.slider()->setState(argument(1) == "1" ? 1 : 0);
        emit window.slider()->action(window.slider());
      }
      if (command.rfind("press ", 0) == 0 && window.openSheet())
        for (QAbstractButton* b : window.openSheet()->buttons())
          if (b->text().toStdString() == command.substr(6)) b->click();
      if (command.rfind("check ", 0) == 0)
        if (auto* box = window.findChild<QCheckBox*>(QString::fromStdString(argument(1))))
          if (box->isChecked() != (argument(2) == "1")) box->click();
      if (command.rfind("click ", 0) == 0)
        if (auto* button = window.findChild<QPushButton*>(QString::fromStdString(command.substr(6)))) button->click();
      if (command.rfind("pick ", 0) == 0 && window.lists().volumeBrowserPanel()) {
        const Value::Array& volumes = window.lists().mountedVolumes();
        for (size_t row = 0; row < volumes.size(); ++row)
          if (volumes[row].find(kVolumePathKey)->stringValue() == command.substr(5)) {
            auto* table = window.lists().volumeBrowserPanel()->findChild<QTableWidget*>("_volumeBrowserTable");
            table->selectRow(int(row));
            window.lists().doVolumeChanged();
            window.lists().volumeBrowserPanel()->findChild<QPushButton*>("_volumeBrowserPanelSelectButton")->click();
          }
      }
      if (command.rfind("focus ", 0) == 0)
        if (auto* w = window.findChild<QWidget*>(QString::fromStdString(command.substr(6)))) {
          window.activateWindow();
          w->setFocus(Qt::OtherFocusReason);
        }
    }
  });
  int status = app.exec();
  pane = nullptr;
  if (agent > 0) kill(agent, SIGKILL);
  return status;
}
