// labels: unit
// The one rule for starting the agent, which the settings window applies to its fields and
// the monitor to the stored settings.
#include <gtest/gtest.h>

#include <set>

#include "pane/core/agent_start_rule.h"

namespace ha {
namespace {

// Builds the baseline that passes the start check. Each case in the table below starts from a
// fresh copy and spoils or switches only what it names, so a refusal can be traced to that change.
// A field added to the rule as required must be filled here too, or the cases expected to pass
// will fail.
AgentStartSettings configured() {
  AgentStartSettings s;
  s.fixedPort = true;
  s.port = 49160;
  s.agentName = "HalvoAgent@desk";
  s.userName = "anna";
  s.password = "secret";
  // Filled although dynamicDNS is not set here: a case can then turn it on and pass, or clear one
  // field and fail for that alone. The last case relies on the flag being off by default.
  s.dynamicDNSUserName = "anna";
  s.dynamicDNSPassword = "dns secret";
  s.dynamicDNSHostName = "desk.example.net";
  return s;
}

TEST(AgentStartRule, AFixedPortMustBeUsableAndEveryNeededFieldFilled) {
  const std::set<int32_t> taken = {5900};
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(AgentStartSettings&);
    bool okay;
    // nullptr with okay false means a refusal that names no port error, as for an empty password.
    const char* portError;
  } cases[] = {
      {"configured", [](AgentStartSettings&) {}, true, nullptr},
      {"fixed port 0", [](AgentStartSettings& s) { s.port = 0; }, false, "ERROR_PORT_NOT_VALID"},
      {"fixed port 70000", [](AgentStartSettings& s) { s.port = 70000; }, false, "ERROR_PORT_NOT_VALID"},
      {"fixed port 65535", [](AgentStartSettings& s) { s.port = 65535; }, true, nullptr},
      {"fixed port not a number", [](AgentStartSettings& s) { s.port.reset(); }, false, "ERROR_PORT_NOT_VALID"},
      {"fixed port taken", [](AgentStartSettings& s) { s.port = 5900; }, false, "ERROR_PORT_IN_USE"},
      {"automatic: the port does not count",
       [](AgentStartSettings& s) { s.fixedPort = false, s.port.reset(); }, true, nullptr},
      {"a port error comes first",
       [](AgentStartSettings& s) { s.port = 0, s.password.clear(); }, false, "ERROR_PORT_NOT_VALID"},
      {"no name", [](AgentStartSettings& s) { s.agentName.clear(); }, false, nullptr},
      {"no user name", [](AgentStartSettings& s) { s.userName.clear(); }, false, nullptr},
      {"no password", [](AgentStartSettings& s) { s.password.clear(); }, false, nullptr},
      {"dynamic DNS on and filled", [](AgentStartSettings& s) { s.dynamicDNS = true; }, true, nullptr},
      {"dynamic DNS on without a host name",
       [](AgentStartSettings& s) { s.dynamicDNS = true, s.dynamicDNSHostName.clear(); }, false, nullptr},
      {"dynamic DNS on without its password",
       [](AgentStartSettings& s) { s.dynamicDNS = true, s.dynamicDNSPassword.clear(); }, false, nullptr},
      {"dynamic DNS off: its fields do not count",
       [](AgentStartSettings& s) { s.dynamicDNSUserName.clear(); }, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStartSettings settings = configured();
    c.change(settings);
    // The lookup sees only `taken`: 5900 counts as in use, while the baseline's 49160 is free.
    const AgentStartCheck check = checkAgentStart(settings, [&](int32_t port) { return taken.count(port) > 0; });
    EXPECT_EQ(check.okay, c.okay);
    // Compares the text, not the pointers, and two nullptrs count as equal.
    EXPECT_STREQ(check.portError, c.portError);
  }
}

}  // namespace
}  // namespace ha
