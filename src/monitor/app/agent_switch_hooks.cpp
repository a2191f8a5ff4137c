#include "monitor/app/agent_switch_hooks.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <thread>

#include "pane/core/secure_tool_interface.h"
#include "pane/qt/alert_width.h"
#include "platform/distributed_notifications.h"
#include "platform/port_in_use.h"
#include "platform/process_list.h"

namespace ha {

namespace {

// The alerts' window title, which names the program they come from.
constexpr const char* kAlertWindowTitle = "HalvoAgent";

QString qs(const std::string& text) { return QString::fromStdString(text); }

void prepareAlert(QMessageBox& box, const std::string& message, const std::string& informative) {
  box.setWindowTitle(kAlertWindowTitle);
  box.setTextFormat(Qt::PlainText);  // texts may hold names a client chose
  box.setText(qs(message));
  box.setInformativeText(qs(informative));
  box.setIcon(QMessageBox::Warning);
  fitAlertWidthToText(box);
}

}  // namespace

MonitorAgentSwitch::Hooks qtAgentSwitchHooks() {
  MonitorAgentSwitch::Hooks hooks;
  hooks.agentRuns = [] { return isDaemonRunning(); };
  hooks.portInUse = [](int32_t port) { return portInUse(port); };
  hooks.runLoopFor = [](double seconds) {
    QEventLoop wait;
    QTimer::singleShot(int(seconds * 1000), &wait, &QEventLoop::quit);
    wait.exec();
  };
  hooks.pause = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  hooks.now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  hooks.confirm = [](const std::string& message, const std::string& informative, const std::string& goOn,
                     const std::string& cancel) {
    QMessageBox box;
    prepareAlert(box, message, informative);
    QPushButton* first = box.addButton(qs(goOn), QMessageBox::AcceptRole);
    QPushButton* second = box.addButton(qs(cancel), QMessageBox::RejectRole);
    box.setDefaultButton(first);
    box.setEscapeButton(second);
    box.exec();
    return box.clickedButton() == first;
  };
  hooks.alert = [](const std::string& title, const std::string& message) {
    QMessageBox box;
    prepareAlert(box, title, message);
    box.addButton(QMessageBox::Ok);
    box.exec();
  };
  hooks.announce = [](bool running) {
    DistributedNotificationCenter::shared().post(kNotificationStateChanged, {{"state", running ? "1" : "0"}});
  };
  hooks.beep = [] { QApplication::beep(); };
  hooks.authorize = [] { HSASecureToolInterface::sharedInstance().authorize(); };
  hooks.deauthorize = [] { HSASecureToolInterface::sharedInstance().deauthorize(); };
  return hooks;
}

}  // namespace ha
