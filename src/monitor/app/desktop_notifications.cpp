#include "monitor/app/desktop_notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "base/console_log.h"

namespace ha {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
}

void DesktopNotifications::post(const ErrorNotification& notification) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService).value()) {
    if (!reportedMissing_) logf("No notification server on the session bus: recent errors are not posted");
    reportedMissing_ = true;
    return;
  }
  reportedMissing_ = false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, "/org/freedesktop/Notifications", kService, "Notify");
  call << QString("HalvoAgent Monitor") << uint(0) << QString() << QString::fromStdString(notification.title)
       << QString::fromStdString(notificationBody(notification)) << QStringList() << QVariantMap() << int(-1);
  // Fire and forget: the heartbeat never waits on the desktop.
  bus.call(call, QDBus::NoBlock);
}

}  // namespace ha
