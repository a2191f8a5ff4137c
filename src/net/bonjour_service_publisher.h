#pragma once
// VLNBonjourServicePublisher: publishes a listening connection as a DNS-SD service through
// the Avahi daemon. The type is "_<usage context>._tcp"; the name is the one given, or
// "didadiduvir". Outcomes arrive on the publisher's run loop (by default the main loop),
// which is also the loop stopPublishing turns while it waits.
//
// The daemon's failures are reported by the "not published" path (daemonRefusal), never by
// start: a name collision gives -72001 (no automatic rename), anything else -72000. A host
// without a running daemon leaves the publication pending until the daemon appears.
#include <memory>
#include <optional>
#include <string>

#include "net/service_publisher.h"

namespace ha {
class AvahiRegistration;
class RunLoop;
}  // namespace ha

class VLNBonjourServicePublisher : public VLNServicePublisher {
 public:
  static constexpr const char* kDefaultServiceName = "didadiduvir";
  // Longest wait of stopPublishing for the daemon's confirmation.
  static constexpr double kStopTimeoutSeconds = 5.0;

  explicit VLNBonjourServicePublisher(std::optional<std::string> name = std::nullopt,
                                      std::optional<std::string> domain = std::nullopt);
  VLNBonjourServicePublisher(std::optional<std::string> name, std::optional<std::string> domain, ha::RunLoop& loop);
  ~VLNBonjourServicePublisher() override;
  // The same name, domain, label and run loop; idle.
  std::shared_ptr<VLBObject> copy() const override;

  static std::unique_ptr<VLNBonjourServicePublisher> initWithName(std::optional<std::string> name);
  static std::unique_ptr<VLNBonjourServicePublisher> initWithName(std::optional<std::string> name,
                                                                  std::optional<std::string> domain);

  // Asks for the registration. True when it was handed to the daemon (or is pending until
  // the daemon appears); publishing becomes true with the daemon's confirmation.
  ha::SocketStatus startPublishingForConnection(std::shared_ptr<ha::PublishableConnection> connection) override;
  // Withdraws a confirmed publication and waits, turning the run loop, for the
  // confirmation, at most kStopTimeoutSeconds. Call it on the run loop's thread.
  void stopPublishing() override;

  std::optional<std::string> label() const override;
  const std::string& serviceName() const { return serviceName_; }
  const std::string& domainName() const { return domainName_; }
  const char* className() const override { return "VLNBonjourServicePublisher"; }

  // The daemon's outcomes, called on the run loop for the current registration only.
  void netServiceDidPublish(const ha::AvahiRegistration* service);
  void netServiceDidNotPublish(const ha::AvahiRegistration* service, int errorCode);
  void netServiceDidStop(const ha::AvahiRegistration* service);

  // "_<context>._tcp." as the platform spells it, and without the final dot as Avahi takes it.
  static std::string serviceTypeForContext(const std::string& context);
  static std::string avahiForm(std::string dnsName);

 private:
  VLNBonjourServicePublisher(const VLNBonjourServicePublisher& source);
  void dropService();

  std::string serviceName_;
  std::string domainName_;
  ha::RunLoop& loop_;
  std::unique_ptr<ha::AvahiRegistration> publisher_;
  std::shared_ptr<ha::PublishableConnection> connection_;
};
