#pragma once
// Which recent errors become desktop notifications: each entry newer than the last one
// posted (the monitor's launch time at first), newest first, at most once per run.
#include <optional>
#include <string>
#include <vector>

#include "monitor/agent_state.h"
#include "monitor/status_menu_content.h"

namespace ha {

struct ErrorNotification {
  std::string title;
  std::optional<std::string> subtitle;  // only for errors (a code of 0 or above)
  std::string message;

  bool operator==(const ErrorNotification&) const = default;
};

struct NewErrorNotifications {
  std::vector<ErrorNotification> posts;
  std::optional<double> shownUpTo;  // the newest posted time, or the date given
};

NewErrorNotifications newErrorNotifications(const AgentState* snapshot, std::optional<double> lastShown,
                                            const TextLookup& text);

// Text for a notification server that reads markup: '&', '<' and '>' as entities.
std::string escapedNotificationMarkup(const std::string& text);
// A notification's body: the subtitle line, then the message (a client's text), escaped.
std::string notificationBody(const ErrorNotification& notification);

}  // namespace ha
