// labels: unit
#include "agent/ipv4_bounce_rule.h"

#include <gtest/gtest.h>

namespace {

// Checks when a change of the IPv4 description calls for a bounce. ipv4ChangeNeedsBounce compares
// the current description with the recorded one and also updates that record, so the tests look at
// the state after the call as well as at the answer.
const std::string kRouteA = "{ PrimaryInterface = lan0; Router = 192.0.2.1; }";
const std::string kRouteB = "{ PrimaryInterface = lan0; Router = 192.0.2.2; }";
// The addition sits before the closing brace, so the whole of route A is not a prefix of this
// text; it still has to count as mere growth.
const std::string kRouteAExtended = "{ PrimaryInterface = lan0; Router = 192.0.2.1; Extra = 1; }";

struct Case {
  const char* name;
  std::optional<std::string> recorded;
  // Tells a route that went away from one never seen: both have no recorded text, but a new route
  // bounces only in the first case.
  bool recordedEver;
  std::optional<std::string> current;
  bool halted;
  bool bounces;
};

TEST(Ipv4BounceRule, Table) {
  const Case cases[] = {
      {"same description", kRouteA, true, kRouteA, false, false},
      {"router changed", kRouteA, true, kRouteB, false, true},
      {"only grew at its end", kRouteA, true, kRouteAExtended, false, false},
      {"route went away", kRouteA, true, std::nullopt, false, false},
      {"route back after none", std::nullopt, true, kRouteA, false, true},
      {"first description ever", std::nullopt, false, kRouteA, false, false},
      {"short recorded text, changed", "{ x }", true, "{ y }", false, true},
      {"publication halted, unchanged", kRouteA, true, kRouteA, true, true},
      {"publication halted, nothing recorded", std::nullopt, false, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    ha::Ipv4RecordedState state{c.recorded, c.recordedEver};
    EXPECT_EQ(ha::ipv4ChangeNeedsBounce(state, c.current, c.halted), c.bounces) << c.name;
    // Where there is no current description, the table makes no claim about the state left behind.
    if (c.current) {
      EXPECT_EQ(state.description, c.current) << c.name;
      EXPECT_TRUE(state.recorded) << c.name;
    }
  }
}

TEST(Ipv4BounceRule, ASecondIdenticalReportDoesNotBounceAgain) {
  ha::Ipv4RecordedState state{kRouteA, true};
  EXPECT_TRUE(ha::ipv4ChangeNeedsBounce(state, kRouteB, false));
  EXPECT_FALSE(ha::ipv4ChangeNeedsBounce(state, kRouteB, false));
}

}  // namespace
