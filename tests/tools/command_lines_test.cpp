// labels: integration
// What every program does with --help, --version and an option it does not know, run as
// an administrator runs it: the answer and nothing else. "--help" once stopped the service
// (the cleanup tool read it as letters) or started a second agent.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "base/plist.h"
#include "support/temp_root.h"
#include "support/test_paths.h"

namespace {

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// The program with one argument, its standard output and error apart (test code only: the
// names and the argument are ours).
ProgramRun runProgram(const ha::test::TempRoot& root, const std::string& program, const std::string& argument) {
  const std::string out = root / "out", err = root / "err";
  const std::string agent = HA_AGENT_PROGRAM;  // the programs are built side by side
  const std::string command = "'" + agent.substr(0, agent.rfind('/')) + "/" + program + "' " + argument + " >'" + out +
                              "' 2>'" + err + "' </dev/null";
  ProgramRun run;
  const int status = std::system(command.c_str());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ha::test::readTextFile(out);
  run.err = ha::test::readTextFile(err);
  return run;
}

std::string productVersion() {
  auto info = ha::readPropertyListFile(std::string(HA_SOURCE_DIR) + "/resources/Info.plist");
  return info && info->find("CFBundleShortVersionString") ? info->find("CFBundleShortVersionString")->stringValue()
                                                           : "?";
}

TEST(CommandLines, HelpAndVersionAreAnsweredAndAnUnknownOptionRefused) {
  ha::test::TempRoot root;  // HALVOAGENT_SYSROOT: nothing a program might write reaches the machine
  struct Program {
    const char* name;
    bool refusesUnknownOptions;  // the others keep their callers' statuses (see their usage)
  } programs[] = {
      {"HalvoAgentRemote", true},     {"halvoagent-supervisor", true}, {"halvoagent-store-login", true},
      {"halvo-imagetool", false},     {"halvo-disktool", false},       {"HalvoAgentTool", false},
      {"HalvoAgentPromptTool", false}, {"HalvoAgent Monitor", false},   {"halvoagent-settings", false},
  };
  // The cleanup tool acts on the machine as root: its command line is checked in its
  // sandbox (cleanup_tool_test.cpp, LongOptionsNeverReachTheLetterRule).
  const std::string version = productVersion();
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    const std::string file = p.name;
    ProgramRun help = runProgram(root, file, "--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    ProgramRun shown = runProgram(root, file, "--version");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, std::string(p.name) + " " + version + "\n");
    if (!p.refusesUnknownOptions) continue;
    ProgramRun unknown = runProgram(root, file, "--no-such-option");
    EXPECT_EQ(unknown.status, 2) << unknown.out << unknown.err;
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("--no-such-option\nusage: "), std::string::npos) << unknown.err;
  }
}

}  // namespace
