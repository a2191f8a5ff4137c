/*
 * Sends notifications over the session bus and passes on the actions chosen from them. Each post
 * first checks for a server and, if needed, subscribes to its action signal. The call itself is
 * asynchronous; when a notification has actions, the id in the reply is remembered, and
 * actionInvoked uses those ids to tell its own notifications from others.
 */
#include "monitor/app/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

#include "base/console_log.h"

namespace ha {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
}  // namespace

DesktopNotifications::DesktopNotifications(std::function<void(const std::string&)> onAction)
    : onAction_(std::move(onAction)) {}

bool DesktopNotifications::serverPresent() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService).value()) {
    // Logged once per absence: finding a server again clears the flag, so a later loss is reported
    // anew.
    if (!reportedMissing_) logf("No notification server on the session bus: notifications are not shown");
    reportedMissing_ = true;
    return false;
  }
  reportedMissing_ = false;
  // Subscribing once is enough, since a second connection would deliver each action twice. A
  // failed attempt leaves the flag false and is repeated at the next post.
  if (!listening_)
    listening_ = bus.connect(kService, kPath, kService, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
  return true;
}

void DesktopNotifications::post(const ErrorNotification& notification) {
  post(notification.title, notificationBody(notification), {});
}

void DesktopNotifications::post(const std::string& title, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& actions) {
  if (!serverPresent()) return;
  QStringList actionList;
  // Keys and labels alternate in one flat list, so two actions make four strings.
  for (const auto& [key, label] : actions) actionList << QString::fromStdString(key) << QString::fromStdString(label);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  call << QString("HalvoAgent Monitor") << uint(0) << QString() << QString::fromStdString(title)
       << QString::fromStdString(body) << actionList << QVariantMap() << int(-1);
  // Never waits on the desktop: the id comes back later, and only notifications with
  // actions need it (an action is heard only from ours).
  QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
  if (actions.empty()) return;
  auto* watcher = new QDBusPendingCallWatcher(pending, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    // An error reply carries no id, so nothing is remembered for it.
    if (reply.isValid()) ours_.push_back(reply.value());
    w->deleteLater();
  });
}

void DesktopNotifications::actionInvoked(uint id, const QString& key) {
  // The signal also reports actions on other programs' notifications; their ids are not in the
  // list and are dropped here.
  if (std::find(ours_.begin(), ours_.end(), id) == ours_.end()) return;
  if (onAction_) onAction_(key.toStdString());
}

}  // namespace ha
