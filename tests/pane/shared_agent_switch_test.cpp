// labels: unit
// The agent switch the settings window and the monitor share, over the stand-in tool: each
// start or stop is one tool run, and its reply is judged once (a refusal beeps once and is
// logged once; an error the tool reports is logged once and handed to the caller once, with
// the tool's reason), whatever the caller then shows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/console_log.h"
#include "pane/core/agent_switch.h"
#include "pane/fake_tool.h"
#include "support/temp_dir.h"

namespace ha {
namespace {

using test::FakeTool;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SharedAgentSwitch, AJobIsOneToolRunAndItsReplyIsJudgedOnce) {
  const std::string reason = "cannot open the job file: Permission denied";
  struct Case {
    const char* name;
    FakeTool::Mode mode;
    std::optional<std::string> jobFailure;  // the tool's return string instead of success
    int beeps;
    size_t refusalLines, errorLines;
    std::optional<std::string> failureTold;  // the reason handed to the caller
  } cases[] = {
      {"done", FakeTool::Mode::Serve, std::nullopt, 0, 0, 0, std::nullopt},
      {"refused", FakeTool::Mode::Deny, std::nullopt, 1, 1, 0, std::nullopt},
      {"the tool's error and its reason", FakeTool::Mode::Serve, helperErrorReturnString(reason), 0, 0, 1, reason},
      {"the tool's error without a reason", FakeTool::Mode::Serve, std::string(kHelperErrorMarker), 0, 0, 1, ""},
      // The secure-tool client has beeped already; nothing is there to judge.
      {"no tool here", FakeTool::Mode::NoTool, std::nullopt, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    for (AgentJobAction action : {AgentJobAction::Load, AgentJobAction::Unload}) {
      const bool start = action == AgentJobAction::Load;
      SCOPED_TRACE(std::string(c.name) + (start ? ", start" : ", stop"));
      test::TempDir folder;
      const std::string logFile = (folder.path() / "console.log").string();
      ASSERT_TRUE(redirectConsoleLoggingToPath(logFile));
      FakeTool tool(folder.path().string());
      tool.mode = c.mode;
      tool.jobFailure = c.jobFailure;
      int beeps = 0;
      PaneSettingsStore::Options options;
      options.beep = [&] { ++beeps; };
      options.alert = [](const std::string&, const std::string&) { ADD_FAILURE() << "the caller alerts, not the store"; };
      PaneSettingsStore store(tool, options);
      std::vector<std::pair<AgentJobAction, std::string>> told;
      // The tool's run and the looks at the process list, answered at once: the agent
      // follows at the first look.
      std::vector<std::string> steps;
      AgentSwitch::Hooks hooks;
      hooks.offThread = [&](std::function<void()> work, std::function<void()> then) {
        steps.push_back("tool");
        work();
        then();
      };
      hooks.agentRuns = [&] { return start; };
      hooks.now = [] { return 0.0; };
      hooks.after = [&](double seconds, std::function<void()> fn) {
        steps.push_back("after " + std::to_string(seconds));
        fn();
      };
      hooks.pollSeconds = 0.5;
      hooks.jobFailed = [&](AgentJobAction a, const std::string& why) { told.emplace_back(a, why); };
      AgentSwitch agentSwitch(store, hooks);

      std::optional<bool> answer;
      auto done = [&](bool reached) { answer = reached; };
      if (start)
        agentSwitch.start(done);
      else
        agentSwitch.stop(done);
      redirectConsoleLoggingToPath(std::nullopt);  // back to the console
      std::ifstream in(logFile);
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(answer, true) << "the wait's answer";
      // A stop that took waits a second more before it answers.
      const std::vector<std::string> expected =
          start ? std::vector<std::string>{"tool", "after 0.500000"}
                : std::vector<std::string>{"tool", "after 0.500000", "after 1.000000"};
      EXPECT_EQ(steps, expected);
      ASSERT_EQ(tool.requests.size(), 1u);
      EXPECT_EQ(tool.requests[0].describe(), agentJobRequest(action).describe());
      EXPECT_EQ(beeps, c.beeps);
      EXPECT_EQ(occurrences(log, "authentication failed"), c.refusalLines) << log;
      EXPECT_EQ(occurrences(log, "An error occurred during the execution of the tool"), c.errorLines) << log;
      if (c.errorLines) {
        EXPECT_NE(log.find(std::string("'") + agentJobErrorString(action) + "'"), std::string::npos) << log;
      }
      if (c.failureTold) {
        EXPECT_EQ(told, (std::vector<std::pair<AgentJobAction, std::string>>{{action, *c.failureTold}}));
      } else {
        EXPECT_TRUE(told.empty());
      }
    }
  }
}

}  // namespace
}  // namespace ha
