#pragma once
// Helpers shared by the command server's source files.
#include <exception>
#include <string>

#include "net/socket_status.h"

class VLNCommandServerConnection;

namespace ha::server {

// A success when the server is owned by a std::shared_ptr.
SocketStatus sharedOwner(VLNCommandServerConnection& server);

// The readable type name of the exception being handled and its text; for anything that is
// not a std::exception, "unknown exception" and "".
struct CaughtException {
  std::string name;
  std::string reason;
};
CaughtException describeCurrentException();

}  // namespace ha::server
