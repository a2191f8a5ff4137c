#pragma once
// Posts notifications to the desktop's notification server (org.freedesktop.Notifications
// on the session bus) and hears which of their actions the user chose. Without a server
// nothing is posted, and that is logged once.
#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/error_notifications.h"

namespace ha {

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  // `onAction`: the key of an action the user chose, from a notification of ours.
  explicit DesktopNotifications(std::function<void(const std::string& key)> onAction = {});

  void post(const ErrorNotification& notification);
  // A notification with action buttons (key, title); body as given (escaped already).
  void post(const std::string& title, const std::string& body, const std::vector<std::pair<std::string, std::string>>& actions);

 private slots:
  void actionInvoked(uint id, const QString& key);

 private:
  bool serverPresent();

  std::function<void(const std::string&)> onAction_;
  std::vector<uint> ours_;
  bool listening_ = false;
  bool reportedMissing_ = false;
};

}  // namespace ha
