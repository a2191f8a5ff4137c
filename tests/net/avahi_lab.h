#pragma once
// Avahi daemons for tests: each runs in a test network namespace, on a message bus given
// by address, with a configuration of its own that allows only the named interfaces, and
// with a private /run. They never see the host's interfaces.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/net_namespace.h"
#include "support/private_dbus.h"
#include "support/test_paths.h"

namespace ha::test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `pred` every 20 ms for at most `seconds`.
template <typename F>
bool waitFor(double seconds, F pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class AvahiDaemon {
 public:
  AvahiDaemon(const NetNamespace& ns, const std::string& busAddress, const std::string& interfaces,
              const std::string& hostName, const std::string& dir)
      : conf_(dir + "/" + hostName + ".conf"), log_(dir + "/" + hostName + ".log") {
    std::ofstream(conf_) << "[server]\nhost-name=" << hostName << "\nuse-ipv4=yes\nuse-ipv6=no\n"
                         << "allow-interfaces=" << interfaces << "\nenable-dbus=yes\n"
                         << "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                         << "[wide-area]\nenable-wide-area=no\n"
                         << "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    process_ = std::make_unique<NamespacedProcess>(
        &ns,
        std::vector<std::string>{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress, "avahi-daemon", "-f", conf_,
                                 "--no-chroot", "--no-drop-root", "--no-rlimits", "--no-proc-title"},
        true, log_);
  }

  bool waitUntilRunning(double seconds = 10) {
    return waitFor(seconds,
                   [&] {
                     return !process_->running() || readFile(log_).find("Server startup complete") != std::string::npos;
                   }) &&
           process_->running();
  }
  std::string log() const { return readFile(log_); }
  NamespacedProcess& process() { return *process_; }

 private:
  std::string conf_, log_;
  std::unique_ptr<NamespacedProcess> process_;
};

// A dbus-daemon of our own at a known path (for a second daemon's bus).
class StandaloneBus {
 public:
  explicit StandaloneBus(const std::string& dir) : path_(dir + "/bus") {
    std::filesystem::remove(path_);
    process_ = std::make_unique<NamespacedProcess>(
        nullptr,
        std::vector<std::string>{"dbus-daemon",
                                 "--config-file=" + std::string(HA_SOURCE_DIR) + "/tests/support/dbus-test.conf",
                                 "--nofork", "--address=unix:path=" + path_},
        false, dir + "/bus.log");
    waitFor(5, [&] { return std::filesystem::exists(path_); });
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::string path_;
  std::unique_ptr<NamespacedProcess> process_;
};

// avahi-browse's resolved lines ("=;...") for a service type, on a bus.
inline std::string browse(const std::string& busAddress, const std::string& type) {
  return captureCommand({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress, "avahi-browse", "-rtp", type}, 5);
}

// A private bus and a network namespace whose loopback carries multicast, for tests that
// start Avahi daemons. The bus lives as long as the test program: the D-Bus library keeps
// the first system-bus address it saw.
class AvahiLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new PrivateDBus; }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(bus_->ok());
    ASSERT_TRUE(ns_.ok()) << "needs network namespaces (root)";
    ASSERT_TRUE(ns_.ip({"link", "set", "lo", "multicast", "on"}));
    dir_ = testTempDir("avahi");
  }

  // Publishes a service with avahi-publish on the lab's bus; none when the daemon did not
  // take it within 10 s (the publisher's log is reported).
  std::unique_ptr<NamespacedProcess> publish(const std::string& name, const std::string& type, const std::string& port) {
    const std::string log = dir_ + "/publish-" + name + ".log";
    auto publisher = std::make_unique<NamespacedProcess>(
        nullptr,
        std::vector<std::string>{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(), "avahi-publish", "-s", name, type,
                                 port},
        false, log);
    if (waitFor(10, [&] { return readFile(log).find("Established") != std::string::npos; })) return publisher;
    ADD_FAILURE() << readFile(log);
    return nullptr;
  }

  static inline PrivateDBus* bus_ = nullptr;
  NetNamespace ns_{"avahi"};
  std::string dir_;
};

}  // namespace ha::test
