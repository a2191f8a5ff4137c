/*
 * Turns the errors of a snapshot that are newer than a given time into desktop notifications. The
 * result also carries the newest time covered, which the caller passes in again next time so that
 * no dated error is posted twice. The body text is escaped as markup only when it is put together.
 */
#include "monitor/error_notifications.h"

#include <algorithm>

namespace ha {

namespace {

std::optional<int64_t> errorCode(const Value& entry) {
  const Value* code = entry.isDictionary() ? entry.find("errorCode") : nullptr;
  if (!code || !code->isNumber()) return std::nullopt;
  // Codes are 32-bit: 0x80000201 is an informational (negative) one.
  return int64_t(int32_t(uint32_t(code->longLongValue())));
}

}  // namespace

std::string escapedNotificationMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A single pass over the input, so the ampersands it inserts are not escaped again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

NewErrorNotifications newErrorNotifications(const AgentState* snapshot, std::optional<double> lastShown,
                                            const TextLookup& text) {
  NewErrorNotifications out;
  out.shownUpTo = lastShown;
  if (newErrorsSince(snapshot, lastShown) < 1) return out;
  for (const Value& entry : *snapshot->recentErrors) {
    const auto time = errorTime(entry);
    // Compared with the original mark, so the order of entries does not matter: from 100, entries
    // at 120, 90 and 110 give two posts and a new mark of 120. Without a mark, undated entries are
    // posted too.
    if (lastShown && !(time && *time > *lastShown)) continue;
    if (time) out.shownUpTo = out.shownUpTo ? std::max(*out.shownUpTo, *time) : *time;
    ErrorNotification n;
    n.title = text("USER_NOTIFICATION_TITLE");
    if (auto code = errorCode(entry); code && *code >= 0) n.subtitle = text("USER_NOTIFICATION_ERROR_SUBTITLE");
    n.message = errorMessage(entry);
    out.posts.push_back(std::move(n));
  }
  return out;
}

std::string notificationBody(const ErrorNotification& notification) {
  std::string body = notification.subtitle ? escapedNotificationMarkup(*notification.subtitle) + "\n" : std::string();
  return body + escapedNotificationMarkup(notification.message);
}

}  // namespace ha
