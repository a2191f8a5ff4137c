// labels: unit parser
#include "platform/machine_specific.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "platform/system_paths.h"
#include "support/temp_dir.h"

// Checks the facts a machine reports about itself (MAC addresses, serial, computer name, OS
// version, GUIDs) against made-up sysfs and /etc files. FakeMachine points HALVOAGENT_SYSROOT at a
// temporary folder and reloads SystemPaths, so a test builds one, fills it with add and set, and
// only then asks for facts. The program also has a second role: started with HA_MACHINE_FACTS_DUMP
// it prints its facts and exits. The cross-user test uses that role through runAndCapture, which
// starts a copy of the program and collects its output.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ha::SystemPath;
using ha::SystemPaths;
using ha::test::TempDir;

std::string factsText() {
  std::string s = "primary=" + VLBMachineSpecific::primaryMACAddress().value_or("<none>") + "\nall=";
  for (const auto& mac : VLBMachineSpecific::allMACAddresses()) s += mac + ",";
  s += "\nserial=" + VLBMachineSpecific::machineSerialNumber();
  s += "\nname=" + VLBMachineSpecific::computerName().value_or("<none>");
  s += "\nosv=" + std::to_string(VLBMachineSpecific::osVersion()) + "\n";
  return s;
}

// With HA_MACHINE_FACTS_DUMP set, this program prints the machine facts and exits before
// any test runs: the cross-user test starts it as root and as nobody.
[[maybe_unused]] const bool kDumpedFacts = [] {
  // This initialiser runs before main, so the test framework has not started when the dump is
  // written.
  if (!std::getenv("HA_MACHINE_FACTS_DUMP")) return false;
  std::fputs(factsText().c_str(), stdout);
  // _exit does not flush stdio buffers, so without this call output to a pipe would be lost.
  std::fflush(stdout);
  _exit(0);
}();

// Creates missing parent folders and replaces earlier content, so a second write to the same path
// changes a fact.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Iface {
  const char* name;
  int ifindex;
  int type;             // 1 Ethernet, 772 loopback, 65534 none (tun)
  const char* address;  // as sysfs writes it
  bool device;          // backed by hardware
  int addrAssignType;   // 1: made up at random by the kernel
};

constexpr const char* kZero = "00:00:00:00:00:00";

// A system root with a fake sysfs network folder and /etc files.
class FakeMachine {
 public:
  FakeMachine() {
    // Mode 0755 lets a process running as another user enter the root; the cross-user test depends
    // on it.
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    setenv("HALVOAGENT_SYSROOT", root_.path().c_str(), 1);
    SystemPaths::reload();
  }
  // The body runs before root_ is destroyed, so the paths no longer point into the folder when it
  // is deleted.
  ~FakeMachine() {
    unsetenv("HALVOAGENT_SYSROOT");
    SystemPaths::reload();
  }
  void add(const Iface& i) {
    const fs::path dir = fs::path(SystemPaths::get(SystemPath::SysClassNet)) / i.name;
    writeFile(dir / "ifindex", std::to_string(i.ifindex) + "\n");
    writeFile(dir / "type", std::to_string(i.type) + "\n");
    writeFile(dir / "address", std::string(i.address) + "\n");
    writeFile(dir / "addr_assign_type", std::to_string(i.addrAssignType) + "\n");
    // The link dangles, as nothing here creates its target. Its presence alone marks the interface
    // as hardware.
    if (i.device) fs::create_directory_symlink("../../../devices/pci0000:00/fake", dir / "device");
  }
  void set(SystemPath which, const std::string& text) { writeFile(SystemPaths::get(which), text); }
  const fs::path& root() const { return root_.path(); }

 private:
  TempDir root_;
};

std::string hostName() {
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut off.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Runs argv with the given extra environment and returns its standard output.
std::optional<std::string> runAndCapture(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program. The copy made on descriptor 1
  // does not inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // These hold pointers into argv and env, which are by-value parameters: their text is writable
  // and outlives the spawn. Both lists must end with a null pointer.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  // The caller's variables come first, then this process's own. HALVOAGENT_SYSROOT is left out
  // because a live FakeMachine has set it here; a child gets it only if the caller passes it in
  // env.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("HALVOAGENT_SYSROOT=", 0) != 0) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading, or read would never report the end of
  // the output.
  close(out[1]);
  std::string text;
  char buf[4096];
  // All output is read before waitpid, since a child that fills the pipe blocks until someone
  // reads. After a failed spawn the loop does not run at all.
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  // Only a normal exit with status 0 yields text, which may be empty. With a failed spawn there is
  // no child, and waitpid is skipped.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

TEST(MachineFacts, PrimaryAndAllMACAddressesFollowTheHardware) {
  struct Case {
    const char* name;
    std::vector<Iface> ifaces;
    std::optional<std::string> primary;
    std::vector<std::string> all;
  };
  const Case cases[] = {
      {"the lowest-ifindex physical interface, whatever virtual ones exist",
       {{"lo", 1, 772, kZero, false, 0},
        {"br0", 2, 1, "02:aa:bb:cc:dd:01", false, 3},
        {"veth9", 3, 1, "ae:01:02:03:04:05", false, 1},
        {"enp3s0", 5, 1, "00:1b:21:aa:bb:05", true, 0},
        {"eth0", 4, 1, "00:1b:21:aa:bb:04", true, 0},
        {"ifb0", 6, 1, "32:43:0b:2f:1e:85", false, 1}},
       "001B21AABB04",
       {"001B21AABB04", "001B21AABB05"}},
      {"physical interfaces with a random or zero address are skipped",
       {{"wlan0", 2, 1, "da:a1:19:00:00:01", true, 1},
        {"eth9", 1, 1, kZero, true, 0},
        {"eth1", 3, 1, "00:11:22:33:44:55", true, 0}},
       "001122334455",
       {"001122334455"}},
      {"without hardware: the lowest non-loopback interface with a real address",
       {{"lo", 1, 772, kZero, false, 0},
        {"veth0", 2, 1, "ae:01:02:03:04:05", false, 1},
        {"tun0", 3, 65534, "", false, 0},
        {"br0", 4, 1, "02:42:ac:11:00:01", false, 3},
        {"br1", 5, 1, "02:42:ac:11:00:02", false, 3}},
       "0242AC110001",
       {}},
      {"loopback only", {{"lo", 1, 772, kZero, false, 0}}, std::nullopt, {}},
      {"no network folder at all", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    for (const Iface& i : c.ifaces) m.add(i);
    // In the first case br0 has the lower ifindex 2 but no device link, so eth0 with ifindex 4
    // wins over enp3s0 with 5, although it is added later. In the third, veth0 is random and tun0
    // has no address, which leaves br0.
    EXPECT_EQ(VLBMachineSpecific::primaryMACAddress(), c.primary);
    // This list holds hardware interfaces only, in ifindex order, so it stays empty in the third
    // case even though a primary address is found.
    EXPECT_EQ(VLBMachineSpecific::allMACAddresses(), c.all);
  }
}

TEST(MachineFacts, SerialIsTheMachineIdElseTheMAC) {
  struct Case {
    const char* name;
    std::optional<std::string> machineId;
    bool hasNetwork;
    std::string serial;
  };
  const Case cases[] = {
      {"machine id, upper-cased", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", true, "3D1219C7C4C5404AAA1F6D2A48ADFDA4"},
      {"no machine-id file", std::nullopt, true, "00163E000001"},
      {"empty machine-id file", "", true, "00163E000001"},
      {"not yet initialised", "uninitialized\n", true, "00163E000001"},
      {"neither machine id nor interface", std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    if (c.hasNetwork) m.add({"eth0", 2, 1, "00:16:3e:00:00:01", true, 0});
    // No value means no file, while an empty string writes an empty file; both must lead to the
    // MAC address.
    if (c.machineId) m.set(SystemPath::MachineId, *c.machineId);
    // The fallback serial is the primary MAC address without colons. With neither source the
    // result is an empty string, not an absent value.
    EXPECT_EQ(VLBMachineSpecific::machineSerialNumber(), c.serial);
  }
}

TEST(MachineFacts, ComputerNameIsThePrettyHostNameElseTheHostName) {
  struct Case {
    const char* name;
    std::optional<std::string> machineInfo;
    std::string expected;
  };
  const Case cases[] = {
      {"double quotes with escapes", "PRETTY_HOSTNAME=\"Anna's \\\"Mac\\\"\"\n", "Anna's \"Mac\""},
      {"single quotes, non-ASCII", "PRETTY_HOSTNAME='Büro  Mac'\n", "Büro  Mac"},
      {"bare with an escaped blank", "PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
      {"comments, other keys, last assignment wins",
       "# PRETTY_HOSTNAME=commented\nICON_NAME=computer\nPRETTY_HOSTNAME=first\n  PRETTY_HOSTNAME=second\n", "second"},
      {"unterminated quote", "PRETTY_HOSTNAME=\"open", "open"},
      {"empty value", "PRETTY_HOSTNAME=\n", hostName()},
      {"key absent", "CHASSIS=laptop\n", hostName()},
      {"no machine-info file", std::nullopt, hostName()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    if (c.machineInfo) m.set(SystemPath::MachineInfo, *c.machineInfo);
    // An empty or absent pretty name falls back to the host name of the machine running the test,
    // so those rows call hostName() instead of naming a constant.
    EXPECT_EQ(VLBMachineSpecific::computerName(), c.expected);
  }
}

TEST(MachineFacts, OSVersionPacking) {
  struct Case {
    ha::OSVersion v;
    uint32_t packed;
  };
  const Case cases[] = {
      {{10, 6, 0}, 0x1060}, {{10, 13, 0}, 0x10D0}, {{10, 14, 6}, 0x10E6}, {{10, 15, 7}, 0x10F7},
      {{11, 0, 1}, 0x1101}, {{11, 2, 3}, 0x1123},  {{12, 6, 1}, 0x1261},  {{9, 2, 2}, 0x0922},
  };
  // The major version keeps its decimal digits in the upper byte, while minor and patch take one
  // hex digit each: 10.15.7 gives 10, F, 7, so 0x10F7, and 9.2.2 gives 0x0922.
  for (const Case& c : cases)
    EXPECT_EQ(ha::packOSVersion(c.v), c.packed) << c.v.major << "." << c.v.minor << "." << c.v.patch;
}

TEST(MachineFacts, OSVersionSetting) {
  struct Case {
    std::optional<std::string> file;
    ha::OSVersion expected;
  };
  const ha::OSVersion byDefault{10, 15, 7};
  const Case cases[] = {
      {std::nullopt, byDefault},
      {"os_version=11.2.3\n", {11, 2, 3}},
      {"# presented to clients\nos_version=\"12.1\"\n", {12, 1, 0}},
      {"os_version=13\n", {13, 0, 0}},
      {"os_version=eleven\n", byDefault},
      {"os_version=11.2.3.4\n", byDefault},
      {"os_version=11..2\n", byDefault},
      {"os_version=-1.2\n", byDefault},
      {"os_version=1x\n", byDefault},
      {"os_version=\n", byDefault},
      {"os_version=99999999999999999999\n", byDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    FakeMachine m;
    if (c.file) m.set(SystemPath::MachineFactsOverride, *c.file);
    EXPECT_EQ(ha::configuredOSVersion(), c.expected);
  }
}

TEST(MachineFacts, OSVersionIsComputedOnce) {
  FakeMachine m;
  m.set(SystemPath::MachineFactsOverride, "os_version=11.2.3\n");
  // The later checks compare with this value and not with 11.2.3, because the version is kept for
  // the whole process and may have been asked for before this test.
  const uint32_t first = VLBMachineSpecific::osVersion();
  const std::string text = VLBMachineSpecific::osVersionStr();
  m.set(SystemPath::MachineFactsOverride, "os_version=12.0.1\n");
  EXPECT_EQ(VLBMachineSpecific::osVersion(), first);
  EXPECT_EQ(VLBMachineSpecific::osVersionStr(), text);
  // Parsing the text and packing it again must give the same number, so the two forms cannot drift
  // apart.
  EXPECT_EQ(ha::packOSVersion(*ha::parseOSVersion(text)), first);
}

TEST(MachineFacts, GUIDsAreUpperCaseVersion4AndDistinct) {
  // The 4 that opens the third group is the version; 8, 9, A or B at the start of the fourth holds
  // the variant bits.
  const std::regex re("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string g = VLBMachineSpecific::generateGUID();
    ASSERT_TRUE(std::regex_match(g, re)) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Identifiers are drawn a block of random bytes at a time: a forked child must not hand out
// the ones its parent goes on to hand out.
TEST(MachineFacts, AForkedChildsGUIDsAreNotItsParents) {
  (void)VLBMachineSpecific::generateGUID();  // the parent's block is drawn, most of it unused
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither carries on with the remaining tests nor flushes
  // output buffers copied from the parent.
  if (child == 0) {
    const std::string g = VLBMachineSpecific::generateGUID();
    ::_exit(::write(ends[1], g.data(), g.size()) == ssize_t(g.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  // A GUID is 32 hex digits and 4 hyphens, sent without a terminator.
  std::string fromChild(36, '\0');
  // The parent's write end is already closed, so a child that dies early gives a zero-length read
  // here instead of a hang.
  const ssize_t got = ::read(ends[0], fromChild.data(), fromChild.size());
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 36);
  EXPECT_NE(fromChild, VLBMachineSpecific::generateGUID());
}

// The credential seed depends on these facts, and the agent (root) and the settings
// application (a user) must compute the same one.
TEST(MachineFacts, SameForRootAndForAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  if (!runAndCapture({"setpriv", "--help"}, {})) GTEST_SKIP() << "setpriv is missing";

  FakeMachine fake;
  fake.add({"lo", 1, 772, kZero, false, 0});
  fake.add({"veth0", 2, 1, "ae:01:02:03:04:05", false, 1});
  fake.add({"eth0", 3, 1, "00:16:3e:00:00:01", true, 0});
  fake.add({"eth1", 4, 1, "00:16:3e:00:00:02", true, 0});
  fake.set(SystemPath::MachineId, "0123456789abcdef0123456789abcdef\n");
  fake.set(SystemPath::MachineInfo, "PRETTY_HOSTNAME=\"Test Machine\"\n");
  fake.set(SystemPath::MachineFactsOverride, "os_version=11.2.3\n");

  // Readable by nobody whatever the umask.
  for (const auto& e : fs::recursive_directory_iterator(fake.root())) {
    // The device links dangle, and changing permissions follows links, so it would throw on them.
    if (e.is_symlink()) continue;
    fs::permissions(e.path(),
                    e.is_directory() ? fs::perms::others_read | fs::perms::others_exec : fs::perms::others_read,
                    fs::perm_options::add);
  }

  // A copy of this program that nobody may run, whatever the build folder's permissions.
  TempDir bin;
  fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path probe = bin / "facts-probe";
  // /proc/self/exe leads to the running program, so the probe has the same code, including the
  // dump at startup.
  fs::copy_file("/proc/self/exe", probe);
  fs::permissions(probe, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  struct Case {
    const char* name;
    std::optional<fs::path> sysroot;
  };
  const Case cases[] = {{"fake machine", fake.root()}, {"this machine", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"HA_MACHINE_FACTS_DUMP=1"};
    // Without this entry the child sees the real system, as runAndCapture drops the inherited
    // root.
    if (c.sysroot) env.push_back("HALVOAGENT_SYSROOT=" + c.sysroot->string());
    auto asRoot = runAndCapture({probe.string()}, env);
    // The group and the supplementary groups are given up as well as the user; otherwise root's
    // group rights could hide a file that an ordinary user cannot read.
    auto asNobody = runAndCapture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe.string()}, env);
    ASSERT_TRUE(asRoot && asNobody);
    EXPECT_EQ(*asRoot, *asNobody);
    // Exact text can be expected only of the fake machine; for the real one, equality is the whole
    // check. The osv value 4387 is 0x1123, the packed 11.2.3, and veth0 is missing from the list
    // because it has no hardware.
    if (c.sysroot) {
      EXPECT_EQ(*asRoot,
                "primary=00163E000001\nall=00163E000001,00163E000002,\n"
                "serial=0123456789ABCDEF0123456789ABCDEF\nname=Test Machine\nosv=4387\n");
    }
  }
}
