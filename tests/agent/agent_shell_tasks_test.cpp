// labels: integration
// Tools and scripts the agent runs for the client (1070, 10701–10703, 1072) and blessing
// (1071), over TCP against the agent binary. The tools are small shell scripts in a
// temporary folder; what a tool saw (its arguments, its descriptors) it writes to a file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/errors.h"
#include "file_command_calls.h"
#include "platform/system_paths.h"

namespace {

using ha::Value;
using namespace ha::test;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pids of the agent's children, and of those the zombies.
struct Children {
  std::set<pid_t> all, zombies;
};
Children childrenOf(pid_t parent) {
  Children c;
  DIR* proc = ::opendir("/proc");
  if (!proc) return c;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = ::atoi(e->d_name);
    if (pid <= 0) continue;
    // "pid (comm) S ppid ...": the comm may hold spaces, so read after its closing ")".
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    c.all.insert(pid);
    if (state == 'Z') c.zombies.insert(pid);
  }
  ::closedir(proc);
  return c;
}

struct ShellTasks : FileCommandsOnExt4 {
  ha::test::TempDir tools;

  // An executable shell script named `name` with `body`.
  std::string tool(const std::string& name, const std::string& body) {
    const std::string at = (tools.path() / name).string();
    std::ofstream(at) << "#!/bin/sh\n" << body << "\n";
    EXPECT_EQ(::chmod(at.c_str(), 0755), 0);
    return at;
  }
  std::string out(const std::string& name) const { return (tools.path() / name).string(); }
  static Value strings(std::initializer_list<const char*> items) {
    ha::Value::Array a;
    for (const char* s : items) a.push_back(Value(std::string(s)));
    return Value(a);
  }
  pid_t agentPid() const { return agent.root.lastAgentPid(); }
  // The argument set "0", "1", ... without the null ones (a nil argument is an absent key).
  static Value args(std::initializer_list<Value> values) {
    ha::Value::Dictionary d;
    int i = 0;
    for (const auto& v : values) {
      if (!v.isNull()) d[std::to_string(i)] = v;
      ++i;
    }
    return Value(d);
  }
};

TEST_F(ShellTasks, ToolsAnswerTheirStatusAndOutputOnlyWhenTheyExitWithZero) {
  const std::string echoes = tool("echoes", "printf 'out %s|' \"$@\"; echo 'complaint' >&2; exit 0");
  const std::string three = tool("three", "echo never seen; exit 3");
  const std::string quiet = tool("quiet", "exit 0");
  struct Case {
    const char* what;
    Value tool, arguments;
    int status;
    std::optional<std::string> output;
  } cases[] = {
      {"output and arguments", Value(echoes), strings({"a b", "c"}), 0, "out a b|out c|"},
      {"exit 3: the status, no output", Value(three), strings({}), 3, std::nullopt},
      {"exit 0 without output, no argument list", Value(quiet), Value(), 0, ""},
      {"a missing tool", Value(out("missing")), strings({}), -1, std::nullopt},
      {"an argument that is no string", Value(echoes), Value(ha::Value::Array{Value(int64_t(5))}), -1, std::nullopt},
      {"no tool", Value(), strings({}), -1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [set, code] = ask(10701, args({c.tool, c.arguments}));
    EXPECT_EQ(code, 0) << c.what;
    ASSERT_TRUE(set.find("0")) << c.what << ": " << set.describe();
    EXPECT_EQ(set.find("0")->intValue(), c.status) << c.what;
    const Value* output = set.find("1");
    EXPECT_EQ(output ? std::optional<std::string>(output->stringValue()) : std::nullopt, c.output) << c.what;
    // The waiting form answers the same status.
    auto [waited, waitedCode] = ask(1070, args({c.tool, c.arguments, Value::boolean(true)}));
    EXPECT_EQ(waitedCode, 0) << c.what;
    EXPECT_EQ(waited.intValue(), c.status) << c.what;
  }
  EXPECT_EQ(agent.root.countInLog(echoes + " output: complaint"), 2) << agent.log();
}

TEST_F(ShellTasks, AToolWritingAMebibyteToEachPipeEndsAndItsOutputArrivesWhole) {
  const std::string loud = tool("loud", "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2");
  auto [set, code] = ask(10701, args({Value(loud), strings({})}));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(set.find("1")) << set.describe();
  EXPECT_EQ(set.find("0")->intValue(), 0);
  EXPECT_EQ(set.find("1")->stringValue(), std::string(1 << 20, 'o'));
  EXPECT_NE(agent.log().find(loud + " output: eeee"), std::string::npos);
}

TEST_F(ShellTasks, TheThreadedFormsAnswerANegativeIDWithTheirResults) {
  const std::string echoes = tool("echoes", "printf 'hello %s' \"$1\"; exit 0");
  const std::string five = tool("five", "exit 5");
  auto [withOutput, code] = ask(10702, args({Value(echoes), strings({"there"})}));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(withOutput.find("0")) << withOutput.describe();
  EXPECT_LT(withOutput.find("0")->longLongValue(), 0);
  EXPECT_EQ(withOutput.find("1")->intValue(), 0);
  EXPECT_EQ(withOutput.find("2")->stringValue(), "hello there");

  auto [plain, plainCode] = ask(10703, args({Value(five), strings({})}));
  EXPECT_EQ(plainCode, 0);
  ASSERT_TRUE(plain.find("0")) << plain.describe();
  EXPECT_LT(plain.find("0")->longLongValue(), 0);
  EXPECT_EQ(plain.find("1")->intValue(), 5);
}

TEST_F(ShellTasks, NotWaitingAnswersAtOnceAndTheChildSeesOnlyItsStandardDescriptorsAndIsReaped) {
  // A tool that would run for a quarter of an hour: the answer cannot have waited for it.
  auto [started, startCode] = ask(1070, args({Value("/bin/sleep"), strings({"900"}), Value::boolean(false)}));
  ASSERT_EQ(startCode, 0);
  ASSERT_EQ(started.intValue(), 0);
  const pid_t agentPid = this->agentPid();
  ASSERT_GT(agentPid, 0);
  Children running;
  ASSERT_TRUE(waitUntil([&] { return !(running = childrenOf(agentPid)).all.empty(); }, 20));
  ASSERT_EQ(running.all.size(), 1u);
  const pid_t child = *running.all.begin();
  // Until it has started the tool, the child still holds the descriptors it closes at exec.
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    return first == "/bin/sleep";
  }, 20));
  // Starting up, the tool opens files of its own (the locale's) for a moment; one of the
  // agent's that leaked through would stay open for as long as the tool runs.
  std::set<int> descriptors;
  auto standardOnly = [&] {
    descriptors.clear();
    DIR* fds = ::opendir(("/proc/" + std::to_string(child) + "/fd").c_str());
    if (!fds) return false;
    while (dirent* e = ::readdir(fds))
      if (e->d_name[0] != '.') descriptors.insert(::atoi(e->d_name));
    ::closedir(fds);
    return descriptors == std::set<int>{0, 1, 2};
  };
  EXPECT_TRUE(waitUntil(standardOnly, 20)) << descriptors.size() << " descriptors";
  // Ended by someone else, it is reaped by the agent, not left a zombie.
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] { return childrenOf(agentPid).all.empty(); }, 20)) << "not reaped";

  // Many starts: none stays behind as a zombie.
  const std::string quick = tool("quick", "exit 0");
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(ask(1070, args({Value(quick), strings({}), Value::boolean(false)})).first.intValue(), 0) << i;
  EXPECT_TRUE(waitUntil([&] { return childrenOf(agentPid).all.empty(); }, 30))
      << childrenOf(agentPid).zombies.size() << " zombies";
}

TEST_F(ShellTasks, ScriptsGetTheHandlerInLowerCaseAndTheirStringArgumentsAndAnswerTheirLastLine) {
  const std::string record = out("record");
  const std::string answers = tool("answers", "echo \"$*\" > " + record + "; echo noise; echo 42");
  const std::string silent = tool("silent", "exit 0");
  const std::string seven = tool("seven", "echo 1; exit 7");
  const std::string compiled = out("compiled.scpt");
  std::ofstream(compiled) << "FasdUAS 1.101.10\n";
  ASSERT_EQ(::chmod(compiled.c_str(), 0755), 0);
  const Value mixed(ha::Value::Array{Value(std::string("one")), Value(int64_t(2)), Value(std::string("three"))});
  struct Case {
    const char* what;
    Value script, handler, arguments;
    int answer, code;
  } cases[] = {
      {"handler and arguments", Value(answers), Value("DoIt"), mixed, 42, 0},
      {"no output", Value(silent), Value(), Value(), -1, 0},
      {"exit 7", Value(seven), Value(), Value(), 7, 0},
      {"another platform's compiled script", Value(compiled), Value(), Value(), -1, 0},
      {"a nil path", Value(), Value("run"), Value(), ha::kParamErr, ha::kParamErr},
  };
  for (const auto& c : cases) {
    auto [answer, code] = ask(1072, args({c.script, c.handler, c.arguments}));
    EXPECT_EQ(answer.intValue(), c.answer) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }
  EXPECT_EQ(readFile(record), "doit one three\n");
}

// The hook lives at the system path of the agent's root.
struct Blessing : ShellTasks {
  static std::string volumeName() { return "BootDisk"; }
  void prepare() override {
    const std::string device = "$(findmnt -n -o SOURCE " + volume->mountPoint().string() + ")";
    ASSERT_EQ(std::system(("e2label " + device + " " + volumeName()).c_str()), 0);
  }
  std::string hook() const { return ha::SystemPaths::get(ha::SystemPath::BlessHook); }
  void installHook(mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(hook()).parent_path());
    std::ofstream(hook()) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out("blessed") << "\nexit 0\n";
    ASSERT_EQ(::chmod(hook().c_str(), mode), 0);
  }
};

TEST_F(Blessing, RunsOnlyARootOwnedHookNoOneElseMayWriteAndPassesTheVolumeName) {
  ::mkdir(path("folder/boot").c_str(), 0755);
  const Value folder(path("folder/boot"));
  // No hook: NO, nothing run, the last error untouched by the refusal.
  EXPECT_EQ(ask(1071, folder), std::make_pair(Value::boolean(false), 0));
  EXPECT_FALSE(std::filesystem::exists(out("blessed")));

  installHook(0775);
  EXPECT_EQ(ask(1071, folder), std::make_pair(Value::boolean(false), 0));
  EXPECT_FALSE(std::filesystem::exists(out("blessed"))) << "a group-writable hook ran";

  installHook(0755);
  EXPECT_EQ(ask(1071, folder), std::make_pair(Value::boolean(true), 0));
  EXPECT_EQ(readFile(out("blessed")), "--folder\n" + path("folder/boot") + "\n--label\n" + volumeName() + "\n--bootefi\n");

  EXPECT_EQ(ask(1071, Value()), std::make_pair(Value::boolean(false), ha::kParamErr));
}

}  // namespace
