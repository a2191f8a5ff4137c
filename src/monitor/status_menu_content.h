#pragma once
// What the status menu shows, worked out from a snapshot without any toolkit: the titles
// of the tagged items, which of them are visible, and the entries of the three submenus.
// The program lays these into its menu; tests read them directly.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/address_text.h"
#include "base/number_formats.h"
#include "helper/agent_job_request.h"
#include "monitor/agent_state.h"

namespace ha {

// Tags of the status menu's items (the menu finds its items by them).
enum StatusMenuTag : int32_t {
  kMenuUpdateAvailable = 101,   // visible while an update is available; holds 104
  kMenuConnections = 102,       // submenu: active connections
  kMenuRecentConnections = 103, // submenu: recent connections
  kMenuDownloadUpdate = 104,    // inside 101
  kMenuAgentState = 105,        // the agent's state line
  kMenuRecentErrors = 106,      // submenu: recent errors; hidden without errors
  kMenuNoUpdate = 108,          // visible exactly while 101 is hidden
  kMenuStartStop = 109,         // start or stop the agent
  kMenuPreferences = 110,       // open the settings application
};

// One entry of a submenu: lines of plain text (never markup), shown disabled.
struct MenuEntry {
  std::string text;
  bool bold = false;
};

struct StatusMenuContent {
  bool updateItemVisible = false;  // 101 (108 shows otherwise)
  std::string connectionsTitle;
  std::string recentConnectionsTitle;
  std::string agentStateLine;
  bool errorsVisible = false;
  std::string errorsTitle;
  std::string startStopTitle;
  bool startStopEnabled = true;  // not while a start or stop is under way
  // Separators go between consecutive entries. An empty connections list shows one "NONE"
  // entry; an empty error list shows nothing (its item is hidden then).
  std::vector<MenuEntry> connections;
  std::vector<MenuEntry> recentConnections;
  std::vector<MenuEntry> errors;
};

struct StatusMenuInputs {
  const AgentState* snapshot = nullptr;  // none: not running, no sessions, no errors
  bool agentActive = false;              // the agent runs, as last seen in the status file
  bool agentProcessExists = false;       // a root process named HalvoAgentRemote runs
  bool updateAvailable = false;
  std::optional<double> lastAlertedErrorDate;
  // The start (Load) or stop (Unload) the menu's item asked for, while it is under way.
  std::optional<AgentJobAction> switching;
};

// Dates (seconds since 2001) as "medium date, long time" in the user's locale.
using DateText = std::function<std::string(double)>;

StatusMenuContent statusMenuContent(const StatusMenuInputs& inputs, const TextLookup& text, const DateText& date);

// An error entry's "timeStamp" (seconds since 2001) and "errorMsg".
std::optional<double> errorTime(const Value& entry);
std::string errorMessage(const Value& entry);

// The error entries newer than `since` (all of them when there is no date).
int32_t newErrorsSince(const AgentState* snapshot, std::optional<double> since);
// Entries the user has not seen: the newest one's time differs from the last alerted date.
bool newErrorsAreAvailable(const AgentState* snapshot, std::optional<double> lastAlertedErrorDate);
// The newest entry's time, recorded as seen when the errors submenu closes.
std::optional<double> newestErrorDate(const AgentState* snapshot);

}  // namespace ha
