// Two stand-ins for the notification tests of the settings window:
//
//     halvoagent-test-monitor
//         The monitor as a login item starts it (no arguments): appends "started PID" to the
//         file HA_TEST_MONITOR_RECORD names and waits for "VLHAMonitorBackgrounderShouldQuit";
//         then appends "quit" and ends, or (HA_TEST_MONITOR_STUBBORN set) appends "asked"
//         and goes on.
//     halvoagent-test-monitor post NAME [KEY VALUE]...
//         Posts one notification and stays on the bus until it is ended by a signal, so
//         that observers can still ask the bus who sent it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/distributed_notifications.h"
#include "platform/run_loop.h"

namespace {

void record(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ha;
  if (argc >= 3 && std::strcmp(argv[1], "post") == 0) {
    NotificationInfo info;
    for (int i = 3; i + 1 < argc; i += 2) info[argv[i]] = argv[i + 1];
    DistributedNotificationCenter center;
    if (!center.post(argv[2], info)) return 1;
    pause();  // the test that started it ends it
    return 0;
  }
  const char* recordPath = getenv("HA_TEST_MONITOR_RECORD");
  if (argc == 1 && recordPath) {
    const std::string path = recordPath;
    const bool stubborn = getenv("HA_TEST_MONITOR_STUBBORN") != nullptr;
    RunLoop loop;
    DistributedNotificationCenter center;
    center.addObserver(
        kNotificationMonitorShouldQuit,
        [&](const std::string&, const NotificationInfo&, uid_t) {
          record(path, stubborn ? "asked" : "quit");
          if (!stubborn) loop.stop();
        },
        loop);
    record(path, "started " + std::to_string(getpid()));
    loop.run();
    return 0;
  }
  return 2;
}
