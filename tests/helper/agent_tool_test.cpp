// labels: integration
// The agent's helper tool, setuid root in a sandbox of overlaid system folders with its own
// system bus and polkitd, driven by a real caller that runs as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <memory>

#include "base/plist.h"
#include "helper/agent_tool_tasks.h"
#include "helper/dictionary_io.h"
#include "helper/helper_authorization.h"
#include "helper/helper_errors.h"
#include "helper/helper_reply.h"
#include "helper/helper_request.h"
#include "helper/preference_scope.h"
#include "helper/task_children.h"
#include "platform/process_spawn.h"
#include "support/helper_sandbox.h"
#include "support/polkit_service.h"
#include "support/service_manager_stubs.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/tool_caller.h"

namespace ha {
namespace {

namespace fs = std::filesystem;
using test::HelperSandbox;
using test::kSandboxUser;
using test::PolkitService;
using test::polkitRulesAnswering;
using test::systemctlLog;
using test::useRecordingSystemctl;
using test::TempDir;

// Sends requests to an installed setuid tool through a separate caller program, then checks the
// reply and what the tool left behind: preference files, recorded systemctl commands or the
// surroundings of a started job. The builders make request dictionaries, and call() carries one to
// the tool and back. A reply is judged by its error number, its return string or its parsed
// outcome, depending on the kind of failure. The first two tests run a polkit service with chosen
// rules; the later ones call as root, which needs none.
constexpr const char* kToolPath = "/usr/libexec/halvoagent/HalvoAgentTool";
constexpr const char* kCallerPath = "/usr/lib/halvoagent-test/caller";
constexpr uid_t kUserA = 4242;
constexpr const char* kUserAName = "halvotesta";
constexpr const char* kUserAHome = "/home/halvotesta";
constexpr const char* kDomain = "com.velltechnologies.halvoagent.test";

using CallResult = test::CallerRun;

// Task 5 reads one key, 6 writes it and 7 reads all values of a scope. A task 6 request without a
// value removes the key, which is why the value is optional here.
Value preferenceRequest(int task, const std::string& user, const std::string& host = kPreferencesCurrentHost,
                        std::optional<Value> value = std::nullopt, const std::string& key = "Port") {
  Value request = Value::dictionary();
  request.set(kHelperTaskKey, Value(int32_t(task)));
  request.set(kHelperPrefKeyKey, Value(key));
  request.set(kHelperApplicationIDKey, Value(std::string(kDomain)));
  request.set(kHelperUserNameKey, Value(user));
  request.set(kHelperHostNameKey, Value(host));
  if (value) request.set(kHelperValueKey, *value);
  return request;
}

// Task 1 loads a job and 2 unloads it. Folder 3 stands for /etc/halvoagent/LaunchDaemons, so the
// file name is given without a path. The option key picks a plain start or stop in place of enable
// or disable.
Value jobRequest(int task, int folder, bool optionKeyDown, const std::string& filename) {
  Value request = Value::dictionary();
  request.set(kHelperTaskKey, Value(int32_t(task)));
  request.set(kHelperFolderKey, Value(int32_t(folder)));
  request.set(kHelperOptionKeyDownKey, Value::boolean(optionKeyDown));
  request.set(kHelperFilenameKey, Value(filename));
  return request;
}

// Tasks 3 and 4 start and stop a job by its label, so they carry no folder or file name.
Value labelRequest(int task, const std::string& label) {
  Value request = Value::dictionary();
  request.set(kHelperTaskKey, Value(int32_t(task)));
  request.set(kHelperLabelKey, Value(label));
  return request;
}

// A reply without a return string gives "", so a comparison with the success text fails normally
// and no null pointer is followed.
std::string returnString(const CallResult& call) {
  const Value* text = call.reply.find(kHelperReturnStringKey);
  return text ? text->stringValue() : "";
}

// What Python's plistlib reads for the key: its repr, or "None".
std::string plistlibValue(const std::string& path, const std::string& key) {
  // The path and key become plain words of a shell command, so they must hold no spaces or shell
  // characters.
  std::string command = std::string(HA_PYTHON) +
                        " -c 'import plistlib,sys; print(repr(plistlib.load(open(sys.argv[1],\"rb\")).get(sys.argv[2])))' " +
                        path + " " + key;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "(no python)";
  char line[256] = {};
  // Python prints nothing on standard output when it cannot load the file, which gives "". A
  // loaded file without the key gives "None", so a test that expects "None" also proves that the
  // file is still readable.
  std::string out = fgets(line, sizeof line, pipe) ? line : "";
  pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class AgentToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    sandbox_ = std::make_unique<HelperSandbox>();
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->error();
    // The setuid bit is set from the start, so these tests need no repair through pkexec.
    ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kToolPath, 0, 04555));
    ASSERT_TRUE(sandbox_->install(HA_TEST_CALLER, kCallerPath, 0, 0755));
    // The ids in these two lines must equal kUserA, because the tests compare file owners with
    // that constant.
    std::ofstream("/etc/passwd", std::ios::app) << kUserAName << ":x:4242:4242::" << kUserAHome << ":/bin/sh\n";
    std::ofstream("/etc/group", std::ios::app) << kUserAName << ":x:4242:\n";
    fs::create_directories(kUserAHome);
    // The tool writes a user's preferences with that user's rights, so the user must own the home
    // for the folders below it to be created.
    ASSERT_EQ(chown(kUserAHome, kUserA, kUserA), 0);
    // The caller may run as the ordinary user, while this folder was made by root; both must be
    // able to use the files exchanged in it.
    ASSERT_EQ(chmod(work_.path().c_str(), 0777), 0);
  }

  // One request through the caller: as the sandbox's ordinary user, or as root.
  CallResult call(const Value& request, bool asUser = true) {
    return test::runToolCaller(kCallerPath, kToolPath, request, asUser, work_.path());
  }

  TempDir work_;
  std::unique_ptr<HelperSandbox> sandbox_;
};

// The stopped row has a YES rule, so its denial can come only from the missing authority. The root
// row has a NO rule, so its success shows that the rule is not applied to root.
TEST_F(AgentToolTest, PolkitDecidesForOrdinaryCallersAndRootNeedsNoBus) {
  struct Case {
    const char* name;
    std::string rules;
    bool stopAuthority;
    bool asUser;
    int result;
  } cases[] = {
      {"rule YES", polkitRulesAnswering("YES"), false, true, 0},
      {"rule NO", polkitRulesAnswering("NO"), false, true, kHelperAuthorizationDenied},
      {"admin asked, no agent", polkitRulesAnswering("AUTH_ADMIN"), false, true, kHelperAuthorizationDenied},
      {"polkitd stopped", polkitRulesAnswering("YES"), true, true, kHelperAuthorizationDenied},
      {"root caller, rule NO", polkitRulesAnswering("NO"), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolkitService polkit(c.rules);
    ASSERT_TRUE(polkit.ready()) << polkit.error();
    // The authority is stopped only after the service was ready, so this row tests an authority
    // that went away, not a setup that failed.
    if (c.stopAuthority) polkit.stopAuthority();
    CallResult call = this->call(preferenceRequest(5, kPreferencesAnyUser), c.asUser);
    ASSERT_TRUE(call.ok);
    EXPECT_EQ(call.result, 0) << "the tool exits 0 in every case";
    // The tool exits 0 even when it refuses, so the refusal has to be read from the reply.
    EXPECT_EQ(MoreSecGetErrorFromResponse(&call.reply), c.result);
    if (c.result == 0) {
      EXPECT_EQ(returnString(call), kHelperTaskSuccessful);
    } else {
      EXPECT_EQ(call.reply.dictionaryValue().size(), 1u) << "a refusal holds only the error number";
    }
  }
}

// An administrator's authentication, answered by a test agent for the caller's process.
TEST_F(AgentToolTest, AnAuthenticationAgentGrantsOrDismisses) {
  // The added rule names root as the administrator whose authentication polkit asks for.
  PolkitService polkit(polkitRulesAnswering("AUTH_ADMIN") +
                       "polkit.addAdminRule(function(action, subject) { return [\"unix-user:0\"]; });\n");
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  struct Case {
    const char* mode;
    int result;
  } cases[] = {{"authenticate", 0}, {"cancel", kHelperAuthorizationCanceled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string go = (work_.path() / "go").string(), ready = (work_.path() / "ready").string();
    std::string in = (work_.path() / "request.plist").string(), out = (work_.path() / "reply.plist").string();
    // Both rows share the folder. An old "ready" file would end the wait for the agent at once, an
    // old "go" would make mkfifo fail, and an old reply could be taken for the new one.
    fs::remove(go);
    fs::remove(ready);
    fs::remove(out);
    ASSERT_EQ(mkfifo(go.c_str(), 0666), 0);
    // The umask cuts the mode given to mkfifo, for example 0666 to 0644 under 022, so it is set
    // again here.
    chmod(go.c_str(), 0666);
    ASSERT_TRUE(writePropertyListFile(in, preferenceRequest(5, kPreferencesAnyUser), PlistFormat::XML));
    chmod(in.c_str(), 0644);
    // setpriv changes the ids and then execs the caller in the same process, so this pid remains
    // the caller's and can be given to the agent.
    auto caller = spawnProcess({"/usr/bin/setpriv", "--reuid=" + std::to_string(kSandboxUser),
                                "--regid=" + std::to_string(kSandboxUser), "--clear-groups", kCallerPath, kToolPath,
                                in, out, go});
    ASSERT_TRUE(caller);
    // The caller waits for "go" while the agent registers for its process.
    while (processStartTime(*caller) == 0 || readlink(("/proc/" + std::to_string(*caller) + "/exe").c_str(),
                                                      std::vector<char>(256).data(), 255) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The process first shows setpriv as its program. Once the link names the caller, the change
    // of ids is done too, and the agent registers for a process in its final state.
    while (fs::read_symlink("/proc/" + std::to_string(*caller) + "/exe") != kCallerPath)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto agent = spawnProcess({HA_TEST_AUTH_AGENT, c.mode, std::to_string(*caller), ready});
    ASSERT_TRUE(agent);
    while (!fs::exists(ready)) {
      // waitpid returns 0 while the agent runs and its pid once it has ended, so an agent that
      // fails to register ends the test instead of leaving this loop waiting for ever.
      ASSERT_NE(waitpid(*agent, nullptr, WNOHANG), *agent) << "the agent did not register";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Opening a FIFO for writing blocks until the caller has opened it for reading. The temporary
    // stream then writes one byte and closes at the end of the statement.
    std::ofstream(go) << "g";
    int status = 0;
    // The agent must live until the caller has ended, since the authentication happens in between;
    // the reply file is also complete only then.
    waitpid(*caller, &status, 0);
    kill(*agent, SIGTERM);
    waitpid(*agent, nullptr, 0);
    auto written = readPropertyListFile(out);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->find("result")->intValue(), 0);
    const Value* reply = written->find("reply");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(MoreSecGetErrorFromResponse(reply), c.result);
  }
}

TEST_F(AgentToolTest, PreferenceValuesForAnyUserAreWrittenReadAndRemoved) {
  std::string file = "/var/lib/halvoagent/prefs/" + std::string(kDomain) + ".plist";
  // This write names any host, while the read and the removal below use the default, the current
  // host. All three reach the same file, so for any user the two host names share their values.
  CallResult written = call(preferenceRequest(6, kPreferencesAnyUser, kPreferencesAnyHost, Value(int32_t(4242))), false);
  ASSERT_TRUE(written.ok);
  EXPECT_EQ(returnString(written), kHelperTaskSuccessful);
  EXPECT_EQ(plistlibValue(file, "Port"), "4242");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // Nobody but root can open the file, so an ordinary user gets at these values through the tool.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  CallResult read = call(preferenceRequest(5, kPreferencesAnyUser), false);
  ASSERT_NE(read.reply.find("Port"), nullptr);
  EXPECT_EQ(read.reply.find("Port")->intValue(), 4242);

  // Every value in one run, under "values".
  ASSERT_TRUE(call(preferenceRequest(6, kPreferencesAnyUser, kPreferencesAnyHost, Value("desk"), "Name"), false).ok);
  Value every = preferenceRequest(7, kPreferencesAnyUser, kPreferencesAnyHost);
  // Task 7 asks for the whole scope, so the key that the builder always sets is taken out again.
  every.erase(kHelperPrefKeyKey);
  CallResult all = call(every, false);
  EXPECT_EQ(returnString(all), kHelperTaskSuccessful);
  const Value* values = all.reply.find(kHelperValuesKey);
  ASSERT_TRUE(values && values->isDictionary());
  // The sandbox is new for this test, so the two values written above are the complete content.
  EXPECT_EQ(values->count(), 2u);
  ASSERT_NE(values->find("Port"), nullptr);
  EXPECT_EQ(values->find("Port")->intValue(), 4242);
  ASSERT_NE(values->find("Name"), nullptr);
  EXPECT_EQ(values->find("Name")->stringValue(), "desk");

  CallResult removed = call(preferenceRequest(6, kPreferencesAnyUser), false);
  EXPECT_EQ(returnString(removed), kHelperTaskSuccessful);
  EXPECT_EQ(plistlibValue(file, "Port"), "None");
  // Reading an absent key counts as success; its absence shows only in the reply having no entry
  // for it.
  CallResult missing = call(preferenceRequest(5, kPreferencesAnyUser), false);
  EXPECT_EQ(returnString(missing), kHelperTaskSuccessful);
  EXPECT_EQ(missing.reply.find("Port"), nullptr);
}

TEST_F(AgentToolTest, PreferenceValuesOfAUserGoToThatUsersFolderWithItsRights) {
  // The subfolder is joined directly to a home path, so it has to begin with a slash.
  std::string sub = std::string(kUserPreferencesSubfolder) + "/" + kDomain + ".plist";
  // The caller is root here, so "current user" means root and the file lands under /root.
  ASSERT_EQ(returnString(call(preferenceRequest(6, kPreferencesCurrentUser, kPreferencesCurrentHost, Value(int32_t(1))), false)),
            kHelperTaskSuccessful);
  EXPECT_EQ(plistlibValue("/root" + sub, "Port"), "1");

  ASSERT_EQ(returnString(call(preferenceRequest(6, kUserAName, kPreferencesCurrentHost, Value(int32_t(2))), false)),
            kHelperTaskSuccessful);
  struct stat st;
  ASSERT_EQ(stat((kUserAHome + sub).c_str(), &st), 0);
  // Root made the request, so this owner shows that the file was written under the named user's
  // id.
  EXPECT_EQ(st.st_uid, kUserA);
  EXPECT_EQ(plistlibValue(kUserAHome + sub, "Port"), "2");
}

TEST_F(AgentToolTest, PreferenceRequestsOutsideTheServedScopesFail) {
  // The user's prefs folder leads to /etc: the user may not write there, so neither may the tool.
  fs::create_directories(std::string(kUserAHome) + "/.config/halvoagent");
  fs::create_symlink("/etc", std::string(kUserAHome) + kUserPreferencesSubfolder);
  // Where the file would appear if the tool followed the link with root's rights.
  std::string etcFile = std::string("/etc/") + kDomain + ".plist";
  struct Case {
    const char* name;
    Value request;
  } cases[] = {
      {"prefs folder linked to /etc", preferenceRequest(6, kUserAName, kPreferencesCurrentHost, Value(int32_t(3)))},
      {"unknown user", preferenceRequest(6, "nosuchuser-halvo", kPreferencesCurrentHost, Value(int32_t(3)))},
      {"other host", preferenceRequest(6, kPreferencesAnyUser, "x", Value(int32_t(3)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult result = call(c.request, false);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(parseHelperReply(result.reply).outcome, HelperReply::Outcome::ToolError);
    // These requests pass authorization and fail in the task itself. The error number therefore
    // stays 0, and a caller that looks at it alone would miss the failure; the parsed outcome
    // tells.
    EXPECT_EQ(MoreSecGetErrorFromResponse(&result.reply), 0);
  }
  EXPECT_FALSE(fs::exists(etcFile));
}

constexpr const char* kJobLabel = "com.velltechnologies.halvoagent";
const std::string kJobFile = std::string("/etc/halvoagent/LaunchDaemons/") + kAgentJobFileName;

// A failed assertion returns from this helper only, and the calling test goes on. The mode is set
// last, so it is exact whatever the umask was when the file was created.
void writeJobFile(const std::string& path, uid_t owner, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  Value job = Value::dictionary();
  job.set("Label", Value(std::string(kJobLabel)));
  Value program = Value::array();
  program.push(Value(std::string("/bin/true")));
  job.set("ProgramArguments", program);
  ASSERT_TRUE(writePropertyListFile(path, job, PlistFormat::XML));
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A plain load or unload also changes whether the unit starts at boot (enable, disable); with the
// option key it affects the running system only. Task 4 sends SIGTERM to the main process instead
// of using systemctl stop, so systemd does not treat the unit as stopped on request and its
// restart setting still applies.
TEST_F(AgentToolTest, JobTasksDriveSystemctl) {
  writeJobFile(kJobFile, 0, 0644);
  std::string unit = std::string(kJobLabel) + ".service";
  struct Case {
    const char* name;
    Value request;
    int systemctlStatus;
    std::string recorded;
    bool succeeds;
  } cases[] = {
      {"load", jobRequest(1, 3, false, kAgentJobFileName), 0, "--quiet enable --now " + unit + "\n", true},
      {"load, option key", jobRequest(1, 3, true, kAgentJobFileName), 0, "--quiet start " + unit + "\n", true},
      {"unload", jobRequest(2, 3, false, kAgentJobFileName), 0, "--quiet disable --now " + unit + "\n", true},
      {"unload, option key", jobRequest(2, 3, true, kAgentJobFileName), 0, "--quiet stop " + unit + "\n", true},
      {"start", labelRequest(3, kJobLabel), 0, "--quiet start " + unit + "\n", true},
      {"stop", labelRequest(4, kJobLabel), 0, "--quiet kill --kill-whom=main --signal=SIGTERM " + unit + "\n", true},
      {"systemctl fails", jobRequest(1, 3, false, kAgentJobFileName), 1, "--quiet enable --now " + unit + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is compared as a whole below, so each row sets the recording up anew with its own
    // exit status.
    useRecordingSystemctl(c.systemctlStatus);
    CallResult result = call(c.request, false);
    ASSERT_TRUE(result.ok);
    if (c.succeeds) {
      EXPECT_EQ(returnString(result), kHelperTaskSuccessful);
    } else {
      // systemctl was run and recorded here too; its status 1 is what turns the reply into a tool
      // error.
      EXPECT_EQ(parseHelperReply(result.reply).outcome, HelperReply::Outcome::ToolError) << returnString(result);
      EXPECT_NE(parseHelperReply(result.reply).reason, "") << "the reason goes back to the caller";
    }
    EXPECT_EQ(systemctlLog(), c.recorded);
  }
}

TEST_F(AgentToolTest, JobFilesOthersCouldWriteAreNotRun) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"the user's", [] { writeJobFile(kJobFile, kUserA, 0644); }},
      {"group-writable", [] { writeJobFile(kJobFile, 0, 0664); }},
      {"a link", [] {
         // The target is a good file, owned by root with mode 0644, so the link itself is the
         // reason for the refusal.
         writeJobFile("/etc/halvoagent/LaunchDaemons/real.plist", 0, 0644);
         fs::create_symlink("real.plist", kJobFile);
       }},
      {"folder writable by others", [] {
         writeJobFile(kJobFile, 0, 0644);
         chmod("/etc/halvoagent/LaunchDaemons", 0777);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the link row could not create its link over the file left by the row before,
    // and the last row would write through that link.
    fs::remove_all("/etc/halvoagent");
    c.prepare();
    useRecordingSystemctl(0);
    CallResult result = call(jobRequest(1, 3, false, kAgentJobFileName), false);
    ASSERT_TRUE(result.ok);
    EXPECT_NE(parseHelperReply(result.reply).reason.find("job file "), std::string::npos) << returnString(result);
    EXPECT_EQ(systemctlLog(), "") << "nothing runs";
  }
}

// "Max open files  1024  4096  files" → {"1024", "4096"}.
std::pair<std::string, std::string> limitRow(const std::string& limitsFile, const std::string& name) {
  std::ifstream in(limitsFile);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  // A missing row gives two empty strings, which std::stoull in the test below rejects with an
  // exception.
  return {};
}

TEST_F(AgentToolTest, AJobStartsAsAtBootNotAsTheCaller) {
  // With this folder gone, the tool takes systemd as not running and the job goes to the
  // supervisor installed next.
  fs::remove_all("/run/systemd/system");
  ASSERT_TRUE(sandbox_->install(HA_SUPERVISOR, "/usr/lib/halvoagent/halvoagent-supervisor", 0, 0755));
  fs::create_directories(fs::path(kJobFile).parent_path());
  Value job = Value::dictionary();
  job.set("Label", Value(std::string(kJobLabel)));
  Value program = Value::array();
  // The limits are written last and under another name, then renamed. The name the test waits for
  // thus appears only with complete content, and the umask and environment files are finished by
  // then. The final exec keeps the job alive until it is unloaded.
  for (const char* a : {"/bin/sh", "-c",
                        "grep Umask /proc/self/status > /run/job-umask; env > /run/job-env; "
                        "cat /proc/self/limits > /run/job-limits.new; mv /run/job-limits.new /run/job-limits; "
                        "exec sleep 600"})
    program.push(Value(std::string(a)));
  job.set("ProgramArguments", program);
  ASSERT_TRUE(writePropertyListFile(kJobFile, job, PlistFormat::XML));

  CallResult loaded = call(jobRequest(1, 3, false, kAgentJobFileName), false);
  ASSERT_TRUE(loaded.ok);
  ASSERT_EQ(returnString(loaded), kHelperTaskSuccessful);
  while (!fs::exists("/run/job-limits")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Unloaded before the checks, so a failing one does not leave the job running.
  CallResult unloaded = call(jobRequest(2, 3, false, kAgentJobFileName), false);
  EXPECT_EQ(returnString(unloaded), kHelperTaskSuccessful);

  std::ifstream umaskFile("/run/job-umask");
  std::string umaskLine;
  std::getline(umaskFile, umaskLine);
  EXPECT_NE(umaskLine.find("0022"), std::string::npos) << umaskLine;
  std::ifstream envFile("/run/job-env");
  for (std::string line; std::getline(envFile, line);) {
    std::string name = line.substr(0, line.find('='));
    // The shell adds its own working-folder variables.
    if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_") continue;
    // Apart from the shell's own variables, PATH is the sole one allowed, so anything inherited
    // from the caller fails here.
    EXPECT_EQ(line, std::string("PATH=") + kTaskChildPath);
  }
  // Process 1's limits, as far as the caller's hard limits reach.
  rlimit ours;
  // The job descends from this process, so the hard limit here bounds what it can be given.
  getrlimit(RLIMIT_NOFILE, &ours);
  auto init = limitRow("/proc/1/limits", "Max open files");
  auto started = limitRow("/run/job-limits", "Max open files");
  // With a hard limit of 4096 here, process 1's "1024" stays 1024 and its "1048576" becomes 4096.
  // "unlimited" is taken as the largest number and so becomes 4096 as well.
  auto clamp = [&](const std::string& v) {
    unsigned long long n = v == "unlimited" ? ~0ull : std::stoull(v);
    return std::to_string(std::min<unsigned long long>(n, ours.rlim_max));
  };
  EXPECT_EQ(started.first, clamp(init.first));
  EXPECT_EQ(started.second, clamp(init.second));
}

}  // namespace
}  // namespace ha
