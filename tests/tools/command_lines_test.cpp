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
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + agent.substr(0, agent.rfind('/')) + "/" +
                              program + "' " + argument + " >'" + out + "' 2>'" + err + "' </dev/null";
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
  // Without a display: the Qt programs once aborted in Qt (status 134) before they read their
  // command line, and the prompt tool ended 0 saying nothing.
  struct Program {
    const char* name;
    int wrongStatus;   // 2, or the status its callers' protocol gives a wrong call (see its manual page)
    bool bareIsWrong;  // run without arguments it does nothing but say how to call it
  } programs[] = {
      {"HalvoAgentRemote", 2, false},    {"halvoagent-supervisor", 2, true}, {"halvoagent-store-login", 2, false},
      {"halvo-imagetool", 1, true},      {"halvo-disktool", 1, true},        {"HalvoAgentTool", 1, false},
      {"HalvoAgentPromptTool", 2, true}, {"HalvoAgent Monitor", 2, false},   {"halvoagent-settings", 2, false},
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
    for (const char* wrong : {"--no-such-option", "-x", "-display"}) {
      SCOPED_TRACE(wrong);
      ProgramRun unknown = runProgram(root, file, wrong);
      EXPECT_EQ(unknown.status, p.wrongStatus) << unknown.out << unknown.err;
      EXPECT_EQ(unknown.out, "");
      EXPECT_EQ(unknown.err.rfind(file + ": ", 0), 0u) << unknown.err;
      EXPECT_NE(unknown.err.find(wrong), std::string::npos) << unknown.err;
      EXPECT_NE(unknown.err.find("\nusage: "), std::string::npos) << unknown.err;
    }
    if (!p.bareIsWrong) continue;
    ProgramRun bare = runProgram(root, file, "");
    EXPECT_EQ(bare.status, p.wrongStatus) << bare.out << bare.err;
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("\nusage: "), std::string::npos) << bare.err;
  }
}

// The Qt programs pass Qt's own options on; a value never counts as an argument of theirs.
TEST(CommandLines, QtProgramsLeaveQtItsOptions) {
  ha::test::TempRoot root;
  for (const char* program : {"HalvoAgent Monitor", "halvoagent-settings"}) {
    SCOPED_TRACE(program);
    for (const char* line : {"-style fusion --no-such-option", "-style=fusion -reverse --no-such-option",
                             "--platform offscreen --no-such-option"}) {
      SCOPED_TRACE(line);
      ProgramRun run = runProgram(root, program, line);
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_EQ(run.err.rfind(std::string(program) + ": unknown argument --no-such-option\nusage: ", 0), 0u) << run.err;
    }
  }
}

}  // namespace
