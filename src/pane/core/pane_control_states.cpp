/*
 * Works out the state of the settings window's controls from one set of inputs, mostly by walking
 * tables of outlet names. One list follows a single shared condition, the dependent groups add up
 * to three input flags to it, and the switch has a condition of its own. A running agent closes
 * the settings but keeps the switch usable, so that it can be stopped. The map is built afresh on
 * each call, so no state carries over from an earlier one.
 */
#include "pane/core/pane_control_states.h"

#include <initializer_list>

namespace ha {

namespace {

// The controls that respond whenever the agent is stopped and the lock is open, and their
// labels (normal then).
constexpr const char* kIndependentOutlets[] = {
    "_agentNameLabel", "_agentNameField", "_portLabel", "_portTypePopup", "_portField", "_authenticationHeading",
    "_userNameLabel", "_userNameField", "_passwordLabel", "_passwordField", "_encryptionStrengthLabel",
    "_encryptionStrengthPopUp", "_requireSecureConnectionsCheckbox", "_backwardsCompatibleCheckbox", "_routerLabel",
    "_configureRouterCheckbox", "_serviceDiscoveryLabel", "_dynamicDNSCheckbox", "_volumeWhitelistCheckbox",
    "_defaultUserPathCheckbox", "_useDirectoryServicesCheckbox", "_showMonitorInMenuBarCheckbox",
    "_clientTimeoutLabel", "_clientTimeoutField", "_clientTimeoutSecondsLabel"};

// The conditions are pointers to input flags, so one constant table serves every set of inputs.
// All that are given must hold. `first` is read without a null test and must be set.
struct DependentGroup {
  bool PaneControlInputs::*first;
  bool PaneControlInputs::*second;  // nullptr: the first condition alone
  bool PaneControlInputs::*third;
  // An initializer_list does not own its elements. They last here because the table is a
  // namespace-level constant; a group assembled at run time could be left with a dangling list.
  std::initializer_list<const char*> outlets;
};

// Each outlet stands in one group only: setEnabled overwrites, so a second entry further down
// would win over the first. The names must match the widgets' object names letter for letter, odd
// spellings included.
const DependentGroup kDependentGroups[] = {
    {&PaneControlInputs::configureRouter, nullptr, nullptr,
     {"_wanPortLabel", "_wanPortField", "_wanPortInstructionsField", "_testRouterButton",
      "_configureRouterStatusField"}},
    {&PaneControlInputs::dynamicDNS, nullptr, nullptr,
     {"_dynamicDNSPopUp", "_dynamicDNSUsernameLabel", "_dynamicDNSUsernameField", "_dynamicDNSPasswordLabel",
      "_dynamicDNSPasswordField", "_dynamicDNSHostNameLabel", "_dynamicDNSHostNameField"}},
    {&PaneControlInputs::dynamicDNS, &PaneControlInputs::dynamicDNSFieldsFilled, nullptr,
     {"_dynamicDNSTestConfigurationButton", "_dynamicDNSStatusField"}},
    {&PaneControlInputs::volumeWhitelist, nullptr, nullptr, {"_volumeWhitelistTable", "_volumeWhitelistAddButton"}},
    {&PaneControlInputs::volumeWhitelist, &PaneControlInputs::whitelistRowSelected, nullptr,
     {"_volumeWhitelistDeleteButton"}},
    {&PaneControlInputs::defaultUserPath, nullptr, nullptr, {"_defaultUserPathControl"}},
    {&PaneControlInputs::useDirectoryServices, nullptr, nullptr, {"_directoryServicesLimitToDomainsCheckbox"}},
    {&PaneControlInputs::useDirectoryServices, &PaneControlInputs::limitToDomains, nullptr,
     {"_directoryServicesDomainTable", "_directoryServicesDomainListAddButton"}},
    {&PaneControlInputs::useDirectoryServices, &PaneControlInputs::limitToDomains,
     &PaneControlInputs::domainRowSelected, {"_directoryServicesDomainListDeleteButton"}},
    // The notifications switch needs nothing newer than this system offers.
    {&PaneControlInputs::showMonitor, nullptr, nullptr,
     {"_automaticallyCheckForUpdatesCheckbox", "_recentItemsLabel", "_recentConnectionsLimitPopUp",
      "_recentConnectionsLimitLabel", "_recentErrorsLimitPopUp", "_recentErrorsLimitLabel",
      "_notificiationPostSwitch"}},
};

constexpr const char* kSwitchOutlets[] = {"_offLabel_General", "_onOffSlider_General", "_onLabel_General"};

void setEnabled(PaneControlStates& states, const std::string& outlet, bool on) {
  // Creates the entry on first use with `hidden` false, and nothing here changes that.
  ControlState& s = states[outlet];
  s.enabled = on;
  s.greyed = isLabelOutlet(outlet) && !on;
}

}  // namespace

// Goes by the name's ending, so "_wanPortLabel" and "_offLabel_General" are labels and
// "_portField" is not. The three outlets compared in full end in "Field" but are greyed like
// labels. A new outlet whose name ends in "Label" is covered without a change here.
bool isLabelOutlet(const std::string& outlet) {
  auto endsWith = [&](std::string_view tail) {
    return outlet.size() >= tail.size() && outlet.compare(outlet.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith("Label") || endsWith("Heading") || endsWith("Label_General") ||
         outlet == "_wanPortInstructionsField" || outlet == "_configureRouterStatusField" ||
         outlet == "_dynamicDNSStatusField";
}

PaneControlStates paneControlStates(const PaneControlInputs& in) {
  PaneControlStates states;
  const bool settingsOpen = in.authorized && !in.agentRunning;
  for (const char* outlet : kIndependentOutlets) setEnabled(states, outlet, settingsOpen);
  for (const DependentGroup& group : kDependentGroups) {
    // A null second or third condition counts as met. With the settings open, directory services
    // and the domain limit on but no domain row selected, the domain add button is on and the
    // delete button off.
    bool on = settingsOpen && in.*group.first && (!group.second || in.*group.second) && (!group.third || in.*group.third);
    for (const char* outlet : group.outlets) setEnabled(states, outlet, on);
  }
  // A running agent needs no passing start check: it can be switched off even when the stored
  // fields would not allow a start.
  const bool switchOn = in.authorized && (in.agentRunning || in.okayToStart);
  for (const char* outlet : kSwitchOutlets) setEnabled(states, outlet, switchOn);
  setEnabled(states, "_agentStatusButtonInstructionField_General", true);
  // Choosing the group to look at changes nothing: locked settings are shown read-only.
  setEnabled(states, "_advancedSettingsGroupPopUp", true);
  // The values are enabled, greyed and hidden, in that order: while locked, the button is both
  // disabled and hidden.
  states["_checkForUpdatesNowButton"] = {in.authorized, false, !in.authorized};
  // Stays enabled and is merely hidden while locked.
  states["_updateLastCheckedDateField"] = {true, false, !in.authorized};
  return states;
}

// The order of the tests matters. The lock comes before everything, and a running agent gets the
// deactivate text even when its settings would now be refused. `portRefused` is looked at only
// once a start has been ruled out.
const char* instructionKey(const PaneControlInputs& in) {
  if (!in.authorized) return "UNLOCK_PREFERENCES_MSG";
  if (in.agentRunning) return "AGENT_DEACTIVATE_MSG";
  if (in.okayToStart) return "AGENT_ACTIVATE_MSG";
  // Filled fields are not the trouble when it is the port.
  return in.portRefused ? "AGENT_PORT_NOT_USABLE_MSG" : "AGENT_NOT_CONFIGURED_MSG";
}

}  // namespace ha
