#pragma once
// Helpers shared by the command server's source files.
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "net/socket_status.h"

class VLNCommandServerConnection;
class VLNCommandServerConnectionDelegateProtocol;

namespace ha::server {

// A success when the server is owned by a std::shared_ptr.
SocketStatus sharedOwner(VLNCommandServerConnection& server);

// Past a stop's deadline: ends the process, or logs "[tag] Server: <id> hung while waiting
// for <what>." so that the caller abandons the threads.
void stopTimedOut(const VLNCommandServerConnection& server, const char* tag, const char* what);

// The readable type name of the exception being handled and its text; for anything that is
// not a std::exception, "unknown exception" and "".
struct CaughtException {
  std::string name;
  std::string reason;
};
CaughtException describeCurrentException();

// Tells the server's delegate (when it has one) with `call`; an exception it raises is
// logged as raised while `during` ("starting listener") and goes no further.
void callDelegate(VLNCommandServerConnection& server,
                  void (VLNCommandServerConnectionDelegateProtocol::*call)(VLNCommandServerConnection*),
                  const char* during);

// Waits until `done` or the deadline; false past the deadline.
template <typename Done>
bool waitForStop(std::chrono::steady_clock::time_point deadline, Done done) {
  using Clock = std::chrono::steady_clock;
  // One wait step: 0.25 s and 0.1 s more, cut short as soon as the threads are done.
  constexpr auto kStep = std::chrono::milliseconds(350);
  constexpr auto kPoll = std::chrono::milliseconds(10);
  while (!done()) {
    const auto stepEnd = Clock::now() + kStep;
    while (!done() && Clock::now() < stepEnd) std::this_thread::sleep_for(kPoll);
    if (!done() && Clock::now() > deadline) return false;
  }
  return true;
}

}  // namespace ha::server
