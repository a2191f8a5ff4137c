// labels: unit
// The port test against ports another program holds: Python listens on the IPv4 or the
// IPv6 any address (port chosen by the kernel) and the test asks about that port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/port_in_use.h"

namespace ha {
namespace {

// A Python listener on `host`; its port and pid, printed once it listens.
struct PythonListener {
  explicit PythonListener(const std::string& family, const std::string& host) {
    std::string script = "import socket,os,sys,time\n"
                         "s=socket.socket(socket.AF_" + family + ",socket.SOCK_STREAM)\n"
                         "s.bind(('" + host + "',0)); s.listen()\n"
                         "print(s.getsockname()[1], os.getpid(), flush=True)\n"
                         "time.sleep(120)\n";
    pipe_ = popen((std::string(HA_PYTHON) + " -c \"" + script + "\"").c_str(), "r");
    if (pipe_ && fscanf(pipe_, "%d %d", &port, &pid) != 2) port = -1;
  }
  ~PythonListener() {
    if (pid > 0) kill(pid, SIGKILL);
    if (pipe_) pclose(pipe_);
  }
  FILE* pipe_ = nullptr;
  int port = -1;
  int pid = -1;
};

TEST(PortInUse, APortHeldOnEitherAnyAddressIsInUseAndFreeOnceReleased) {
  for (auto [family, host] : {std::pair{"INET", "0.0.0.0"}, std::pair{"INET6", "::"}}) {
    int port;
    {
      PythonListener listener(family, host);
      ASSERT_GT(listener.port, 0) << host;
      port = listener.port;
      EXPECT_TRUE(portInUse(port)) << host;
    }
    EXPECT_FALSE(portInUse(port)) << host << " after the listener ended";
  }
}

TEST(PortInUse, APrivilegedPortAsAnOrdinaryUserCountsAsFree) {
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
    _exit(portInUse(80) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PortInUse, PortsOutsideTheRangeAreNotInUse) {
  EXPECT_FALSE(portInUse(-1));
  EXPECT_FALSE(portInUse(70000));
}

}  // namespace
}  // namespace ha
