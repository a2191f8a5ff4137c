/*
 * Fills the table of callbacks through which the agent switch reaches the desktop and the system.
 * Questions and alerts share one path: newAlert builds the box, the hook adds its buttons, and
 * present shows it without blocking, so the answer arrives later through a callback. The table
 * keeps a reference to the caller's OffThreadCalls and the bare context pointer, so both must
 * outlive its use.
 */
#include "monitor/app/agent_switch_hooks.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <chrono>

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

// An alert of its own window; present() shows it and deletes it once closed.
QMessageBox* newAlert(const std::string& message, const std::string& informative) {
  auto* box = new QMessageBox;
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->setWindowTitle(kAlertWindowTitle);
  box->setTextFormat(Qt::PlainText);  // texts may hold names a client chose
  box->setText(qs(message));
  box->setInformativeText(qs(informative));
  box->setIcon(QMessageBox::Warning);
  fitAlertWidthToText(*box);
  return box;
}

// `closed` hears which button closed it.
void present(QMessageBox* box, std::function<void(QAbstractButton* clicked)> closed) {
  // The clicked button is read while the box still exists. The box is also the connection's
  // context, so the callback goes when the box does.
  QObject::connect(box, &QMessageBox::finished, box, [box, closed = std::move(closed)] { closed(box->clickedButton()); });
  box->show();
}

}  // namespace

MonitorAgentSwitch::Hooks qtAgentSwitchHooks(OffThreadCalls& calls, QObject* context) {
  MonitorAgentSwitch::Hooks hooks;
  hooks.agentRuns = [] { return isDaemonRunning(); };
  hooks.portInUse = [](int32_t port) { return portInUse(port); };
  hooks.offThread = [&calls](std::function<void()> work, std::function<void()> then) {
    calls.run(std::move(work), std::move(then));
  };
  hooks.after = [context](double seconds, std::function<void()> fn) {
    // Fractions of a millisecond are cut off: 0.25 seconds gives 250, 0.0004 gives 0. If the
    // context is destroyed first, fn never runs.
    QTimer::singleShot(int(seconds * 1000), context, std::move(fn));
  };
  // The steady clock ignores changes to the system time, but its starting point is arbitrary, so
  // only the difference between two readings means anything.
  hooks.now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  hooks.confirm = [](const std::string& message, const std::string& informative, const std::string& goOn,
                     const std::string& cancel, std::function<void(bool)> chosen) {
    QMessageBox* box = newAlert(message, informative);
    QPushButton* first = box->addButton(qs(goOn), QMessageBox::AcceptRole);
    QPushButton* second = box->addButton(qs(cancel), QMessageBox::RejectRole);
    box->setDefaultButton(first);
    // Escape and the window's close button count as this button, so dismissing the question
    // answers false.
    box->setEscapeButton(second);
    present(box, [first, chosen = std::move(chosen)](QAbstractButton* clicked) { chosen(clicked == first); });
  };
  hooks.alert = [](const std::string& title, const std::string& message, std::function<void()> closed) {
    QMessageBox* box = newAlert(title, message);
    box->addButton(QMessageBox::Ok);
    present(box, [closed = std::move(closed)](QAbstractButton*) { closed(); });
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
