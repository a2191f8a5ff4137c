// labels: integration
// A real helper tool (the framework with a test procedure), setuid root inside a sandbox of
// overlaid system folders, started by an ordinary user through setpriv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/plist.h"
#include "helper/dictionary_io.h"
#include "helper/environment_scrub.h"
#include "helper/helper_errors.h"
#include "helper/privileges.h"
#include "helper/unix_io.h"
#include "support/helper_sandbox.h"
#include "support/test_paths.h"

namespace ha {
namespace {

using test::exchangeWithTool;
using test::HelperSandbox;
using test::kSandboxUser;
using test::ToolStart;

constexpr const char* kToolFolder = "/usr/libexec/halvoagent-test";
constexpr const char* kTool = "/usr/libexec/halvoagent-test/HalvoAgentTestTool";
// The test starter installed as pkexec leaves its command line here. The tests read it to see
// which arguments it was given, or that it was not run at all.
constexpr const char* kStarterRecord = "/run/halvoagent-test-pkexec.argv";

Value action(const char* what) {
  Value d = Value::dictionary();
  d.set("action", Value(what));
  return d;
}

// A file that cannot be opened gives an empty string, so a missing starter record fails a
// comparison instead of stopping the test.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type and keeps the setuid bit, 04000, which the repair tests look for. A
// missing file gives 0, since the structure starts out zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string readAll(int fd) {
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Gives each test a fresh sandbox with the test starter in place. The tool itself is left to the
// tests, because its owner and mode are what several of them vary.
class HelperToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    // Held by pointer so that it is created after the check for root; without root the mounts
    // could not be made and the test is skipped.
    sandbox_ = std::make_unique<HelperSandbox>();
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->error();
    ASSERT_TRUE(sandbox_->install(HA_HELPER_TEST_PKEXEC, "/usr/bin/pkexec", 0, 04755));
  }
  // A failed assertion leaves this function and not the calling test, which then goes on without
  // the tool but is already marked as failed.
  void installTool(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_TRUE(sandbox_->install(HA_HELPER_TEST_TOOL, path, owner, mode));
  }

  std::unique_ptr<HelperSandbox> sandbox_;
};

TEST_F(HelperToolTest, FramingAsAnIndependentCallerSeesIt) {
  installTool(kTool, 0, 04755);
  // The client is a separate Python program, so a framing mistake shared by the C++ reader and
  // writer cannot cancel itself out.
  std::string command = std::string(HA_PYTHON) + " " + HA_SOURCE_DIR + "/tests/helper/helper_framing_client.py " +
                        kTool + " " + std::to_string(kSandboxUser);
  FILE* p = popen(command.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(0, pclose(p));
  // A broken frame shows 4 and no reply. A refusal by the procedure shows 0 and carries its 1000
  // inside the reply, because the exchange itself succeeded.
  EXPECT_EQ(
      "one-byte-writes 0 xml err=0 echo={'action': 'echo', 'text': 'hello'}\n"
      "length-zero 4 none\n"
      "above-1MiB-held-open 4 none\n"
      "exactly-1MiB 0 xml err=0 bytes=as-sent\n"
      "truncated 4 none\n"
      "binary 4 none\n"
      "array-root 4 none\n"
      "not-a-plist 4 none\n"
      "nested-64-deep 0 xml err=0 bytes=0\n"
      "nested-65-deep 4 none\n"
      "refused-by-procedure 0 xml err=1000\n",
      out);
}

// The limits a scrubbed tool should run with: the table, where the kernel lets a root tool
// set its hard values, else the inherited hard values.
std::map<std::string, std::pair<uint64_t, uint64_t>> expectedLimits() {
  std::string caps = fileText("/proc/self/status");
  // Skips the seven characters of "CapBnd:"; stoull passes over the tab and stops at the line's
  // end. The bounding set is the one to ask, since it limits what a setuid program can gain when
  // it starts.
  caps = caps.substr(caps.find("CapBnd:") + 7);
  bool mayRaise = (std::stoull(caps, nullptr, 16) >> 24) & 1;  // CAP_SYS_RESOURCE
  // The kernel refuses a hard limit on open files above this number even to a privileged process.
  uint64_t nrOpen = std::stoull(fileText("/proc/sys/fs/nr_open"));
  const std::pair<const char*, int> names[] = {
      {"cpu", RLIMIT_CPU},         {"fsize", RLIMIT_FSIZE}, {"data", RLIMIT_DATA},
      {"stack", RLIMIT_STACK},     {"core", RLIMIT_CORE},   {"rss", RLIMIT_RSS},
      {"memlock", RLIMIT_MEMLOCK}, {"nproc", RLIMIT_NPROC}, {"nofile", RLIMIT_NOFILE}};
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  for (auto [name, resource] : names) {
    // A name added to the list above also needs a row in the scrub's table, as the row found here
    // is used without a further check.
    const ScrubbedLimit* row = nullptr;
    for (const ScrubbedLimit& r : scrubbedLimits())
      if (r.resource == resource) row = &r;
    rlimit inherited;
    getrlimit(resource, &inherited);
    uint64_t hard = row->rootHard;
    // Lowering a hard limit is open to any process; raising it takes the capability. With 4096 in
    // the table, 1024 inherited and no capability, the expected hard value stays 1024.
    bool refused = hard > inherited.rlim_max && (!mayRaise || (resource == RLIMIT_NOFILE && hard > nrOpen));
    if (refused) hard = inherited.rlim_max;
    // A soft limit may not exceed the hard one, so it shrinks along with a hard value that could
    // not be raised.
    out[name] = {std::min<uint64_t>(row->soft, hard), hard};
  }
  return out;
}

// What some service managers hand their children: the C library's own signals ignored, which
// only the kernel call can set.
void ignoreReservedSignals() {
  // Follows the kernel's own layout of the structure, whose order of fields differs from the C
  // library's struct sigaction.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long long mask;
  } ign{SIG_IGN, 0, nullptr, 0};
  // SIGRTMIN is where the C library lets programs begin, so with glibc the loop covers 32 and 33.
  // The last argument is the kernel's mask size of 8 bytes, not that of sigset_t.
  for (int sig = 32; sig < SIGRTMIN; ++sig) syscall(SYS_rt_sigaction, sig, &ign, nullptr, sizeof ign.mask);
}

TEST_F(HelperToolTest, TheScrubLeavesNothingOfTheCallersProcessState) {
  installTool(kTool, 0, 04755);
  ToolStart start{{kTool}};
  // Sets up state that survives the start of a new program: open descriptors, environment, umask,
  // ignored and blocked signals, folder and timer. The descriptor from open stays in place as
  // well, next to 5 and 9.
  start.inChild = [] {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 5);
    dup2(null, 9);
    setenv("LD_LIBRARY_PATH", "/tmp", 1);
    setenv("HALVOAGENT_SYSROOT", "/tmp", 1);
    umask(0);
    signal(SIGINT, SIG_IGN);
    ignoreReservedSignals();
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    (void)!chdir("/tmp");
    itimerval timer{};
    timer.it_value.tv_sec = 1000;
    // Must be set in the child, because a fork does not pass interval timers on. A thousand
    // seconds keeps it from firing during the test while a tool that failed to clear it would
    // still report it.
    setitimer(ITIMER_REAL, &timer, nullptr);
  };
  test::ToolExchange ex = exchangeWithTool(start, action("state"));
  ASSERT_EQ(0, ex.readError);
  EXPECT_EQ(0, ex.exitStatus);
  const Value& state = *ex.reply.find("state");
  std::vector<int> fds;
  for (const Value& fd : state.find("fds")->arrayValue()) fds.push_back(fd.intValue());
  EXPECT_EQ((std::vector<int>{0, 1, 2}), fds);
  EXPECT_EQ(kTool, state.find("argv0")->stringValue());
  EXPECT_EQ(0, state.find("environment")->intValue());
  EXPECT_EQ("0077", state.find("umask")->stringValue());
  // Signal n is bit n - 1, so SIGPIPE, number 13, is 0x1000. A SIGINT still ignored would add 0x2,
  // and signals 32 and 33 would add 0x180000000.
  EXPECT_EQ("0000000000001000", state.find("sigign")->stringValue()) << "SIGPIPE alone";
  EXPECT_EQ("0000000000000000", state.find("sigblk")->stringValue());
  EXPECT_EQ("/", state.find("cwd")->stringValue());
  EXPECT_FALSE(state.find("timer")->boolValue());
  EXPECT_EQ("65534 65534 0", state.find("uids")->stringValue()) << "the procedure starts as the user, root saved";
  for (const auto& [name, limit] : expectedLimits()) {
    const Value& got = *state.find("limits")->find(name);
    EXPECT_EQ(limit.first, got.arrayValue()[0].unsignedLongLongValue()) << name << " soft";
    EXPECT_EQ(limit.second, got.arrayValue()[1].unsignedLongLongValue()) << name << " hard";
  }
}

int openDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

TEST_F(HelperToolTest, DescriptorsInAReplyReachTheCaller) {
  installTool(kTool, 0, 04755);
  int before = openDescriptorCount();
  test::ToolExchange ex = exchangeWithTool(ToolStart{{kTool}}, action("pipes"));
  ASSERT_EQ(0, ex.readError);
  const Value& fds = *ex.reply.find(kMoreSecDescriptorsKey);
  ASSERT_EQ(2u, fds.count());
  EXPECT_EQ("first", readAll(fds.arrayValue()[0].intValue()));
  EXPECT_EQ("second", readAll(fds.arrayValue()[1].intValue()));
  // fds refers into ex.reply, so the descriptors have to be closed before the next exchange
  // replaces it.
  MoreSecCloseDescriptorArray(&fds);

  ex = exchangeWithTool(ToolStart{{kTool}}, action("bad-fds"));
  // The tool ends with 0 here: the list is refused on the caller's side, after the reply has been
  // delivered.
  EXPECT_EQ(kHelperBadDescriptorList, ex.readError);
  EXPECT_EQ(0, ex.exitStatus);
  // Covers both exchanges, so neither the accepted descriptors nor the refused list may leave
  // anything open.
  EXPECT_EQ(before, openDescriptorCount());
}

// A caller that opens the socket and then says nothing more, at any point of its request,
// does not hold a setuid tool: the tool gives up within its time limit and ends with status 4.
// The time is printed; the check's own limit only guards against a tool that never ends.
TEST_F(HelperToolTest, ACallerThatFallsSilentDoesNotHoldTheTool) {
  installTool(kTool, 0, 04755);
  const Bytes echo = *writePropertyList(action("echo"), PlistFormat::XML);
  const uint32_t n = uint32_t(echo.size());
  Bytes lengthWord{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  // A request to the tool begins with 32 bytes of authorization, followed by the length word and
  // the XML.
  Bytes halfRequest(32, 0);
  halfRequest.insert(halfRequest.end(), lengthWord.begin(), lengthWord.end());
  // The length word announces the full size while half of the body follows; of 300 bytes, 150 are
  // sent. The tool is thus caught in the middle of a read.
  halfRequest.insert(halfRequest.end(), echo.begin(), echo.begin() + echo.size() / 2);
  const struct {
    const char* what;
    Bytes sent;
  } cases[] = {{"nothing", {}}, {"the authorization only", Bytes(32, 0)}, {"half of the request", halfRequest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The socket stays open until the end of the round, so the tool meets silence and not an end
    // of stream, which would let it finish at once.
    test::ToolProcess tool = test::startTool(ToolStart{{kTool}});
    ASSERT_GT(tool.pid, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(0, MoreUNIXWrite(tool.socket.get(), c.sent.data(), c.sent.size()));
    }
    const auto start = std::chrono::steady_clock::now();
    // Stays -1 while the tool is running, which is how the code after the loop tells a timeout
    // from an exit.
    int status = -1;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      int raw = 0;
      if (waitpid(tool.pid, &raw, WNOHANG) == tool.pid) {
        // A death by signal is moved above 128, so SIGKILL gives 137 and cannot pass for the
        // expected 4.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ends and collects a tool that outlived the limit, so that it does not run on into the next
    // case.
    if (status < 0) {
      kill(tool.pid, SIGKILL);
      test::waitTool(tool.pid);
    }
    std::printf("tool given %s ended after %.2f s with status %d\n", c.what, seconds, status);
    EXPECT_EQ(4, status) << "the tool still waited after " << seconds << " s";
  }
}

TEST_F(HelperToolTest, AnUnrepairedRootCopyRepairsItselfThroughThePrivilegedStarter) {
  // Owned by root but without the setuid bit, so a tool started by the ordinary user has no way to
  // act as root until it is repaired.
  installTool(kTool, 0, 0755);
  test::ToolExchange ex = exchangeWithTool(ToolStart{{kTool}}, action("pipes"));
  ASSERT_EQ(0, ex.readError);
  EXPECT_EQ(0, ex.exitStatus);
  EXPECT_EQ(std::string("/usr/bin/pkexec ") + kTool + " --self-repair\n", fileText(kStarterRecord));
  // The repair sets the setuid bit and also takes away the owner's write permission, so the result
  // is not the 04755 of a regular test install.
  EXPECT_EQ(04555u, modeOf(kTool));
  // Asking for pipes shows that descriptors, and not just the dictionary, reach the caller in the
  // very run that did the repair.
  const Value& fds = *ex.reply.find(kMoreSecDescriptorsKey);
  ASSERT_EQ(2u, fds.count());
  EXPECT_EQ("first", readAll(fds.arrayValue()[0].intValue()));
  EXPECT_EQ("second", readAll(fds.arrayValue()[1].intValue()));
  MoreSecCloseDescriptorArray(&fds);

  // Repaired: the next run is served directly.
  ex = exchangeWithTool(ToolStart{{kTool}}, action("echo"));
  EXPECT_EQ(0, ex.readError);
  EXPECT_EQ(std::string("/usr/bin/pkexec ") + kTool + " --self-repair\n", fileText(kStarterRecord));
}

TEST_F(HelperToolTest, ACopyThatDiesEndsTheToolWithStatus4) {
  installTool(kTool, 0, 0755);
  test::ToolExchange ex = exchangeWithTool(ToolStart{{kTool}}, action("die"));
  // The stream ends before a whole reply has arrived, which the reader reports as EPIPE; the
  // status tells the caller that something other than its request went wrong.
  EXPECT_EQ(kDarwinEPIPE, ex.readError);
  EXPECT_EQ(4, ex.exitStatus);
}

TEST_F(HelperToolTest, AToolOwnedByTheUserIsNeverRepaired) {
  // Its owner can change this file at will, so giving it root's rights would give them to whatever
  // the user put there. The tool must stop before it even asks the starter, and the mode must stay
  // as installed.
  installTool(kTool, kSandboxUser, 0755);
  test::ToolExchange ex = exchangeWithTool(ToolStart{{kTool}}, action("echo"));
  EXPECT_NE(0, ex.readError);
  EXPECT_TRUE(ex.reply.isNull()) << "no reply";
  EXPECT_EQ(1, ex.exitStatus);
  EXPECT_FALSE(std::filesystem::exists(kStarterRecord));
  EXPECT_EQ(0755u, modeOf(kTool));
}

// "--self-repair": the process ID first, then the repair only when root starts a file that
// nobody else could have written.
TEST_F(HelperToolTest, ARepairRunIsRefusedUnlessRootStartsASafeFile) {
  // Each row breaks one condition and keeps the others. In a folder open to all, other users can
  // create files beside the tool; a second link gives the same file another name, and a change of
  // mode would apply to both.
  struct Row {
    const char* name;
    std::string path;
    bool asUser;
    const char* folderMode;  // the tool's folder: "root" (0755) or "sticky" (1777)
    bool secondLink;
  } rows[] = {
      {"started by the user", kTool, true, "root", false},
      {"in a folder everyone may write", "/var/halvoagent-shared/HalvoAgentTestTool", false, "sticky", false},
      {"with a second link", kTool, false, "root", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::path folder = std::filesystem::path(row.path).parent_path();
    std::filesystem::create_directories(folder);
    // Set explicitly because create_directories leaves the mode subject to the umask, and an
    // existing folder keeps the one it had.
    chmod(folder.c_str(), std::string(row.folderMode) == "sticky" ? 01777 : 0755);
    installTool(row.path, 0, 0755);
    std::string link = folder / "second-link";
    // Clears the name first, as link fails on one that exists; two of the rows use the same
    // folder.
    unlink(link.c_str());
    if (row.secondLink) {
      ASSERT_EQ(0, ::link(row.path.c_str(), link.c_str()));
    }

    ToolStart start{{row.path, "--self-repair"}};
    start.asUser = row.asUser;
    test::ToolProcess p = test::startTool(start);
    shutdown(p.socket.get(), SHUT_WR);
    pid_t announced = 0;
    // The process ID comes as the raw bytes of a pid_t, without a length word, so it is read by
    // its size and not as a framed dictionary.
    EXPECT_EQ(0, MoreUNIXRead(p.socket.get(), &announced, sizeof announced));
    EXPECT_EQ(p.pid, announced);
    char more;
    // A result of 0 is the end of the stream: the refusal is told by the exit status alone.
    EXPECT_EQ(0, read(p.socket.get(), &more, 1)) << "nothing after the process ID";
    EXPECT_EQ(1, test::waitTool(p.pid));
    EXPECT_EQ(0755u, modeOf(row.path));
    unlink(link.c_str());
  }
}

TEST(HelperPrivileges, APermanentDropClosesTheWayBackToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t pid = fork();
  // Identities are changed in a child so that the test process stays root. Each failed step has
  // its own exit code from 10 to 15, and _exit leaves without running the test program's exit
  // handlers.
  if (pid == 0) {
    // As a setuid-root tool started by the user: real user, effective and saved root.
    if (setresgid(kSandboxUser, kSandboxUser, kSandboxUser) != 0 || setresuid(kSandboxUser, 0, 0) != 0) _exit(10);
    if (MoreSecTemporarilySetNonPrivilegedEUID() != 0 || geteuid() != kSandboxUser) _exit(11);
    // Works because the saved user ID is still root after the temporary drop; this is the way back
    // that the permanent drop must close.
    if (MoreSecSetPrivilegedEUID() != 0 || geteuid() != 0) _exit(12);
    if (MoreSecPermanentlySetNonPrivilegedEUID() != 0) _exit(13);
    // Tried with the plain system call first and then through the framework's function, so a
    // refusal made by the framework alone would not be enough to pass.
    if (seteuid(0) == 0) _exit(14);
    if (MoreSecSetPrivilegedEUID() == 0) _exit(15);
    _exit(0);
  }
  EXPECT_EQ(0, test::waitTool(pid));
}

}  // namespace
}  // namespace ha
