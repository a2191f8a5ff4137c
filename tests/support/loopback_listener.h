#pragma once
// Accepting on a listener of the socket layer with a deadline, for tests.
#include <poll.h>

#include <chrono>
#include <memory>

#include "net/socket_connection.h"

namespace ha::test {

template <typename Connection = VLNSocketConnection>
std::shared_ptr<Connection> acceptWithin(VLNSocketConnection& listener, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener.socket(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      if (auto accepted = listener.acceptNewConnection().value) return std::dynamic_pointer_cast<Connection>(accepted);
    }
  }
  return nullptr;
}

}  // namespace ha::test
