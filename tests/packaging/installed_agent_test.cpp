// labels: integration
// The product as an administrator installs it, in a scratch copy of this machine's root:
// the install rules stage exactly the files of the package, and the agent started from its
// installed paths (no system-root prefix) answers a login through the protocol client.
// scripts/check-deb.sh also runs the package case: the built .deb installed with dpkg,
// its unit verified, a login answered, and nothing of it left after a purge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "../agent/agent_session_harness.h"
#include "agent/port_file.h"
#include "base/plist.h"
#include "scratch_root.h"
#include "support/network_namespace.h"
#include "support/protocol_client.h"
#include "support/test_paths.h"

namespace ha::test {
namespace {

namespace fs = std::filesystem;

const std::string kUnit = "com.velltechnologies.halvoagent.service";
const std::string kPrograms = "/usr/lib/halvoagent/";
const std::string kSupportFolder = "/var/lib/halvoagent";

std::vector<std::string> listingFixture(const char* name) {
  std::ifstream in(std::string(HA_SOURCE_DIR) + "/tests/fixtures/packaging/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

std::vector<std::string> expectedListing() { return listingFixture("installed-files.txt"); }

// The agent package's part: all but the desktop package's files and the folders only it has.
std::vector<std::string> expectedAgentListing() {
  const std::vector<std::string> desktop = listingFixture("desktop-files.txt");
  const std::set<std::string> desktopLines(desktop.begin(), desktop.end());
  std::vector<std::string> agent;
  for (const std::string& line : expectedListing())
    if (!desktopLines.count(line)) agent.push_back(line);
  for (const std::string& line : desktop) {
    const std::string path = line.substr(line.find(' ') + 1);
    const bool shared = path.back() == '/' && std::any_of(agent.begin(), agent.end(), [&](const std::string& a) {
                          return a.find(" " + path) != std::string::npos && a.substr(a.find(' ') + 1) != path;
                        });
    if (shared) agent.push_back(line);
  }
  return sortedByPath(std::move(agent));
}

// The build tree installed the way the package is made: --prefix /usr under DESTDIR.
CommandRun stageInstall(const fs::path& destdir) {
  return runShell("DESTDIR='" + destdir.string() + "' cmake --install '" + HA_BINARY_DIR + "' --prefix /usr");
}

// `dpkg-deb -c` as "MODE /path" lines, without the root; owners other than root are marked.
std::vector<std::string> packageListing(const std::string& deb) {
  std::istringstream in(runShell("dpkg-deb -c '" + deb + "'").output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string perms, owner, size, date, time, path;
    fields >> perms >> owner >> size >> date >> time >> path;
    if (path.size() <= 2) continue;
    // "rwsr-xr-t": a bit a letter; s/S and t/T also carry set-ID and sticky bits.
    unsigned mode = 0;
    for (size_t i = 1; i < 10; ++i) mode = mode << 1 | (perms[i] != '-' && perms[i] != 'S' && perms[i] != 'T');
    const unsigned special[] = {04000, 02000, 01000};
    for (size_t i = 3, k = 0; i < 10; i += 3, ++k)
      if (std::string("sStT").find(perms[i]) != std::string::npos) mode |= special[k];
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    lines.push_back(std::string(text) + " " + path.substr(1) + (owner == "root/root" ? "" : " owner " + owner));
  }
  return sortedByPath(std::move(lines));
}

// The listing without the files debhelper adds to every package: documentation (copyright,
// changelog) and lintian overrides.
std::vector<std::string> withoutDebhelperFiles(std::vector<std::string> listing) {
  std::erase_if(listing, [](const std::string& line) {
    const std::string path = line.substr(line.find(' ') + 1);
    return path.rfind("/usr/share/doc/", 0) == 0 || path.rfind("/usr/share/lintian/", 0) == 0;
  });
  return listing;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

// Stores a login with the installed tool, starts the installed agent, logs in with the
// reference digests and cipher seed, and stops the agent the way its service manager does.
void expectInstalledAgentAnswersALogin(const ScratchRoot& root) {
  const std::string user = "olga", password = "installed-agent password";
  CommandRun stored = root.run({kPrograms + "halvoagent-store-login"},
                               {"HALVOAGENT_LOGIN_USER=" + user, "HALVOAGENT_LOGIN_PASSWORD=" + password});
  ASSERT_EQ(stored.status, 0) << stored.output;

  // Killed when the test ends early, so that no agent outlives its scratch root.
  struct Started {
    pid_t pid = -1;
    ~Started() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } agent;
  auto pid = root.start({kPrograms + "HalvoAgentRemote"});
  ASSERT_TRUE(pid);
  agent.pid = *pid;
  const std::string support = root.upper() + kSupportFolder;
  ASSERT_TRUE(waitUntil([&] { return readPortNumberSemaphore(support) > 0; }, 60))
      << "the installed agent never listened: " << readTextFile(root.outputPath())
      << readTextFile(root.upper() + "/var/log/halvoagent/HalvoAgent-Console.log");

  ProtocolClient client(referenceSeed(password, user));
  ASSERT_TRUE(client.connect("127.0.0.1", uint16_t(readPortNumberSemaphore(support))));
  auto login = client.call(request(FourCC("LOGN"), Value::dictionary({{"uNam", Value(referenceDigest(user))},
                                                                      {"uPwd", Value(referenceDigest(password))}})));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->header.errCode, 0);
  // The version comes from the information list among the installed resources.
  auto info = readPropertyListFile(std::string(HA_SOURCE_DIR) + "/resources/Info.plist");
  ASSERT_TRUE(info && login->value && login->value->find("verStr"));
  EXPECT_EQ(login->value->find("verStr")->stringValue(), info->find("CFBundleShortVersionString")->stringValue());
  auto enciphered = client.call(request(FourCC("SINQ"), Value("x"), kFormatPropertyListEnciphered));
  EXPECT_TRUE(enciphered && enciphered->header.errCode == 0 && enciphered->value && enciphered->value->find("sessID"));
  client.close();

  ASSERT_EQ(::kill(agent.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(agent.pid, &status, 0), agent.pid);
  agent.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
}

// A path of the package as it lands on this machine (/lib may lead to /usr/lib).
std::string hostPath(std::string path) {
  const bool folder = path.size() > 1 && path.back() == '/';
  if (folder) path.pop_back();
  return fs::weakly_canonical(path).string() + (folder ? "/" : "");
}

TEST(InstallRules, StageExactlyTheFilesOfThePackage) {
  TempDir stage;
  CommandRun install = stageInstall(stage.path());
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(treeListing(stage.path()), expectedListing())
      << "a new installed file belongs in tests/fixtures/packaging/installed-files.txt";
}

// The text of a staged manual page with roff's escapes for '-' and '\' undone.
std::string manualPageText(const fs::path& page) {
  std::string text = runShell("gzip -dc '" + page.string() + "'").output, plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == 'e')) {
      plain += text[++i] == '-' ? '-' : '\\';
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// The options a usage names: words of one or two dashes at the start of a word.
std::set<std::string> optionsOfUsage(const std::string& usage) {
  std::set<std::string> options;
  static const std::regex kOption(R"((^|[\s\[|(])(--?[A-Za-z][A-Za-z-]*))");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), kOption); it != std::sregex_iterator(); ++it)
    options.insert((*it)[2]);
  return options;
}

// Every installed program has a manual page of the product's version that names each
// option of its --help; the monitor's page goes by a name without a blank.
TEST(InstallRules, EveryProgramHasAManualPageNamingItsOptions) {
  TempDir stage;
  CommandRun install = stageInstall(stage.path());
  ASSERT_EQ(install.status, 0) << install.output;
  auto info = readPropertyListFile(std::string(HA_SOURCE_DIR) + "/resources/Info.plist");
  ASSERT_TRUE(info && info->find("CFBundleShortVersionString"));
  const std::string version = info->find("CFBundleShortVersionString")->stringValue();
  size_t programs = 0;
  for (const char* folder : {"/usr/lib/halvoagent", "/usr/libexec/halvoagent"}) {
    for (const auto& entry : fs::directory_iterator(stage.path() / fs::path(folder).relative_path())) {
      const std::string name = entry.path().filename().string();
      if (name == "HSAToolTemplate") continue;  // HalvoAgentTool's template, in its page
      SCOPED_TRACE(name);
      ++programs;
      const std::string pageName = name == "HalvoAgent Monitor" ? "halvoagent-monitor" : name;
      std::optional<fs::path> page;
      for (const char* section : {"1", "8"}) {
        const fs::path candidate =
            stage.path() / ("usr/share/man/man" + std::string(section)) / (pageName + "." + section + ".gz");
        if (fs::exists(candidate)) page = candidate;
      }
      ASSERT_TRUE(page) << "no manual page " << pageName << ".1 or .8";
      const std::string text = manualPageText(*page);
      EXPECT_NE(text.find("\"HalvoAgent " + version + "\""), std::string::npos) << "the heading's version";
      CommandRun help = runShell("env -u DISPLAY -u WAYLAND_DISPLAY '" + entry.path().string() + "' --help");
      ASSERT_EQ(help.status, 0) << help.output;
      for (const std::string& option : optionsOfUsage(help.output))
        EXPECT_NE(text.find(option), std::string::npos) << "the page does not name " << option;
    }
  }
  EXPECT_EQ(programs, 10u);
}

TEST(InstalledAgent, AnswersALoginFromItsInstalledPaths) {
  HA_REQUIRE_PRIVATE_NETWORK();
  ScratchRoot root;
  if (std::string why = root.unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir stage;
  CommandRun install = stageInstall(stage.path());
  ASSERT_EQ(install.status, 0) << install.output;
  // Into the root's changes, each top folder where this machine keeps it (/lib may lead to
  // /usr/lib): an overlay cannot take a layer that lies inside another.
  for (const auto& top : fs::directory_iterator(stage.path())) {
    const fs::path into = root.upper() + hostPath("/" + top.path().filename().string());
    fs::create_directories(into);
    fs::copy(top.path(), into, fs::copy_options::recursive);
  }
  ::unsetenv("HALVOAGENT_SYSROOT");
  expectInstalledAgentAnswersALogin(root);
}

// What installing may change besides the package's own files: the records of apt, debconf
// and dpkg, the unit's enablement, the manual-page index and the agent's state folders.
bool changeAllowedOnInstall(const std::string& path, const std::set<std::string>& packageFiles) {
  static const char* const kAllowed[] = {
      "/var/lib/dpkg/",  "/var/log/dpkg.log",    "/var/lib/apt/",        "/var/cache/apt/",
      "/var/log/apt/",   "/var/cache/debconf/",  "/etc/systemd/system/", "/var/lib/systemd/deb-systemd-helper-",
      "/var/cache/man/", "/var/lib/halvoagent/", "/var/log/halvoagent/"};
  if (packageFiles.count(path)) return true;
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](const char* prefix) { return path.rfind(prefix, 0) == 0; });
}

TEST(InstalledPackage, InstallsAnswersALoginAndPurgesWithoutATrace) {
  const char* deb = std::getenv("HA_TEST_DEB");
  if (!deb) GTEST_SKIP() << "scripts/check-deb.sh runs this with the built package (HA_TEST_DEB)";
  HA_REQUIRE_PRIVATE_NETWORK();
  ScratchRoot root;
  if (std::string why = root.unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  ::unsetenv("HALVOAGENT_SYSROOT");

  // The agent package holds what the install rules stage but the desktop programs,
  // everything root's; nothing it needs is graphical.
  const std::vector<std::string> listing = packageListing(deb);
  EXPECT_EQ(withoutDebhelperFiles(listing), expectedAgentListing());
  std::istringstream depends(runShell("dpkg-deb -f '" + std::string(deb) + "' Depends").output);
  for (std::string dependency; std::getline(depends, dependency, ',');) {
    std::istringstream words(dependency);
    std::string name;
    words >> name;
    for (const char* graphical : {"libqt6", "libgl1", "libegl", "libx11", "libxcb", "libgtk"})
      EXPECT_NE(name.rfind(graphical, 0), 0u) << name;
  }
  std::set<std::string> packageFiles;
  for (const std::string& line : listing) packageFiles.insert(hostPath(line.substr(line.find(' ') + 1)));

  // As the README says: apt installs the file (every dependency is on this machine already).
  CommandRun installed = root.run({"apt-get", "install", "--yes", deb});
  ASSERT_EQ(installed.status, 0) << installed.output;
  for (const std::string& path : root.changes())
    EXPECT_TRUE(changeAllowedOnInstall(path, packageFiles)) << "installing changed " << path;
  const std::string upper = root.upper();
  EXPECT_EQ(modeOf(upper + kSupportFolder), 0755u);
  EXPECT_EQ(modeOf(upper + kSupportFolder + "/prefs"), 0700u);
  EXPECT_EQ(modeOf(upper + "/var/log/halvoagent"), 0755u);
  EXPECT_EQ(fs::read_symlink(upper + "/etc/systemd/system/multi-user.target.wants/" + kUnit),
            "/lib/systemd/system/" + kUnit)
      << "the unit is enabled on install";

  CommandRun verified = root.run({"systemd-analyze", "verify", "--man=no", "/lib/systemd/system/" + kUnit});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "") << "systemd-analyze warns";
  CommandRun security = root.run({"systemd-analyze", "security", "--offline=true", "/lib/systemd/system/" + kUnit});
  // The exposure figure, for the record (scripts/check-deb.sh prints it).
  const size_t overall = security.output.rfind("Overall");
  std::cout << (overall == std::string::npos ? security.output : security.output.substr(overall)) << std::flush;

  expectInstalledAgentAnswersALogin(root);

  // Removing keeps the administrator's conffile and the agent's state (its stored login
  // among them); purging removes them too.
  CommandRun removed = root.run({"apt-get", "remove", "--yes", "halvoagent"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(upper + kPrograms + "HalvoAgentRemote"));
  EXPECT_TRUE(fs::exists(upper + "/etc/halvoagent/machine-facts.conf"));
  EXPECT_TRUE(fs::exists(upper + kSupportFolder + "/prefs"));
  CommandRun purged = root.run({"apt-get", "purge", "--yes", "halvoagent"});
  ASSERT_EQ(purged.status, 0) << purged.output;
  for (const std::string& path : root.changes()) {
    EXPECT_EQ(path.find("halvoagent"), std::string::npos) << "left after the purge: " << path;
    EXPECT_FALSE(packageFiles.count(path)) << "left after the purge: " << path;
  }
}

}  // namespace
}  // namespace ha::test
