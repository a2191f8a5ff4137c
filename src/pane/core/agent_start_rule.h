#pragma once
// Whether the agent may be started with a set of settings: the one rule of the settings
// window (over its fields, as typed) and of the monitor's start item (over the stored
// settings). A fixed port must be a number from 1 to 65535 that no other program holds;
// the agent's name and the login's user name and password must be filled, and, with
// dynamic DNS on, that account's user name, password and host name too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pane/core/pane_settings_store.h"

namespace ha {

struct AgentStartSettings {
  bool fixedPort = false;
  std::optional<int64_t> port;  // nothing: not a number
  std::string agentName, userName, password;
  bool dynamicDNS = false;
  std::string dynamicDNSUserName, dynamicDNSPassword, dynamicDNSHostName;
};

struct AgentStartCheck {
  bool okay = false;
  // What is wrong with the port (a string-table key), or nothing.
  const char* portError = nullptr;
};

AgentStartCheck checkAgentStart(const AgentStartSettings& settings, const std::function<bool(int32_t)>& portInUse);

// The stored settings as the check takes them, read in one tool run. An absent agent name
// stays empty: the default name the settings window shows is not a configured one.
AgentStartSettings storedAgentStartSettings(PaneSettingsStore& store);

}  // namespace ha
