#pragma once
// VLNServicePublisher: announces a listening connection on the local network so that
// clients find the agent by name. The base keeps the publication state, a label and the
// last error; VLNBonjourServicePublisher does the announcing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/fourcc.h"
#include "base/vlb_object.h"
#include "net/socket_status.h"

namespace ha {

// Codes of the platform's network-service layer.
inline constexpr int kNetServicesUnknownError = -72000;
inline constexpr int kNetServicesCollisionError = -72001;
inline constexpr int kNetServicesActivityInProgress = -72003;
inline constexpr int kNetServicesInvalidError = -72006;
// The base class was asked to publish.
inline constexpr int kSubclassNotImplementedErr = -4175;

inline constexpr FourCC kListenerRole("lsnr");

// What a publisher needs to know of the connection it announces. The socket connection
// implements it.
class PublishableConnection {
 public:
  virtual ~PublishableConnection() = default;
  virtual FourCC role() const = 0;
  virtual std::string socketUsageContext() const = 0;
  virtual uint16_t port() const = 0;
};

}  // namespace ha

class VLNServicePublisher : public VLBObject {
 public:
  VLNServicePublisher() = default;
  ~VLNServicePublisher() override = default;
  VLNServicePublisher& operator=(const VLNServicePublisher&) = delete;
  // A copy has the same label and is idle, without a refusal.
  std::shared_ptr<VLBObject> copy() const override;

  // The base publishes nothing: -4175.
  virtual ha::SocketStatus startPublishingForConnection(std::shared_ptr<ha::PublishableConnection> connection);
  virtual void stopPublishing() {}

  // The code with which the daemon refused or later ended the publication that the last
  // start began (it answers after start returned); 0: none.
  int daemonRefusal() const { return daemonRefusal_.load(); }

  virtual std::optional<std::string> label() const;
  void setLabel(std::optional<std::string> label);

  bool isPublishing() const { return publishing_; }
  bool isStopping() const { return stopping_; }
  bool wasHalted() const { return halted_; }

  // "<class: address> label"
  std::string description() const;
  virtual const char* className() const { return "VLNServicePublisher"; }

 protected:
  std::atomic<bool> publishing_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> halted_{false};
  std::atomic<int> daemonRefusal_{0};

  VLNServicePublisher(const VLNServicePublisher& source);

 private:
  std::optional<std::string> label_;  // under the thread lock
};
