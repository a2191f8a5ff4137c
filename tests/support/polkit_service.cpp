#include "support/polkit_service.h"
#include "support/command_output.h"
#include "support/test_paths.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process_spawn.h"

namespace ha::test {

namespace fs = std::filesystem;

namespace {

void endChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// True once `pid` has ended (and reaps it).
bool ended(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

// A daemon that neither answers nor ends within this long will not (a machine without the
// account or the machine ID it needs, say): the test fails with the reason instead of
// waiting for its time-out.
constexpr auto kStartLimit = std::chrono::seconds(120);

bool hasAuthorityOnBus() {
  // Asks the bus itself: "busctl status" also reads the owner's cgroup, which a machine
  // without a cgroup file system (a container, a chroot) cannot give.
  return commandOutput("/usr/bin/busctl --system call org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus NameHasOwner s org.freedesktop.PolicyKit1")
             .rfind("b true", 0) == 0;
}

}  // namespace

std::string polkitRulesAnswering(const std::string& result) {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (action.id.indexOf(\"com.velltechnologies.HalvoAgent.\") == 0) return polkit.Result." +
         result + ";\n});\n";
}

bool PolkitService::fail(std::string text) {
  error_ = std::move(text);
  return false;
}

PolkitService::PolkitService(const std::string& rules) {
  std::error_code ec;
  fs::create_directories("/usr/share/polkit-1/actions", ec);
  fs::copy_file(std::string(HA_SOURCE_DIR) + "/packaging/polkit/com.velltechnologies.HalvoAgent.policy",
                "/usr/share/polkit-1/actions/com.velltechnologies.HalvoAgent.policy",
                fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fail("cannot install the actions: " + ec.message());
    return;
  }
  fs::create_directories("/etc/polkit-1/rules.d", ec);
  std::ofstream("/etc/polkit-1/rules.d/00-halvoagent-test.rules") << rules;
  // polkitd runs only while the test says: the bus may not start it on demand.
  fs::remove("/usr/share/dbus-1/system-services/org.freedesktop.PolicyKit1.service", ec);
  // A bus of our own at the system bus's address, whatever runs on the host.
  fs::create_directories("/run/dbus", ec);
  if (mount("tmpfs", "/run/dbus", "tmpfs", 0, "mode=0755") != 0) {
    fail("cannot mount /run/dbus");
    return;
  }
  std::string why;
  auto bus = spawnProcess({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}, {}, &why);
  if (!bus) {
    fail(why);
    return;
  }
  bus_ = *bus;
  const auto giveUp = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists("/run/dbus/system_bus_socket")) {
    if (ended(bus_)) {
      bus_ = -1;
      fail("dbus-daemon --system ended without listening (its messages are above)");
      return;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      fail("dbus-daemon --system did not listen within two minutes");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto authority = spawnProcess({"/usr/lib/polkit-1/polkitd", "--no-debug"}, {}, &why);
  if (!authority) {
    fail(why);
    return;
  }
  authority_ = *authority;
  while (!hasAuthorityOnBus()) {
    if (ended(authority_)) {
      authority_ = -1;
      fail("polkitd ended (its messages are above)");
      return;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      fail("polkitd did not come onto the bus within two minutes");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ready_ = true;
}

void PolkitService::stopAuthority() {
  endChild(authority_);
  while (hasAuthorityOnBus()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

PolkitService::~PolkitService() {
  endChild(authority_);
  endChild(bus_);
  umount2("/run/dbus", MNT_DETACH);
}

}  // namespace ha::test
