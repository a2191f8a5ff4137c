#pragma once
// Watches the machine's global IPv4 state: the primary default route, as a canonical text
// "{ PrimaryInterface = eth0; Router = 192.0.2.1; }". A change of the route or of the
// interface changes the text's leading part; nothing else does.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ha {

class RunLoop;

// The current description; nothing when there is no IPv4 default route. `netns`-aware:
// it reads the routes of the calling process's network namespace.
std::optional<std::string> currentGlobalIPv4Description();

class Ipv4Watch {
 public:
  using Handler = std::function<void(const std::optional<std::string>& description)>;

  Ipv4Watch();
  ~Ipv4Watch();
  Ipv4Watch(const Ipv4Watch&) = delete;
  Ipv4Watch& operator=(const Ipv4Watch&) = delete;

  // Calls `handler` on `loop` with the current description after every change of IPv4
  // routes or addresses (bursts are coalesced over ~100 ms). False when the kernel
  // interface could not be opened.
  bool start(RunLoop& loop, Handler handler);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ha
