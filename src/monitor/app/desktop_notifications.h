#pragma once
// Posts notifications to the desktop's notification server (org.freedesktop.Notifications
// on the session bus). Without a server nothing is posted, and that is logged once.
#include "monitor/error_notifications.h"

namespace ha {

class DesktopNotifications {
 public:
  void post(const ErrorNotification& notification);

 private:
  bool reportedMissing_ = false;
};

}  // namespace ha
