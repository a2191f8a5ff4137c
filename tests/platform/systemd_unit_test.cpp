// labels: integration
// The agent's systemd unit passes systemd-analyze verify and carries the restart policy
// the agent depends on (it restarts by exiting with status 1).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_root.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;

namespace {

const std::string kUnit = "com.velltechnologies.halvoagent.service";
const std::string kUnitSource = std::string(HA_SOURCE_DIR) + "/packaging/systemd/" + kUnit;

// key=value settings of the unit, by "Section.Key".
std::map<std::string, std::string> settings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto eq = line.find('=');
    if (eq != std::string::npos) out[section + "." + line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Output and status of a command run through the shell (test code only).
int run(const std::string& command, std::string* output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SystemdUnit, RestartsTheAgentWheneverItExits) {
  auto s = settings(ha::test::readTextFile(kUnitSource));
  EXPECT_EQ(s["Service.Restart"], "always");
  EXPECT_EQ(s["Service.RestartSec"], "10");
  EXPECT_EQ(s["Unit.StartLimitIntervalSec"], "0");
  EXPECT_EQ(s["Service.SuccessExitStatus"], "1");
  // A start that ends before the agent listens is a failure all the same.
  EXPECT_EQ(s["Service.Type"], "notify");
  EXPECT_EQ(s["Service.ExecStart"], "/usr/lib/halvoagent/HalvoAgentRemote");
}

TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
  std::string probe;
  if (run("systemd-analyze --version", &probe) != 0) GTEST_SKIP() << "systemd-analyze cannot run here: " << probe;
  if (!fs::is_directory("/lib/systemd/system")) GTEST_SKIP() << "no system units to verify against";

  // A root holding the system's own units (for the targets the unit depends on), the unit
  // and stand-ins for the programs it names.
  ha::test::TempRoot root;
  fs::create_directories(root / "usr/lib/systemd");
  fs::copy("/lib/systemd/system", root / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(root / "etc/systemd/system");
  fs::copy_file(kUnitSource, root / ("etc/systemd/system/" + kUnit));
  fs::create_directories(root / "usr/lib/halvoagent");
  for (const char* program : {"HalvoAgentRemote", "halvoagent-supervisor"})
    ASSERT_TRUE(ha::test::writeTextFile(root / (std::string("usr/lib/halvoagent/") + program), "#!/bin/sh\n", 0755));

  std::string output;
  int rc = run("systemd-analyze verify --man=no --root='" + root.path() + "' /etc/systemd/system/" + kUnit, &output);
  EXPECT_EQ(rc, 0) << output;
  // Unknown keys and bad values are only warnings to systemd-analyze: there must be none.
  EXPECT_EQ(output, "");
}

// Hardened as far as a root file server allows, and with nothing that gives the agent a
// mount namespace of its own: there its mounts and unmounts would never reach the host.
TEST(SystemdUnit, IsHardenedWithoutAMountNamespaceOfItsOwn) {
  auto s = settings(ha::test::readTextFile(kUnitSource));
  const std::pair<const char*, const char*> hardening[] = {
      {"NoNewPrivileges", "yes"},
      {"CapabilityBoundingSet", "~CAP_SYS_MODULE"},
      {"SystemCallFilter", "~@module"},
      {"ProtectClock", "yes"},
      {"RestrictRealtime", "yes"},
      {"LockPersonality", "yes"},
      {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"},
      {"SystemCallArchitectures", "native"},
      {"RestrictNamespaces", "yes"},
  };
  for (auto [key, value] : hardening) EXPECT_EQ(s[std::string("Service.") + key], value) << key;
  for (const char* key :
       {"ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices", "PrivateMounts", "ProtectKernelTunables",
        "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups", "ProtectProc", "ProcSubset",
        "ReadOnlyPaths", "ReadWritePaths", "InaccessiblePaths", "TemporaryFileSystem", "BindPaths", "MountAPIVFS"})
    EXPECT_EQ(s.count(std::string("Service.") + key), 0u) << key;
}
