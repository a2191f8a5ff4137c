#pragma once
// The command server as the publisher sees it: its role, usage context and port.
#include <memory>

#include "net/command_server_connection.h"
#include "net/service_publisher.h"

namespace ha {

class PublishableCommandServer : public PublishableConnection {
 public:
  explicit PublishableCommandServer(std::shared_ptr<VLNCommandServerConnection> server) : server_(std::move(server)) {}
  FourCC role() const override { return server_->role(); }
  std::string socketUsageContext() const override { return server_->socketUsageContext(); }
  uint16_t port() const override { return server_->port(); }

 private:
  std::shared_ptr<VLNCommandServerConnection> server_;
};

}  // namespace ha
