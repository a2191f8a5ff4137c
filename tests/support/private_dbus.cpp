/*
 * Starts a dbus-daemon of its own, learns its address through a pipe and points
 * DBUS_SYSTEM_BUS_ADDRESS at it until destruction. The constructor reports failure only by leaving
 * the address empty, which ok() tests. The environment belongs to the whole process, so objects
 * that overlap must be destroyed in reverse order for the right value to come back.
 */
#include "support/private_dbus.h"
#include "support/test_paths.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace ha::test {

PrivateDBus::PrivateDBus() {
  if (const char* prev = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::string config = std::string(HA_SOURCE_DIR) + "/tests/support/dbus-test.conf";
  std::string configArg = "--config-file=" + config;
  std::string fdArg = "--print-address=" + std::to_string(out[1]);
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), configArg.data(), const_cast<char*>("--nofork"),
                             fdArg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Keep the write end open in the child under its own number.
  posix_spawn_file_actions_adddup2(&fa, out[1], out[1]);
  int fl = fcntl(out[1], F_GETFD);
  fcntl(out[1], F_SETFD, fl & ~FD_CLOEXEC);
  int rc = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy must go, or the read below would see no end of file if the daemon died
  // without printing an address.
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    return;
  }
  std::string addr;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    addr.append(buf, size_t(n));
    if (addr.find('\n') != std::string::npos) break;
  }
  close(out[0]);
  while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
  if (addr.empty()) return;
  address_ = addr;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateDBus::~PrivateDBus() {
  // Also reached when the daemon started but gave no address: it is still ended and reaped.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (hadPrevious_)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace ha::test
