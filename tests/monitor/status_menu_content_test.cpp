// labels: unit
// The status menu's contents from snapshots: titles of the tagged items, the agent's state
// line, session entries with their fallbacks, and which errors are new (bold, counted).
#include "monitor/status_menu_content.h"
#include "monitor/error_notifications.h"

#include <gtest/gtest.h>

#include <string>

namespace ha {
namespace {

// Texts that show the key and its arguments, so that expectations name the keys.
std::string keyText(const std::string& key) { return key.ends_with("_FMT") ? key + "(%@)" : key; }
// Independent of time zone and locale: 300 shows as D300. A fraction would be cut off, so the
// tests use whole numbers.
std::string dateText(double date) { return "D" + std::to_string(int(date)); }

// The inputs point to the snapshot instead of holding it, so the AgentState a test passes must
// outlive this call.
StatusMenuContent contentOf(const StatusMenuInputs& inputs) { return statusMenuContent(inputs, keyText, dateText); }

// The default code is positive, which makes the entry an error; a notice needs a negative code.
Value errorEntry(const char* message, double time, int32_t code = 1024) {
  return Value::dictionary({{"errorMsg", Value(message)}, {"errorCode", Value(code)}, {"timeStamp", Value::date(time)}});
}

// The entries keep the order given, which the callers make newest first, and each message names
// its time: 300 gives E300. Without times the list is set but empty, which is not the same input
// as a null snapshot.
AgentState withErrors(std::initializer_list<double> times) {
  AgentState state;
  state.running = true;
  Value::Array errors;
  for (double t : times) errors.push_back(errorEntry(("E" + std::to_string(int(t))).c_str(), t));
  state.recentErrors = errors;
  return state;
}

TEST(StatusMenuContentTest, AgentStateLineFollowsTheStatusFileThenTheProcessList) {
  struct Case {
    bool active, process;
    const char* line;
    const char* startStop;
  } cases[] = {
      {true, true, "AGENT_RUNNING", "STOP_AGENT"},
      {true, false, "AGENT_RUNNING", "STOP_AGENT"},
      {false, true, "INCOMPATIBLE_AGENT_RUNNING", "STOP_AGENT"},
      {false, false, "AGENT_NOT_RUNNING", "START_AGENT"},
  };
  // With agentActive true the process flag changes nothing. Only when it is false does a live
  // process make the line the incompatible one, and the item then still offers a stop.
  for (const auto& c : cases) {
    StatusMenuInputs in;
    in.agentActive = c.active;
    in.agentProcessExists = c.process;
    auto menu = contentOf(in);
    EXPECT_EQ(menu.agentStateLine, c.line);
    EXPECT_EQ(menu.startStopTitle, c.startStop);
  }
}

// While a start or stop the item asked for is under way, the item says so and cannot be
// chosen; otherwise it can, whatever the agent's state.
TEST(StatusMenuContentTest, TheStartStopItemShowsASwitchUnderWay) {
  struct Case {
    bool active;
    std::optional<AgentJobAction> switching;
    const char* title;
    bool enabled;
  } cases[] = {
      {false, std::nullopt, "START_AGENT", true},
      {true, std::nullopt, "STOP_AGENT", true},
      {false, AgentJobAction::Load, "WAIT_FOR_AGENT_START_MSG", false},
      {true, AgentJobAction::Unload, "WAIT_FOR_AGENT_STOP_MSG", false},
  };
  AgentState running;
  running.running = true;
  for (const Case& c : cases) {
    StatusMenuInputs in;
    // The inactive rows pass no snapshot at all, so the titles must also come out right without
    // one.
    in.snapshot = c.active ? &running : nullptr;
    in.agentActive = c.active;
    in.switching = c.switching;
    const StatusMenuContent menu = contentOf(in);
    EXPECT_EQ(menu.startStopTitle, c.title);
    EXPECT_EQ(menu.startStopEnabled, c.enabled) << c.title;
  }
}

TEST(StatusMenuContentTest, NoSnapshotShowsAStoppedAgentWithNothingListed) {
  auto menu = contentOf({});
  EXPECT_EQ(menu.connectionsTitle, "ACTIVE_CONNECTIONS");
  EXPECT_EQ(menu.recentConnectionsTitle, "RECENT_ACTIVE_CONNECTIONS");
  // An empty session list still gives one entry, the NONE placeholder, and its title is the plain
  // key without a count. Errors get no placeholder: their list stays empty and the item is hidden.
  ASSERT_EQ(menu.connections.size(), 1u);
  EXPECT_EQ(menu.connections[0].text, "NONE");
  EXPECT_EQ(menu.recentConnections[0].text, "NONE");
  EXPECT_FALSE(menu.errorsVisible);
  EXPECT_TRUE(menu.errors.empty());
  EXPECT_FALSE(menu.updateItemVisible);
}

TEST(StatusMenuContentTest, SessionsShowHostOrAddressDescriptionStartAndDuration) {
  AgentState state;
  state.running = true;
  AgentSessionState named, bare;
  named.remoteHost = "mac.local";
  named.remoteAddress = "10.0.0.2";
  named.remoteDescription = "Olga's Mac";
  named.sessionStartTime = 100;
  // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds, shown as 01:02:05.
  named.sessionDuration = 3725;
  bare.remoteAddress = "";  // neither host nor address
  state.activeSessions = {{named, bare}};
  // Without a host the address takes its place on the first line; everything else stays as in the
  // named session.
  AgentSessionState addressOnly = named;
  addressOnly.remoteHost.reset();
  state.recentSessions = {{addressOnly}};

  StatusMenuInputs in;
  in.snapshot = &state;
  auto menu = contentOf(in);
  EXPECT_EQ(menu.connectionsTitle, "ACTIVE_CONNECTIONS_FMT(2)");
  ASSERT_EQ(menu.connections.size(), 2u);
  // The named session has a duration too, but only the recent list shows it; an active entry ends
  // with the start time.
  EXPECT_EQ(menu.connections[0].text, "mac.local\nOlga's Mac\nCONNECTION_START_TIME_FMT(D100)");
  // An empty address counts as no address, so the first line falls back to NO_DESC, as the missing
  // description does. A missing start time leaves the argument empty instead of showing some date.
  EXPECT_EQ(menu.connections[1].text, "NO_DESC\nNO_DESC\nCONNECTION_START_TIME_FMT()");
  ASSERT_EQ(menu.recentConnections.size(), 1u);
  EXPECT_EQ(menu.recentConnections[0].text,
            "10.0.0.2\nOlga's Mac\nCONNECTION_START_TIME_FMT(D100)\nCONNECTION_DURATION_FMT(01:02:05)");
}

TEST(StatusMenuContentTest, IPv4MappedAddressesShowAsIPv4) {
  // The prefix is matched in either case, and the rest may be dotted or hexadecimal: 7f00:1 is the
  // bytes 7f 00 00 01, so 127.0.0.1. What follows the prefix must be an address, so mac.local
  // keeps its prefix, and other IPv6 addresses stay as given.
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},   {"::FFFF:10.0.0.2", "10.0.0.2"},  {"::ffff:7f00:1", "127.0.0.1"},
      {"::1", "::1"},                      {"fe80::1", "fe80::1"},           {"192.168.1.4", "192.168.1.4"},
      {"::ffff:mac.local", "::ffff:mac.local"}, {"", ""},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(displayAddress(given), shown) << given;

  AgentState state;
  state.running = true;
  AgentSessionState session;
  session.remoteAddress = "::ffff:127.0.0.1";
  session.remoteDescription = "Olga's Mac";
  state.activeSessions = {{session}};
  StatusMenuInputs in;
  in.snapshot = &state;
  // The session entry goes through the same conversion: the mapped address appears in its short
  // form on the first line.
  EXPECT_EQ(contentOf(in).connections.at(0).text, "127.0.0.1\nOlga's Mac\nCONNECTION_START_TIME_FMT()");
}

TEST(StatusMenuContentTest, ErrorsNewerThanTheLastAlertedDateAreCountedAndBold) {
  AgentState state = withErrors({300, 200, 100});
  struct Case {
    std::optional<double> lastAlerted;
    const char* title;
    std::vector<bool> bold;
    bool newAvailable;
  } cases[] = {
      {std::nullopt, "RECENT_ERRORS_FMT(3)", {true, true, true}, true},
      {100, "RECENT_ERRORS_FMT(2)", {true, true, false}, true},
      {300, "RECENT_ERRORS", {false, false, false}, false},
  };
  // The comparison is strict: with 100 alerted, the entry of time 100 is old, which leaves 300 and
  // 200, a count of 2. Without an alerted date all three are new. With 300 none is, so the title
  // loses its count, yet the errors stay listed in plain type.
  for (const auto& c : cases) {
    StatusMenuInputs in;
    in.snapshot = &state;
    in.lastAlertedErrorDate = c.lastAlerted;
    auto menu = contentOf(in);
    EXPECT_TRUE(menu.errorsVisible);
    EXPECT_EQ(menu.errorsTitle, c.title);
    ASSERT_EQ(menu.errors.size(), 3u);
    EXPECT_EQ(menu.errors[0].text, "E300\nD300");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(menu.errors[i].bold, c.bold[i]) << i;
    EXPECT_EQ(newErrorsAreAvailable(&state, c.lastAlerted), c.newAvailable);
  }
  EXPECT_EQ(newestErrorDate(&state), 300);
  // An empty list has neither new errors nor a newest date, even when nothing was ever alerted; a
  // null snapshot counts as 0.
  AgentState none = withErrors({});
  EXPECT_FALSE(newErrorsAreAvailable(&none, std::nullopt));
  EXPECT_FALSE(newestErrorDate(&none));
  EXPECT_EQ(newErrorsSince(nullptr, std::nullopt), 0);
}

TEST(StatusMenuContentTest, TheUpdateItemReplacesItsAlternative) {
  StatusMenuInputs in;
  // The flag alone decides: the item shows although no snapshot is given.
  in.updateAvailable = true;
  EXPECT_TRUE(contentOf(in).updateItemVisible);
}

// Entries newer than the last posted time become notifications, newest first; the time
// moves to the newest posted. A code of 0 or above is an error (subtitle), below a notice.
TEST(StatusMenuContentTest, ErrorNotificationsPostEachNewerEntryOnce) {
  AgentState state;
  // The three codes cover both sides of the limit: 1024 and 0 get the error subtitle, while
  // 0x80000201 is negative as an int32_t and gets none. The first message holds markup characters,
  // which must reach the body escaped.
  state.recentErrors = Value::Array{errorEntry("<b>a&b", 300, 1024), errorEntry("notice", 200, int32_t(0x80000201)),
                                    errorEntry("zero", 100, 0)};
  struct Case {
    std::optional<double> lastShown;
    std::vector<std::string> bodies;
    std::optional<double> shownUpTo;
  } cases[] = {
      {std::nullopt,
       {"USER_NOTIFICATION_ERROR_SUBTITLE\n&lt;b&gt;a&amp;b", "notice", "USER_NOTIFICATION_ERROR_SUBTITLE\nzero"},
       300},
      {150, {"USER_NOTIFICATION_ERROR_SUBTITLE\n&lt;b&gt;a&amp;b", "notice"}, 300},
      {300, {}, 300},
      {400, {}, 400},
  };
  for (const Case& c : cases) {
    // Only entries strictly newer than lastShown are posted: 150 lets 300 and 200 through, 300
    // lets none. The returned time never moves back, so 400 stays 400 although the newest entry is
    // 300; otherwise old entries would be posted again.
    auto fresh = newErrorNotifications(&state, c.lastShown, keyText);
    std::vector<std::string> bodies;
    for (const auto& n : fresh.posts) {
      EXPECT_EQ(n.title, "USER_NOTIFICATION_TITLE");
      bodies.push_back(notificationBody(n));
    }
    EXPECT_EQ(bodies, c.bodies) << c.lastShown.value_or(-1);
    EXPECT_EQ(fresh.shownUpTo, c.shownUpTo) << c.lastShown.value_or(-1);
  }
  EXPECT_TRUE(newErrorNotifications(nullptr, 0, keyText).posts.empty());
}

}  // namespace
}  // namespace ha
