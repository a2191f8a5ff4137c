#pragma once
// A "router" namespace joined to a "lan" namespace by a veth pair, and a router responder
// (router_responder.py) in the router's namespace. While entered, the calling thread (and
// every thread it starts, such as a port mapper's worker) lives in the lan.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/avahi_lab.h"
#include "support/test_paths.h"

namespace ha::test {

class RouterLabNetwork {
 public:
  static constexpr const char* kGateway = "10.232.9.1";
  static constexpr const char* kLanHost = "10.232.9.2";

  // Links the namespaces and moves the calling thread into the lan.
  bool enter() {
    if (!router_.ok() || !lan_.ok()) return false;
    if (!linkNamespaces(router_, "gw0", std::string(kGateway) + "/24", lan_, "lan0", std::string(kLanHost) + "/24"))
      return false;
    dir_ = testTempDir("router");
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int lanFd = open(lan_.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (lanFd < 0) return false;
    bool joined = setns(lanFd, CLONE_NEWNET) == 0;
    close(lanFd);
    return joined;
  }
  // Stops the responder and moves the thread back.
  void leave() {
    responder_.reset();
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
      home_ = -1;
    }
  }

  void withGateway() { lan_.ip({"route", "add", "default", "via", kGateway}); }

  // A responder in "upnp" or "natpmp" mode; `extra` are more of its options.
  void startResponder(const std::string& mode, bool refuse = false, const char* extra = nullptr,
                      const char* extraValue = nullptr) {
    withGateway();
    std::vector<std::string> args = {HA_PYTHON,   std::string(HA_SOURCE_DIR) + "/tests/net/router_responder.py",
                                     "--address", kGateway,
                                     "--mode",    mode,
                                     "--log",     log(),
                                     "--ready",   dir_ + "/ready"};
    if (refuse) args.push_back("--refuse");
    if (extra) args.push_back(extra);
    if (extraValue) args.push_back(extraValue);
    responder_ = std::make_unique<NamespacedProcess>(&router_, args, false, dir_ + "/responder.out");
    waitFor(10, [&] { return std::filesystem::exists(dir_ + "/ready"); });
  }
  bool responderReady() const { return std::filesystem::exists(dir_ + "/ready"); }
  std::string responderOutput() const { return readFile(dir_ + "/responder.out"); }
  std::string log() const { return dir_ + "/requests.log"; }
  // No responder, no gateway and no request log: ready for the next case.
  void resetLab() {
    responder_.reset();
    lan_.ip({"route", "del", "default"});
    std::filesystem::remove(dir_ + "/ready");
    std::filesystem::remove(log());
  }

 protected:
  NetNamespace router_{"router"};
  NetNamespace lan_{"lan"};
  std::string dir_;
  int home_ = -1;
  std::unique_ptr<NamespacedProcess> responder_;
};

}  // namespace ha::test
