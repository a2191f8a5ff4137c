// The update interface as the monitor drives it, without the tray, for the Xvfb tests:
//
//   halvoagent-test-update-ui SCRIPT_URL PUBLIC_KEY_FILE PREFS_FOLDER MODE
//
// MODE "manual" runs the menu's manual check; "download" runs the quiet check, then the
// menu's download item. Downloads are allowed from 127.0.0.1. Runs until SIGTERM, which
// ends it as a quit of the monitor does (the update interface is destroyed).
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <fstream>
#include <iostream>
#include <sstream>

#include "monitor/monitor_update_checks.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/update/ui/version_checker_ui.h"
#include "platform/bundle.h"

namespace {

struct PrintingDisplay : ha::MonitorUpdateChecks::Display {
  bool agentActive() const override { return false; }
  void queueIcon(int32_t tag) override { std::cout << "queue " << tag << std::endl; }
  void removeIcon(int32_t tag) override { std::cout << "remove " << tag << std::endl; }
  void setDownloadItemTitle(const std::string& title) override { std::cout << "title " << title << std::endl; }
  void setMenuShouldFlash(bool flash) override { std::cout << "flash " << flash << std::endl; }
};

int terminationPipe[2] = {-1, -1};

void onTermination(int) {
  const char byte = 0;
  (void)!write(terminationPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  if (pipe(terminationPipe) != 0) return 2;
  QSocketNotifier termination(terminationPipe[0], QSocketNotifier::Read);
  QObject::connect(&termination, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  signal(SIGTERM, onTermination);
  ha::QtRunLoopBridge bridge;
  ha::UpdateSettings settings = ha::UpdateSettings::fromBundle(ha::Bundle::main());
  settings.scriptAddress = argv[1];
  settings.allowedDownloadHosts = {"127.0.0.1"};
  std::stringstream key;
  key << std::ifstream(argv[2]).rdbuf();
  settings.downloadPublicKey = key.str();
  ha::VLNVersionChecker checker(settings, bridge.loop());
  ha::MonitorPreferences preferences(argv[3]);
  PrintingDisplay display;
  ha::MonitorUpdateChecks checks(
      checker, preferences, display,
      [&bridge] { return std::make_unique<ha::VLNVersionCheckerUIDelegate>(bridge.loop()); }, bridge.loop(),
      [] { return true; }, "HalvoAgent", "2.0");
  const std::string mode = argv[4];
  QTimer::singleShot(0, [&] {
    if (mode == "manual") {
      checks.doManualCheckForUpdates();
    } else {
      checks.checkForUpdates();
      checks.downloadUpdate();
    }
    std::cout << "checked" << std::endl;
  });
  return app.exec();
}
