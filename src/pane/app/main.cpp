// HalvoAgent Settings: the settings window of the agent, for the desktop's user. It asks
// the helper tool for every setting (the agent's settings are root's), behind the lock.
#include <QApplication>
#include <QSocketNotifier>
#include <memory>
#include <string>

#include "agent/settings/preference_keys.h"
#include "base/console_log.h"
#include "pane/core/pane_settings_store.h"
#include "pane/core/secure_tool_interface.h"
#include "pane/core/single_instance.h"
#include "pane/qt/qt_options.h"
#include "pane/qt/qt_run_loop_bridge.h"
#include "pane/ui/secure_tool_lock.h"
#include "pane/ui/settings_pane.h"
#include "pane/update/update_settings.h"
#include "pane/update/version_checker.h"
#include "platform/bundle.h"
#include "platform/command_line.h"
#include "platform/distributed_notifications.h"
#include "platform/system_paths.h"
#include "helper/preference_scope.h"
#include "net/port_mapper.h"

namespace ha {
namespace {

std::string infoText(Bundle& bundle, const char* key) {
  auto v = bundle.infoValue(key);
  return v && v->isString() ? v->stringValue() : std::string();
}

}  // namespace
}  // namespace ha

int main(int argc, char** argv) {
  using namespace ha;
  constexpr const char* kUsage =
      "usage: halvoagent-settings [Qt's options, such as -display DISPLAY or -style STYLE]\n"
      "       halvoagent-settings --help | --version\n";
  answerHelpOrVersion(argc, argv, "halvoagent-settings", kUsage);
  if (std::string wrong = argumentQtDoesNotTake(argc, argv); !wrong.empty())
    return usageError("halvoagent-settings", kUsage, wrong);
  // One window per user: a second start shows the first one's window instead.
  const char* runtimeFolder = getenv("XDG_RUNTIME_DIR");
  SingleInstance instance = SingleInstance::claim(runtimeFolder ? runtimeFolder : "", "halvoagent-settings");
  if (instance.role() == SingleInstance::Role::Secondary) return 0;
  QApplication app(argc, argv);  // takes Qt's own options out of argv
  if (argc > 1) return usageError("halvoagent-settings", kUsage, std::string("unknown argument ") + argv[1]);
  app.setApplicationName("HalvoAgent Settings");
  app.setQuitOnLastWindowClosed(true);
  QtRunLoopBridge bridge;

  Bundle bundle(SystemPaths::get(SystemPath::ResourcesDir) + "/settings");
  HSASecureToolInterface& tool = HSASecureToolInterface::sharedInstance();
  SecureToolLock lock(tool);
  ComVelltechnologiesPreferenceHalvosync* pane = nullptr;
  PaneSettingsStore::Options options;
  // The store beeps from the thread of the switch's tool runs too.
  options.beep = [] { postToQtThread([] { QApplication::beep(); }); };
  // The settings are read and written on the window's thread of tool runs: the alert of a
  // failure is shown on Qt's.
  options.alert = [&pane](const std::string& title, const std::string& message) {
    postToQtThread([&pane, title, message] {
      if (pane) pane->showAlertWithTitle(title, message);
    });
  };
  PaneSettingsStore store(tool, options);

  VLNVersionChecker checker(UpdateSettings::fromBundle(Bundle::main()), bridge.loop());
  checker.setProductCode(infoText(bundle, "CFBundleName"));
  checker.setProductVersion(infoText(bundle, "CFBundleShortVersionString"));

  auto account = accountById(getuid());
  SettingsPaneEnvironment env = systemSettingsPaneEnvironment(account ? account->home : std::string("/"));
  env.store = &store;
  env.lock = &lock;
  env.bundle = &bundle;
  env.postPreferencesChanged = [] {
    DistributedNotificationCenter::shared().post(kNotificationPreferencesChanged, {{"object", kPrefPaneDomain}});
  };
  env.updateChecker = &checker;
  env.updateLoop = &bridge.loop();
  env.beep = [] { QApplication::beep(); };
  // The router test's facade lives on the bridge's loop, beside the notifications.
  VLNPortMapper portMapper(bridge.loop());
  env.portMapper = &portMapper;
  env.portMapperLoop = &bridge.loop();
  ComVelltechnologiesPreferenceHalvosync window(env);
  pane = &window;
  // The agent's and the monitor's reports, judged by their sender on the window's thread.
  PaneNotificationObservers notifications(window, DistributedNotificationCenter::shared(), bridge.loop());
  std::unique_ptr<QSocketNotifier> showRequests;
  if (instance.role() == SingleInstance::Role::Primary) {
    showRequests = std::make_unique<QSocketNotifier>(instance.listeningFd(), QSocketNotifier::Read);
    QObject::connect(showRequests.get(), &QSocketNotifier::activated, &window, [&instance, &window] {
      if (!instance.acceptRequest()) return;
      window.show();
      window.raise();
      window.activateWindow();
    });
  }
  window.show();
  logMessage("HalvoAgent Settings is running.");
  int status = app.exec();
  pane = nullptr;
  return status;
}
