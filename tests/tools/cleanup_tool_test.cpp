// labels: integration
// The cleanup tool as an administrator runs it: as root, in the helper sandbox (overlaid
// /etc, /home, /usr, /var, /run, /root), with accounts made by useradd, a file list
// deleted beneath a loop-mounted ext4 volume, the agent's job unloaded through systemctl or
// the supervisor, and the monitor's quit notification on a private system bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "../agent/agent_process.h"
#include "platform/distributed_notifications.h"
#include "platform/preference_domain.h"
#include "platform/run_loop.h"
#include "platform/service_control.h"
#include "support/helper_sandbox.h"
#include "support/loop_volume.h"
#include "support/network_namespace.h"
#include "support/private_dbus.h"
#include "support/protocol_client.h"
#include "support/service_manager_stubs.h"
#include "cleanup_tool_support.h"
#include "support/test_paths.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

// Places inside the sandbox where tests install their copies; the label also gives the systemd
// unit its name.
constexpr const char* kJobFile = "/etc/halvoagent/LaunchDaemons/com.velltechnologies.HalvoAgentRemote.plist";
constexpr const char* kJobLabel = "com.velltechnologies.halvoagent";
constexpr const char* kSupervisorPath = "/usr/lib/halvoagent/halvoagent-supervisor";
constexpr const char* kAgentPath = "/usr/lib/halvoagent/HalvoAgentRemote";

// Gives each test a fresh sandbox with the cleanup tool installed and no agent job. sandbox_ is
// declared after work_, so it is destroyed first, while the work folder still exists.
class CleanupToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, which matters
    // because the bodies change files under /etc, /root and /home.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    sandbox_ = std::make_unique<HelperSandbox>();
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->error();
    ASSERT_TRUE(sandbox_->install(HA_CLEANUP_TOOL, kCleanupToolPath, 0, 0755));
    // Unless a test says otherwise: no job file, and the supervisor's form of the service manager.
    fs::remove_all("/etc/halvoagent");
    fs::remove_all("/run/systemd/system");
  }

  std::string listFile() const { return (work_.path() / "list.plist").string(); }

  TempDir work_;
  std::unique_ptr<HelperSandbox> sandbox_;
};

// One list mixes paths that must go with paths that lead out of the root folder: through ..,
// through a link, and onto another mount. The test then checks what is left on disk, that
// /etc/passwd is still the same file, and the exact error lines.
TEST_F(CleanupToolTest, ListedFilesGoOnlyFromBeneathTheRootFolder) {
  LoopVolume volume("ext4");
  ASSERT_TRUE(volume.ready());
  const std::string root = volume.mountPoint().string();
  auto at = [&](const std::string& relative) { return root + "/" + relative; };
  makeFile(at("Library/file.txt"));
  makeFile(at("Library/Full/a"));
  makeFile(at("Library/Full/sub/b"));
  // Deleting Full must remove this link itself and not follow it into /etc.
  fs::create_symlink("/etc", at("Library/Full/etc"));
  fs::create_directories(at("Library/Empty"));
  makeFile(at("Library/Kept/x"));
  fs::create_directories(at("Library/Outer/Inner"));
  makeFile(at("abs.txt"));
  fs::create_symlink("/etc", at("etclink"));
  fs::create_symlink("/nonexistent/target", at("dangling"));
  makeFile(volume.mountPoint().parent_path() / "outside");
  makeFile(at("Mounted/plain"));
  fs::create_directories(at("Mounted/tmp"));
  // A second file system inside the volume: its mount point keeps Mounted from being removed
  // completely.
  ASSERT_EQ(mount("tmpfs", at("Mounted/tmp").c_str(), "tmpfs", 0, "size=1m"), 0);
  makeFile(at("Mounted/tmp/keep"));
  // Inode and size, compared after the run, show whether the real file was replaced or changed in
  // length.
  struct stat passwdBefore;
  ASSERT_EQ(lstat("/etc/passwd", &passwdBefore), 0);

  // Absolute paths are taken as relative to the root folder: /abs.txt names root/abs.txt, which
  // goes, and /etc/passwd names root/etc/passwd, which does not exist and gives no error. Outer
  // can be removed as empty because Inner goes first.
  writeFileList(listFile(),
                {{"Library/file.txt"},
                 {"Library/Full"},
                 {"Library/Outer", true},  // listed before its inner folder: still handled after it
                 {"Library/Outer/Inner", true},
                 {"Library/Empty", true},
                 {"Library/Kept", true},
                 {"../outside"},
                 {"/abs.txt"},
                 {"/etc/passwd"},  // beneath the root: nothing there
                 {"etclink/passwd"},
                 {"dangling"},
                 {"Mounted/tmp/keep"},  // on the other mount: never reached
                 {"Mounted"},
                 {"Library/missing"}},
                {});
  ToolRun run = runCleanupTool({"-d", listFile(), "-v", root});
  // Must be looked at before the unmount, which hides the file.
  EXPECT_EQ(lstatKinds({at("Mounted/tmp/keep")}).begin()->second, "file");
  // A lazy unmount works even while something still uses the mount; afterwards Mounted/tmp is the
  // bare folder on the volume.
  umount2(at("Mounted/tmp").c_str(), MNT_DETACH);

  auto kinds = lstatKinds({at("Library/file.txt"), at("Library/Full"), at("Library/Outer"), at("Library/Empty"),
                           at("Library/Kept/x"), volume.mountPoint().parent_path() / "outside", at("abs.txt"),
                           at("etclink"), at("dangling"), at("Mounted/plain"), at("Mounted/tmp"), "/etc/passwd"});
  // etclink stays because the list names a path through it and not the link itself, while dangling
  // is listed itself and goes although its target does not exist.
  std::map<std::string, std::string> expected = {
      {at("Library/file.txt"), "missing"},
      {at("Library/Full"), "missing"},
      {at("Library/Outer"), "missing"},
      {at("Library/Empty"), "missing"},
      {at("Library/Kept/x"), "file"},
      {volume.mountPoint().parent_path() / "outside", "file"},
      {at("abs.txt"), "missing"},
      {at("etclink"), "link"},
      {at("dangling"), "missing"},
      {at("Mounted/plain"), "missing"},  // what lies on the volume goes; the other mount stays
      {at("Mounted/tmp"), "dir"},
      {"/etc/passwd", "file"},
  };
  EXPECT_EQ(kinds, expected);
  struct stat passwdAfter;
  ASSERT_EQ(lstat("/etc/passwd", &passwdAfter), 0);
  EXPECT_EQ(passwdAfter.st_ino, passwdBefore.st_ino);
  EXPECT_EQ(passwdAfter.st_size, passwdBefore.st_size);

  std::vector<std::string> lines = errorLines(run.log);
  // Kept is sixth in the list but its line comes last: entries to be deleted only when empty are
  // handled after the plain ones. Paths that do not exist, such as Library/missing, leave no line.
  std::vector<std::string> wanted = {
      "Could not delete file/folder: " + root + "/../outside",
      "Could not delete file/folder: " + root + "/etclink/passwd",
      "Could not delete file/folder: " + root + "/Mounted/tmp/keep",
      "Could not delete file/folder: " + root + "/Mounted",
      "Could not delete folder (not empty): " + root + "/Library/Kept",
  };
  EXPECT_EQ(lines, wanted) << run.log;
  EXPECT_EQ(run.status, 1) << "deletions failed";
}

// An entry to be deleted only if empty must be a real folder: a plain file and a link, even one to
// a folder, are reported and count as failures, yet the empty folder listed after them is still
// removed.
TEST_F(CleanupToolTest, ConditionalEntriesThatAreNoFoldersCannotBeListed) {
  TempDir folder;
  makeFile((folder / "plain").string());
  fs::create_symlink("/etc", folder / "link");
  fs::create_directories(folder / "done");
  writeFileList(listFile(), {{"plain", true}, {"link", true}, {"done", true}}, {});
  // The root ends in a slash here, and the expected messages show that it is not doubled.
  ToolRun run = runCleanupTool({"-d", listFile(), "-v", folder.path().string() + "/"});
  std::vector<std::string> wanted = {
      "Could not delete folder (error accesssing): " + folder.path().string() + "/plain",
      "Could not delete folder (error accesssing): " + folder.path().string() + "/link",
  };
  EXPECT_EQ(errorLines(run.log), wanted) << run.log;
  EXPECT_FALSE(fs::exists(folder / "done"));
  EXPECT_EQ(run.status, 1);
}

// The first option that chooses the users wins, and later ones are logged and ignored. The items
// left in each home tell whose cleanup ran.
TEST_F(CleanupToolTest, TheFirstUserOptionCountsAndOtherLettersMeanTheRunningUser) {
  addUser("halvou", 1601);
  addUser("halvow", 1602);
  for (uid_t uid : {1601, 1602}) {
    makeFile(homeOf(uid) + "/.config/autostart/monitor.desktop", monitorDesktopEntry());
    makeFile(homeOf(uid) + "/Library/HalvoTest/item");
    chownTree(homeOf(uid), uid);
  }
  makeFile("/root/.config/autostart/monitor.desktop", monitorDesktopEntry());
  writeFileList(listFile(), {}, {{"Library/HalvoTest/item"}});

  ToolRun named = runCleanupTool({"-u", "halvou", "-a", "-d", listFile()});
  EXPECT_EQ(named.status, 0) << named.log;
  EXPECT_EQ(errorLines(named.log),
            std::vector<std::string>{"Multiple mutually-exclusive options specified.  Option -a ignored."});
  EXPECT_FALSE(fs::exists(homeOf(1601) + "/.config/autostart/monitor.desktop"));
  EXPECT_FALSE(fs::exists(homeOf(1601) + "/Library/HalvoTest/item"));
  EXPECT_TRUE(fs::exists(homeOf(1602) + "/.config/autostart/monitor.desktop"));
  EXPECT_TRUE(fs::exists(homeOf(1602) + "/Library/HalvoTest/item"));
  EXPECT_TRUE(fs::exists("/root/.config/autostart/monitor.desktop"));

  // The letter x stands for the running user, here root, and uses up the choice before -u is
  // reached.
  ToolRun other = runCleanupTool({"-x", "-u", "halvow"});
  EXPECT_EQ(other.status, 0) << other.log;
  EXPECT_EQ(errorLines(other.log),
            std::vector<std::string>{"Multiple mutually-exclusive options specified.  Option -u ignored."});
  EXPECT_FALSE(fs::exists("/root/.config/autostart/monitor.desktop")) << "-x is -c: root's item goes";
  EXPECT_TRUE(fs::exists(homeOf(1602) + "/.config/autostart/monitor.desktop"));

  // The byte 0xff cannot occur in UTF-8, so the argument counts as no file name; the run still
  // ends with 0.
  ToolRun notText = runCleanupTool({"-d", std::string("list\xff.plist")});
  EXPECT_EQ(notText.status, 0);
  EXPECT_EQ(errorLines(notText.log), std::vector<std::string>{"No plist file specified!!"});
}

TEST_F(CleanupToolTest, AllUsersAreRootAndTheOrdinaryAccounts) {
  addUser("halvoa", 1501);
  addUser("halvob", 1502);
  // Uid 500 lies below 1000, the usual start of ordinary accounts.
  addUser("halvosys", 500);
  for (uid_t uid : {1501, 1502, 500}) {
    makeFile(homeOf(uid) + "/.config/autostart/halvo.desktop", monitorDesktopEntry());
    makeFile(homeOf(uid) + "/.config/autostart/other.desktop", "[Desktop Entry]\nName=Other\nExec=/bin/true\n");
    makeFile(homeOf(uid) + "/Library/HalvoTest/item");
    chownTree(homeOf(uid), uid);
  }
  // HalvoTest is empty once item is gone, so both entries succeed for each ordinary account.
  writeFileList(listFile(), {}, {{"Library/HalvoTest/item"}, {"Library/HalvoTest", true}});
  ToolRun run = runCleanupTool({"-a", "-d", listFile()});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(errorLines(run.log), std::vector<std::string>{}) << run.log;
  for (uid_t uid : {1501, 1502}) {
    SCOPED_TRACE(uid);
    EXPECT_FALSE(fs::exists(homeOf(uid) + "/.config/autostart/halvo.desktop"));
    EXPECT_TRUE(fs::exists(homeOf(uid) + "/.config/autostart/other.desktop"));
    EXPECT_FALSE(fs::exists(homeOf(uid) + "/Library/HalvoTest"));
  }
  EXPECT_TRUE(fs::exists(homeOf(500) + "/.config/autostart/halvo.desktop")) << "a system account is skipped";
  EXPECT_TRUE(fs::exists(homeOf(500) + "/Library/HalvoTest/item"));
}

// The login item is removed with the user's own rights, shown by a folder that root could change
// but its owner, at mode 0555, cannot.
TEST_F(CleanupToolTest, LoginItemsGoAsTheUserAndANameNeverReachesAShell) {
  // Put between single quotes in a shell command, this name would close the quote after the a, and
  // touch would run as a command of its own.
  const std::string badName = "a';touch /tmp/p;'";
  fs::remove("/tmp/p");
  addUser(badName, 1701, true);
  addUser("halvoro", 1702);
  makeFile(homeOf(1701) + "/.config/autostart/halvo.desktop", monitorDesktopEntry());
  makeFile(homeOf(1702) + "/.config/autostart/halvo.desktop", monitorDesktopEntry());
  chownTree(homeOf(1701), 1701);
  chownTree(homeOf(1702), 1702);
  // The user's own folder forbids removing: root could, the user cannot.
  ASSERT_EQ(chmod((homeOf(1702) + "/.config/autostart").c_str(), 0555), 0);

  ToolRun bad = runCleanupTool({"-u", badName});
  EXPECT_EQ(bad.status, 0) << bad.log;
  EXPECT_FALSE(fs::exists(homeOf(1701) + "/.config/autostart/halvo.desktop"));
  EXPECT_FALSE(fs::exists("/tmp/p")) << "the name ran as a command";

  ToolRun kept = runCleanupTool({"-u", "halvoro"});
  EXPECT_EQ(kept.status, 1) << kept.log;
  EXPECT_TRUE(fs::exists(homeOf(1702) + "/.config/autostart/halvo.desktop")) << "removed with root's rights";
  // The run as the user reports the failed removal, and the tool then reports that run's exit
  // status.
  std::vector<std::string> wanted = {
      "Could not remove the login item halvo.desktop: Permission denied",
      "Could not update the login items of halvoro: its run as the user ended with status 1",
  };
  EXPECT_EQ(errorLines(kept.log), wanted);
}

TEST_F(CleanupToolTest, TheMonitorIsAskedToQuitByRoot) {
  PrivateDBus bus;
  ASSERT_TRUE(bus.ok());
  RunLoop loop;
  DistributedNotificationCenter center;
  int seen = 0;
  // Not root's uid, so the final check can pass only after the observer has set it.
  uid_t sender = uid_t(-2);
  ASSERT_NE(center.addObserver(
                kNotificationMonitorShouldQuit,
                [&](const std::string&, const NotificationInfo& info, uid_t uid) {
                  EXPECT_TRUE(info.empty());
                  sender = uid;
                  ++seen;
                },
                loop),
            0u);
  ToolRun run = runCleanupTool({}, true);
  EXPECT_EQ(run.status, 0) << run.log;
  // Waits about ten seconds at most, 1000 turns of 0.01 s, and stops at the first notification.
  for (int i = 0; i < 1000 && seen == 0; ++i) loop.runFor(0.01);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(sender, 0u);
}

// Each case gives the systemctl stub an exit status and states the command it should record, the
// log and the tool's own status. disable --now both stops the unit and keeps it from starting at
// boot.
TEST_F(CleanupToolTest, TheAgentJobIsUnloadedForGoodAndAFailureNamesTheCommand) {
  const std::string unit = std::string(kJobLabel) + ".service";
  struct Case {
    const char* name;
    bool jobFile;
    int systemctlStatus;
    std::string recorded;
    std::vector<std::string> log;
    int status;
  } cases[] = {
      {"unloaded", true, 0, "--quiet disable --now " + unit + "\n", {}, 0},
      {"systemctl fails",
       true,
       1,
       "--quiet disable --now " + unit + "\n",
       {"Error '1' occurred while attempting to execute command, '/usr/bin/systemctl --quiet disable --now " + unit +
        "'."},
       1},
      {"no job file", false, 1, "", {}, 0},
  };
  // In the last case the stub would answer 1, so a call made without a job file would show in the
  // tool's status as well as in the record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/etc/halvoagent");
    if (c.jobFile) {
      ASSERT_TRUE(sandbox_->install(std::string(HA_SOURCE_DIR) + "/packaging/com.velltechnologies.halvoagent.plist",
                                    kJobFile, 0, 0644));
    }
    useRecordingSystemctl(c.systemctlStatus);
    ToolRun run = runCleanupTool({});
    EXPECT_EQ(systemctlLog(), c.recorded);
    EXPECT_EQ(errorLines(run.log), c.log) << run.log;
    EXPECT_EQ(run.status, c.status);
  }
}

// "--help" once reached the letter rule as -, h, e, l, p: the running user's cleanup, and
// the agent's service unloaded for good.
TEST_F(CleanupToolTest, LongOptionsNeverReachTheLetterRule) {
  // Sets up what a cleanup would take away, the job, a login item and a listed file, so that a run
  // going too far shows in one of them.
  ASSERT_TRUE(sandbox_->install(std::string(HA_SOURCE_DIR) + "/packaging/com.velltechnologies.halvoagent.plist",
                                kJobFile, 0, 0644));
  makeFile("/root/.config/autostart/monitor.desktop", monitorDesktopEntry());
  makeFile("/var/tmp/halvo-cleanup-kept");
  writeFileList(listFile(), {{"var/tmp/halvo-cleanup-kept"}}, {});
  useRecordingSystemctl(0);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string logStart;
  } cases[] = {
      {{"--help"}, 0, "usage: HalvoAgentCleanupTool"},
      {{"-d", listFile(), "--version"}, 0, "HalvoAgentCleanupTool 1."},
      {{"-d", listFile(), "--all-users"}, 2, "HalvoAgentCleanupTool: unknown option --all-users\nusage:"},
      {{"--user=root", "-c"}, 2, "HalvoAgentCleanupTool: unknown option --user=root\nusage:"},
  };
  // A long option ends the run before anything is deleted, whether it stands after -d or before
  // -c. Help and version end with 0, unknown options with 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    ToolRun run = runCleanupTool(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.log;
    EXPECT_EQ(run.log.substr(0, c.logStart.size()), c.logStart) << run.log;
    EXPECT_EQ(systemctlLog(), "") << "the service was unloaded";
    EXPECT_TRUE(fs::exists("/root/.config/autostart/monitor.desktop"));
    EXPECT_TRUE(fs::exists("/var/tmp/halvo-cleanup-kept"));
  }
}

// Runs the real supervisor and agent, with a client session held open across two runs of the tool:
// --help must leave it working, the plain run must end it.
TEST_F(CleanupToolTest, TheSupervisedAgentStopsAndItsSessionEnds) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(sandbox_->install(HA_SUPERVISOR, kSupervisorPath, 0, 0755));
  ASSERT_TRUE(sandbox_->install(kAgentBinary, kAgentPath, 0, 0755));
  ASSERT_TRUE(sandbox_->install(std::string(HA_SOURCE_DIR) + "/packaging/com.velltechnologies.halvoagent.plist",
                                kJobFile, 0, 0644));
  const uint16_t port = freePort();
  // Set before the job is loaded, so that the agent can find the port when it starts.
  ASSERT_TRUE(PreferenceDomain(kPrefPaneDomain).setValue("prefPortkey", Value(int64_t(port))));
  // The destructor also runs when an assertion leaves the test early, and before the fixture
  // destroys the sandbox, so leftover processes are killed first.
  struct Cleanup {
    ~Cleanup() {
      for (const char* program : {kSupervisorPath, kAgentPath})
        for (pid_t pid : processesRunning(program)) ::kill(pid, SIGKILL);
    }
  } cleanup;
  ASSERT_TRUE(ServiceControl(ServiceControl::Manager::Supervisor).load(kJobFile));
  const std::string portFile = SystemPaths::get(SystemPath::SupportDir) + "/.ha_running_port";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(portFile); }, 60)) << "the agent does not listen";
  ProtocolClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port, 60));
  ProtocolRequest tickle;
  tickle.command = FourCC("TIKL").value;
  ASSERT_TRUE(client.call(tickle, 60));

  ToolRun help = runCleanupTool({"--help"});
  EXPECT_EQ(help.status, 0) << help.log;
  // An answer on the same connection shows that the session lived through the run.
  ASSERT_TRUE(client.call(tickle, 60)) << "--help stopped the agent";
  EXPECT_TRUE(fs::exists(portFile));
  EXPECT_FALSE(processesRunning(kSupervisorPath).empty());

  ToolRun run = runCleanupTool({});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(client.peerClosed(60)) << "the session outlived the job";
  // Checked once, without waiting, whereas the agent's process gets up to 60 seconds more to end.
  EXPECT_TRUE(processesRunning(kSupervisorPath).empty());
  EXPECT_TRUE(waitUntil([] { return processesRunning(kAgentPath).empty(); }, 60));
}

}  // namespace
}  // namespace ha::test
