#pragma once
// One DNS-SD service registration with the Avahi daemon, run on a worker thread of its own
// so that a slow or dead daemon never blocks the caller. Outcomes are posted to a run loop.
//
// The client is made with AVAHI_CLIENT_NO_FAIL: while no daemon (or no bus) is there the
// registration is pending, and it completes when the daemon appears.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ha {

class RunLoop;

class AvahiRegistration {
 public:
  // Each names the registration it concerns.
  struct Events {
    std::function<void(const AvahiRegistration*)> published;
    // code: a network-service code (-72001 collision, -72000 anything else)
    std::function<void(const AvahiRegistration*, int code)> notPublished;
    std::function<void(const AvahiRegistration*)> stopped;
  };

  // Registers `name` of `type` ("_x._tcp") in `domain` ("" for the default) on `port`.
  // An empty name stands for the host's own name. Events run on `loop`.
  AvahiRegistration(std::string name, std::string type, std::string domain, uint16_t port, RunLoop& loop,
                    Events events);
  // Withdraws the service without any further event; waits at most a second for the
  // daemon to hear it. Destroy it on the loop's thread.
  ~AvahiRegistration();
  AvahiRegistration(const AvahiRegistration&) = delete;
  AvahiRegistration& operator=(const AvahiRegistration&) = delete;

  // Withdraws the service; `stopped` follows once the daemon was told.
  void stop();

  // Milliseconds between attempts to reach the bus while it is absent.
  static constexpr int kBusRetryMilliseconds = 2000;

  struct Worker;

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace ha
