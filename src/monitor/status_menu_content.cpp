/*
 * Turns an agent snapshot into the status menu's titles, flags and entries, with text lookup and
 * date formatting passed in as functions. Sessions go through sessionEntries and errors through
 * errorTime and errorMessage, which take a Value of any shape and give nullopt or an empty string
 * when it does not fit. The first recent error is taken as the newest, so the list must arrive
 * newest first.
 */
#include "monitor/status_menu_content.h"

#include "platform/bundle.h"

namespace ha {

std::optional<double> errorTime(const Value& entry) {
  const Value* stamp = entry.isDictionary() ? entry.find("timeStamp") : nullptr;
  if (!stamp || !stamp->isDate()) return std::nullopt;
  return stamp->dateValue();
}

std::string errorMessage(const Value& entry) {
  const Value* message = entry.isDictionary() ? entry.find("errorMsg") : nullptr;
  return message && message->isString() ? message->stringValue() : std::string();
}

namespace {

std::string orNoDescription(const std::optional<std::string>& value, const TextLookup& text) {
  return value && !value->empty() ? *value : text("NO_DESC");
}

std::string sessionHead(const AgentSessionState& session, const TextLookup& text) {
  // An empty host name counts as missing, so the remote address takes its place.
  auto host = session.remoteHost && !session.remoteHost->empty() ? session.remoteHost : session.remoteAddress;
  if (host) host = displayAddress(*host);
  return orNoDescription(host, text) + "\n" + orNoDescription(session.remoteDescription, text);
}

std::string startLine(const AgentSessionState& session, const TextLookup& text, const DateText& date) {
  // A session without a start time keeps this line, with nothing in the date's place.
  return fillPlaceholders(text("CONNECTION_START_TIME_FMT"),
                          {session.sessionStartTime ? date(*session.sessionStartTime) : std::string()});
}

std::vector<MenuEntry> sessionEntries(const std::optional<std::vector<AgentSessionState>>& sessions, bool recent,
                                      const TextLookup& text, const DateText& date) {
  std::vector<MenuEntry> entries;
  if (sessions)
    for (const auto& session : *sessions) {
      std::string line = sessionHead(session, text) + "\n" + startLine(session, text, date);
      if (recent)
        line += "\n" + fillPlaceholders(text("CONNECTION_DURATION_FMT"), {durationString(session.sessionDuration, 3)});
      entries.push_back({line, false});
    }
  if (entries.empty()) entries.push_back({text("NONE"), false});
  return entries;
}

}  // namespace

int32_t newErrorsSince(const AgentState* snapshot, std::optional<double> since) {
  if (!snapshot || !snapshot->recentErrors) return 0;
  int32_t count = 0;
  for (const auto& entry : *snapshot->recentErrors) {
    auto time = errorTime(entry);
    // With no date even an entry without a readable time counts; with one it does not. Times 120,
    // 100 and none give 1 for a `since` of 100, and 3 without a date.
    if (!since || (time && *time > *since)) ++count;
  }
  return count;
}

std::optional<double> newestErrorDate(const AgentState* snapshot) {
  // The count is tested first because front() on an empty vector is undefined.
  if (!snapshot || snapshot->recentErrorsCount() < 1) return std::nullopt;
  return errorTime(snapshot->recentErrors->front());
}

bool newErrorsAreAvailable(const AgentState* snapshot, std::optional<double> lastAlertedErrorDate) {
  if (!snapshot || snapshot->recentErrorsCount() < 1) return false;
  if (!lastAlertedErrorDate) return true;
  // This tests for a difference, not for a later time: with 100 alerted, a newest entry at 90 or
  // without a readable time also answers true.
  return newestErrorDate(snapshot) != lastAlertedErrorDate;
}

StatusMenuContent statusMenuContent(const StatusMenuInputs& in, const TextLookup& text, const DateText& date) {
  static const AgentState kStopped;
  // An empty state stands in for a missing snapshot, so the code below can read `state` without
  // null tests.
  const AgentState& state = in.snapshot ? *in.snapshot : kStopped;
  StatusMenuContent menu;
  menu.updateItemVisible = in.updateAvailable;

  int32_t active = state.activeSessionCount();
  menu.connectionsTitle = active > 0 ? fillPlaceholders(text("ACTIVE_CONNECTIONS_FMT"), {std::to_string(active)})
                                     : text("ACTIVE_CONNECTIONS");
  menu.recentConnectionsTitle = text("RECENT_ACTIVE_CONNECTIONS");

  menu.errorsVisible = state.recentErrorsCount() >= 1;
  int32_t fresh = newErrorsSince(in.snapshot, in.lastAlertedErrorDate);
  menu.errorsTitle = fresh > 0 ? fillPlaceholders(text("RECENT_ERRORS_FMT"), {std::to_string(fresh)})
                               : text("RECENT_ERRORS");

  // The status file's word comes first; a process without an active status gets the incompatible
  // line but can still be stopped.
  if (in.agentActive) {
    menu.agentStateLine = text("AGENT_RUNNING");
    menu.startStopTitle = text("STOP_AGENT");
  } else if (in.agentProcessExists) {
    menu.agentStateLine = text("INCOMPATIBLE_AGENT_RUNNING");
    menu.startStopTitle = text("STOP_AGENT");
  } else {
    menu.agentStateLine = text("AGENT_NOT_RUNNING");
    menu.startStopTitle = text("START_AGENT");
  }
  // This has to follow the branches above, since it replaces the title they set; the state line
  // keeps what they chose.
  if (in.switching) {
    menu.startStopTitle = text(*in.switching == AgentJobAction::Load ? "WAIT_FOR_AGENT_START_MSG" : "WAIT_FOR_AGENT_STOP_MSG");
    menu.startStopEnabled = false;
  }

  menu.connections = sessionEntries(active > 0 ? state.activeSessions : std::nullopt, false, text, date);
  menu.recentConnections =
      sessionEntries(state.recentSessionsCount() > 0 ? state.recentSessions : std::nullopt, true, text, date);
  if (state.recentErrors)
    for (const auto& entry : *state.recentErrors) {
      auto time = errorTime(entry);
      // This is the same test as in newErrorsSince; change both together, or the number in the
      // errors title will no longer match the bold entries.
      bool bold = !in.lastAlertedErrorDate || (time && *time > *in.lastAlertedErrorDate);
      menu.errors.push_back({errorMessage(entry) + "\n" + (time ? date(*time) : std::string()), bold});
    }
  return menu;
}

}  // namespace ha
