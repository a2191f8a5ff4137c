/*
 * Decides whether the agent may start with given settings, and gathers those settings from the
 * store. A port problem is answered first and by name, while missing names or passwords only leave
 * `okay` false.
 */
#include "pane/core/agent_start_rule.h"

#include "agent/settings/preference_keys.h"

namespace ha {

AgentStartCheck checkAgentStart(const AgentStartSettings& settings, const std::function<bool(int32_t)>& portInUse) {
  AgentStartCheck check;
  if (settings.fixedPort) {
    // An absent port counts as invalid; 1 and 65535 are still accepted. The range check also makes
    // the narrowing to int32_t below lossless.
    if (!settings.port || *settings.port < 1 || *settings.port > 65535) {
      check.portError = "ERROR_PORT_NOT_VALID";
      return check;
    }
    // An empty function skips the in-use test.
    if (portInUse && portInUse(int32_t(*settings.port))) {
      check.portError = "ERROR_PORT_IN_USE";
      return check;
    }
  }
  check.okay = !settings.agentName.empty() && !settings.userName.empty() && !settings.password.empty();
  if (check.okay && settings.dynamicDNS)
    check.okay = !settings.dynamicDNSUserName.empty() && !settings.dynamicDNSPassword.empty() &&
                 !settings.dynamicDNSHostName.empty();
  return check;
}

AgentStartSettings storedAgentStartSettings(PaneSettingsStore& store) {
  PaneSettingsStore::Snapshot oneRead(store);
  AgentStartSettings settings;
  settings.fixedPort = store.preferencePortType() == 1;
  settings.port = store.preferencePort();
  PreferenceRead name = store.readPreference(prefkey::kAgentName);
  if (name.outcome == PreferenceRead::Outcome::Value && name.value.isString()) settings.agentName = name.value.stringValue();
  settings.userName = store.preferenceUserName().value_or("");
  // The password is looked up by the user name just read, so that read must come first.
  settings.password = store.preferencePasswordForUserName(settings.userName).value_or("");
  settings.dynamicDNS = store.preferenceUseDynamicDNS();
  // When off, these fields stay unread, and checkAgentStart ignores them.
  if (settings.dynamicDNS) {
    settings.dynamicDNSUserName = store.preferenceDynamicDNSUserName().value_or("");
    settings.dynamicDNSPassword = store.preferenceDynamicDNSPasswordForUserName(settings.dynamicDNSUserName).value_or("");
    settings.dynamicDNSHostName = store.preferenceDynamicDNSHostName().value_or("");
  }
  return settings;
}

}  // namespace ha
