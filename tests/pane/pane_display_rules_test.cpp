// labels: unit
// What the settings window decides without drawing: which controls respond (row by row as
// the rules list them), the running summary built from status dictionaries made by hand,
// and the 1-second tick's rebuild rule.
#include <gtest/gtest.h>

#include <set>

#include "pane/core/pane_control_states.h"
#include "pane/core/status_summary.h"

namespace ha {
namespace {

// Looks at the enabled flag alone, so an outlet that is enabled and hidden at once is still in the
// result. Comparing the whole set with the expected one catches an outlet that responds by mistake
// as well as one that fails to.
std::set<std::string> enabledOutlets(const PaneControlStates& states) {
  std::set<std::string> on;
  for (const auto& [name, state] : states)
    if (state.enabled) on.insert(name);
  return on;
}

// Locked settings are shown read-only: only what changes nothing responds, the instruction
// and the pop-up that picks the Advanced group to look at.
TEST(PaneControlStates, LockedLeavesOnlyTheInstructionAndTheGroupPopUpAndHidesTheUpdateControls) {
  // authorized stays at its default here while a start is allowed and several settings are on.
  // None of these may open a control as long as the settings are locked.
  PaneControlInputs in;
  in.okayToStart = true;
  in.configureRouter = in.dynamicDNS = in.showMonitor = true;
  const PaneControlStates states = paneControlStates(in);
  // The date field is in this set and is also expected to be hidden below: enabled and hidden are
  // separate flags, and locking sets the second without clearing the first.
  EXPECT_EQ(enabledOutlets(states), (std::set<std::string>{"_agentStatusButtonInstructionField_General",
                                                           "_advancedSettingsGroupPopUp",
                                                           "_updateLastCheckedDateField"}));
  EXPECT_TRUE(states.at("_checkForUpdatesNowButton").hidden);
  EXPECT_TRUE(states.at("_updateLastCheckedDateField").hidden);
  EXPECT_TRUE(states.at("_offLabel_General").greyed);
  // The std::string wrapper makes EXPECT_EQ compare characters; two bare char pointers would be
  // compared by address.
  EXPECT_EQ(std::string(instructionKey(in)), "UNLOCK_PREFERENCES_MSG");
}

TEST(PaneControlStates, WhileTheAgentRunsOnlyTheSwitchAndTheGroupPopUpRespond) {
  PaneControlInputs in;
  // okayToStart is left alone, yet the slider is expected to respond: a running agent can be
  // switched off whether or not a new start would be allowed. Every setting that dependent
  // controls need is turned on next, so a control that stays disabled does so because the agent
  // runs.
  in.authorized = in.agentRunning = true;
  in.configureRouter = in.dynamicDNS = in.dynamicDNSFieldsFilled = in.volumeWhitelist = in.whitelistRowSelected = true;
  in.defaultUserPath = in.useDirectoryServices = in.limitToDomains = in.domainRowSelected = in.showMonitor = true;
  const PaneControlStates states = paneControlStates(in);
  EXPECT_EQ(enabledOutlets(states),
            (std::set<std::string>{"_agentStatusButtonInstructionField_General", "_offLabel_General",
                                   "_onOffSlider_General", "_onLabel_General", "_advancedSettingsGroupPopUp",
                                   "_checkForUpdatesNowButton", "_updateLastCheckedDateField"}));
  // A label that does not respond must also look inactive. These labels are checked by name
  // because the set above says nothing of greying.
  for (const char* label : {"_wanPortInstructionsField", "_configureRouterStatusField", "_serviceDiscoveryLabel",
                            "_dynamicDNSStatusField", "_recentItemsLabel", "_clientTimeoutLabel", "_agentNameLabel"})
    EXPECT_TRUE(states.at(label).greyed) << label;
  EXPECT_EQ(std::string(instructionKey(in)), "AGENT_DEACTIVATE_MSG");
}

// Each dependent row: the outlets it names respond exactly when its conditions hold.
TEST(PaneControlStates, DependentControlsFollowTheirSettingsRowByRow) {
  // Conditions are pointers to members of the inputs, so one loop can switch any mix of settings
  // by index. A row's outlets need all of its conditions together.
  struct Row {
    std::vector<bool PaneControlInputs::*> conditions;
    std::vector<std::string> outlets;
  };
  // Nested settings repeat their parents' conditions: the domain delete button needs directory
  // services, the domain limit and a selected row, so switching off any one of the three must
  // disable it.
  const std::vector<Row> rows = {
      {{&PaneControlInputs::configureRouter},
       {"_wanPortLabel", "_wanPortField", "_wanPortInstructionsField", "_testRouterButton", "_configureRouterStatusField"}},
      {{&PaneControlInputs::dynamicDNS},
       {"_dynamicDNSPopUp", "_dynamicDNSUsernameLabel", "_dynamicDNSUsernameField", "_dynamicDNSPasswordLabel",
        "_dynamicDNSPasswordField", "_dynamicDNSHostNameLabel", "_dynamicDNSHostNameField"}},
      {{&PaneControlInputs::dynamicDNS, &PaneControlInputs::dynamicDNSFieldsFilled},
       {"_dynamicDNSTestConfigurationButton", "_dynamicDNSStatusField"}},
      {{&PaneControlInputs::volumeWhitelist}, {"_volumeWhitelistTable", "_volumeWhitelistAddButton"}},
      {{&PaneControlInputs::volumeWhitelist, &PaneControlInputs::whitelistRowSelected}, {"_volumeWhitelistDeleteButton"}},
      {{&PaneControlInputs::defaultUserPath}, {"_defaultUserPathControl"}},
      {{&PaneControlInputs::useDirectoryServices}, {"_directoryServicesLimitToDomainsCheckbox"}},
      {{&PaneControlInputs::useDirectoryServices, &PaneControlInputs::limitToDomains},
       {"_directoryServicesDomainTable", "_directoryServicesDomainListAddButton"}},
      {{&PaneControlInputs::useDirectoryServices, &PaneControlInputs::limitToDomains,
        &PaneControlInputs::domainRowSelected},
       {"_directoryServicesDomainListDeleteButton"}},
      {{&PaneControlInputs::showMonitor},
       {"_automaticallyCheckForUpdatesCheckbox", "_recentItemsLabel", "_recentConnectionsLimitPopUp",
        "_recentConnectionsLimitLabel", "_recentErrorsLimitPopUp", "_recentErrorsLimitLabel",
        "_notificiationPostSwitch"}},
  };
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    // All conditions on; then each one off in turn.
    for (size_t off = 0; off <= row.conditions.size(); ++off) {
      // Fresh inputs for each round keep a setting from the previous round or row from leaking in.
      // authorized must be set, because a locked window disables these outlets whatever the
      // conditions say.
      PaneControlInputs in;
      in.authorized = true;
      // off runs one past the last index. With two conditions, 0 gives false and true, 1 gives
      // true and false, and 2 matches no index, so both are true and the outlets must respond.
      for (size_t c = 0; c < row.conditions.size(); ++c) in.*row.conditions[c] = c != off;
      const PaneControlStates states = paneControlStates(in);
      const bool expected = off == row.conditions.size();
      for (const auto& name : row.outlets) {
        // at() throws for a name the rules do not list, so a misspelt or dropped outlet fails the
        // test instead of passing as disabled.
        EXPECT_EQ(states.at(name).enabled, expected) << "row " << r << " " << name << " condition off " << off;
        // Greying is checked for labels only, where it must be the exact opposite of enabled.
        if (isLabelOutlet(name)) {
          EXPECT_EQ(states.at(name).greyed, !expected) << name;
        }
      }
    }
  }
}

TEST(PaneControlStates, StoppedAgentEnablesTheSettingsAndTheSwitchOnlyWhenAStartIsAllowed) {
  PaneControlInputs in;
  in.authorized = true;
  // okayToStart is still at its default, so only the switch is refused. The settings listed below
  // must respond all the same, since they are what can be edited while the agent is stopped.
  PaneControlStates refused = paneControlStates(in);
  EXPECT_FALSE(refused.at("_onOffSlider_General").enabled);
  EXPECT_TRUE(refused.at("_offLabel_General").greyed);
  EXPECT_EQ(std::string(instructionKey(in)), "AGENT_NOT_CONFIGURED_MSG");
  for (const char* outlet : {"_agentNameField", "_portTypePopup", "_portField", "_userNameField", "_passwordField",
                             "_advancedSettingsGroupPopUp", "_encryptionStrengthPopUp", "_requireSecureConnectionsCheckbox",
                             "_backwardsCompatibleCheckbox", "_configureRouterCheckbox", "_dynamicDNSCheckbox",
                             "_volumeWhitelistCheckbox", "_defaultUserPathCheckbox", "_useDirectoryServicesCheckbox",
                             "_showMonitorInMenuBarCheckbox", "_clientTimeoutField",
                             "_checkForUpdatesNowButton"})
    EXPECT_TRUE(refused.at(outlet).enabled) << outlet;
  EXPECT_FALSE(refused.at("_checkForUpdatesNowButton").hidden);
  // With okayToStart still off, a refused port takes precedence over the general message about
  // missing configuration.
  in.portRefused = true;
  EXPECT_EQ(std::string(instructionKey(in)), "AGENT_PORT_NOT_USABLE_MSG") << "the port, not the fields, is the cause";
  // Cleared before the start is allowed, so that the next message depends on okayToStart alone.
  // The states are computed anew as well, because the earlier map holds the results for the old
  // inputs.
  in.portRefused = false;
  in.okayToStart = true;
  EXPECT_TRUE(paneControlStates(in).at("_onOffSlider_General").enabled);
  EXPECT_EQ(std::string(instructionKey(in)), "AGENT_ACTIVATE_MSG");
}

// Formats show their key and arguments, so the order of the parts is plain to see.
std::string summaryFormatText(const char* key) {
  // The first 8 characters, the length of "SUMMARY_", are cut from each key, and "_FMT" from the
  // end where present. "SUMMARY_PORT_FMT" has 16 characters, so substr(8, 4) leaves PORT and the
  // result is "[PORT %@]". A key shorter than 8 characters would make substr throw.
  std::string k = key;
  // Must come before the general _FMT rule: this format takes two values, the number and the
  // address, and the general rule would give it one placeholder.
  if (k == "SUMMARY_ADDRESS_ENUM_FMT") return "[%@ %@]";
  if (k.size() > 4 && k.substr(k.size() - 4) == "_FMT") return "[" + k.substr(8, k.size() - 12) + " %@]";
  return "<" + k.substr(8) + ">";
}

// The extra entries are set last, so a test can replace a base value, such as runstat with false,
// as well as add one. There is no alladdr in the base; the LAN address then comes from primeaddr.
Value summaryStatus(std::initializer_list<std::pair<const char*, Value>> extra) {
  Value v = Value::dictionary();
  v.set("runstat", Value::boolean(true));
  v.set("svcname", Value("HalvoAgent@desk"));
  v.set("host", Value("desk.local"));
  v.set("primeaddr", Value("192.168.1.20"));
  v.set("port", Value(int32_t(49160)));
  v.set("sessionct", Value(int32_t(1)));
  for (const auto& [k, value] : extra) v.set(k, value);
  return v;
}

Value summaryAddresses(std::initializer_list<const char*> addresses) {
  Value a = Value::array();
  for (const char* s : addresses) a.push(Value(s));
  return a;
}

TEST(StatusSummary, TextByAddressesAndWANDetails) {
  struct Case {
    const char* name;
    Value status;
    std::string expected;
  };
  const std::string head = "[SERVICE_NAME HalvoAgent@desk]\n[RUNNING desk.local]\n";
  const std::string tail = "\n[ACTIVE_CONNECTIONS 1]\n";
  // Several addresses are numbered from 1 in the order given. The WAN line needs the WAN address,
  // a port alone does not produce it, and it stands before the LAN line.
  const Case cases[] = {
      {"one address: address and port on one line", summaryStatus({{"alladdr", summaryAddresses({"192.168.1.20"})}}),
       head + "<LAN_DETAILS_TITLE>   [ADDRESS 192.168.1.20]  [PORT 49160]\n" + tail},
      {"three addresses: the port, then numbered addresses",
       summaryStatus({{"alladdr", summaryAddresses({"192.168.1.20", "10.0.0.5", "fe80::1"})}}),
       head + "<LAN_DETAILS_TITLE>   [PORT 49160]\n[1 192.168.1.20]\n[2 10.0.0.5]\n[3 fe80::1]\n" + tail},
      {"WAN port without WAN address: no WAN line", summaryStatus({{"WANport", Value(int32_t(8080))}}),
       head + "<LAN_DETAILS_TITLE>   [ADDRESS 192.168.1.20]  [PORT 49160]\n" + tail},
      {"WAN with a DDNS host name",
       summaryStatus({{"WANport", Value(int32_t(8080))}, {"WANaddress", Value("203.0.113.7")},
                      {"DDNSHostName", Value("desk.example.net")}}),
       head + "<WAN_DETAILS_TITLE>   [ADDRESS 203.0.113.7]   [PORT 8080]   [URL desk.example.net]\n" +
           "<LAN_DETAILS_TITLE>   [ADDRESS 192.168.1.20]  [PORT 49160]\n" + tail},
  };
  for (const Case& c : cases) {
    auto summary = statusSummaryText(c.status, summaryFormatText);
    // An assertion that stops the test, because the next lines dereference the result.
    ASSERT_TRUE(summary) << c.name;
    EXPECT_EQ(summary->text, c.expected) << c.name;
    EXPECT_EQ(summary->sessionCount, 1) << c.name;
  }
}

TEST(StatusSummary, NothingUnlessTheAgentSaysItRuns) {
  EXPECT_FALSE(statusSummaryText(summaryStatus({{"runstat", Value::boolean(false)}}), summaryFormatText));
  EXPECT_FALSE(statusSummaryText(Value::dictionary(), summaryFormatText));  // the placeholder
  EXPECT_FALSE(statusSummaryText(Value("not a dictionary"), summaryFormatText));
  EXPECT_EQ(activeConnectionsIn(summaryStatus({{"sessionct", Value(int32_t(3))}})), 3);
  // The count of 3 is still in the dictionary, but a status that says the agent is not running
  // must give 0.
  EXPECT_EQ(activeConnectionsIn(summaryStatus({{"runstat", Value::boolean(false)}, {"sessionct", Value(int32_t(3))}})), 0);
  EXPECT_EQ(activeConnectionsIn(std::nullopt), 0);
}

TEST(StatusTickRule, TheSameDateRebuildsOnTheThirtiethTickOnlyAndANewDateAtOnce) {
  // One rule object is used for the whole test, since it remembers the last date and the ticks
  // since the last rebuild. Each expectation therefore depends on the calls before it, and their
  // order matters.
  StatusTickRule rule;
  using D = StatusTickRule::Decision;
  EXPECT_EQ(rule.onTick(100.0), D::Rebuild);  // first sight of the file
  // 29 ticks with an unchanged date keep the text; the next call is the 30th and rebuilds, which
  // starts the count again.
  for (int tick = 1; tick < 30; ++tick) EXPECT_EQ(rule.onTick(100.0), D::Keep) << tick;
  EXPECT_EQ(rule.onTick(100.0), D::Rebuild);  // the 30th
  EXPECT_EQ(rule.onTick(100.0), D::Keep);
  EXPECT_EQ(rule.onTick(101.0), D::Rebuild);  // changed
  // A missing file leaves the text and does not count.
  EXPECT_EQ(rule.onTick(std::nullopt), D::Keep);
  // The rebuild for date 101 set the count to 0 and the missing file left it there; had that tick
  // been counted, this would be 1.
  EXPECT_EQ(rule.ticksSinceRebuild(), 0);
}

}  // namespace
}  // namespace ha
