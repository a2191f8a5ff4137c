/*
 * Publishes a listening connection by owning one AvahiRegistration at a time and turning its
 * events into the publisher's state. A start creates the registration and returns at once;
 * `publishing_` changes later, when the run loop delivers the outcome. Stopping turns that same
 * loop until an event clears `stopping_` or the deadline passes. Starting, stopping and
 * destruction belong on the loop's thread, since the flags have no lock and the events capture a
 * raw `this`.
 */
#include "net/bonjour_service_publisher.h"

#include <chrono>
#include <thread>

#include "base/console_log.h"
#include "net/bonjour_avahi_registration.h"
#include "platform/run_loop.h"

VLNBonjourServicePublisher::VLNBonjourServicePublisher(std::optional<std::string> name,
                                                       std::optional<std::string> domain)
    : VLNBonjourServicePublisher(std::move(name), std::move(domain), ha::RunLoop::main()) {}

VLNBonjourServicePublisher::VLNBonjourServicePublisher(std::optional<std::string> name,
                                                       std::optional<std::string> domain, ha::RunLoop& loop)
    : serviceName_(name ? std::move(*name) : kDefaultServiceName),
      domainName_(domain ? std::move(*domain) : ""),
      loop_(loop) {}

// The registration and the connection are not copied: the copy has to be started on its own to
// publish anything.
VLNBonjourServicePublisher::VLNBonjourServicePublisher(const VLNBonjourServicePublisher& source)
    : VLNServicePublisher(source),
      serviceName_(source.serviceName_),
      domainName_(source.domainName_),
      loop_(source.loop_) {}

// Uses plain new because the copy constructor is private and std::make_shared could not reach it.
std::shared_ptr<VLBObject> VLNBonjourServicePublisher::copy() const {
  return std::shared_ptr<VLBObject>(new VLNBonjourServicePublisher(*this));
}

VLNBonjourServicePublisher::~VLNBonjourServicePublisher() {
  // Does nothing for a registration still awaiting confirmation; the dropService() after it
  // withdraws that one.
  stopPublishing();
  dropService();
}

std::unique_ptr<VLNBonjourServicePublisher> VLNBonjourServicePublisher::initWithName(std::optional<std::string> name) {
  return std::make_unique<VLNBonjourServicePublisher>(std::move(name));
}

std::unique_ptr<VLNBonjourServicePublisher> VLNBonjourServicePublisher::initWithName(
    std::optional<std::string> name, std::optional<std::string> domain) {
  return std::make_unique<VLNBonjourServicePublisher>(std::move(name), std::move(domain));
}

// For example, context "abc" gives "_abc._tcp.", which avahiForm() turns into "_abc._tcp".
std::string VLNBonjourServicePublisher::serviceTypeForContext(const std::string& context) {
  return "_" + context + "._tcp.";
}

std::string VLNBonjourServicePublisher::avahiForm(std::string dnsName) {
  if (!dnsName.empty() && dnsName.back() == '.') dnsName.pop_back();
  return dnsName;
}

std::optional<std::string> VLNBonjourServicePublisher::label() const {
  auto l = VLNServicePublisher::label();
  return l ? l : serviceName_;
}

ha::SocketStatus VLNBonjourServicePublisher::startPublishingForConnection(
    std::shared_ptr<ha::PublishableConnection> connection) {
  // Just a confirmed publication blocks a new start. One still pending is dropped below and
  // replaced.
  if (publishing_) {
    return ha::SocketStatus::failed(ha::kNetServicesActivityInProgress, "Publishing already in progress");
  }
  daemonRefusal_ = 0;
  // Comes before the connection is checked, so a start refused for its connection also ends an
  // earlier pending registration.
  dropService();
  if (!connection || connection->role() != ha::kListenerRole) {
    return ha::SocketStatus::failed(ha::kNetServicesInvalidError, "Connection must be listening to publish");
  }
  std::string type = avahiForm(serviceTypeForContext(connection->socketUsageContext()));
  // Events are delivered only while the registration lives, and it is destroyed on this
  // loop's thread, so `this` outlives every event that reaches it.
  ha::AvahiRegistration::Events events{
      [this](const ha::AvahiRegistration* r) { netServiceDidPublish(r); },
      [this](const ha::AvahiRegistration* r, int code) { netServiceDidNotPublish(r, code); },
      [this](const ha::AvahiRegistration* r) { netServiceDidStop(r); }};
  publisher_ = std::make_unique<ha::AvahiRegistration>(serviceName_, type, avahiForm(domainName_), connection->port(),
                                                       loop_, std::move(events));
  connection_ = std::move(connection);
  return {};
}

void VLNBonjourServicePublisher::netServiceDidPublish(const ha::AvahiRegistration* service) {
  // Compares addresses without dereferencing `service`, so an event for a registration other than
  // the current one changes nothing.
  if (!service || service != publisher_.get()) return;
  publishing_ = true;
  halted_ = false;
}

void VLNBonjourServicePublisher::netServiceDidNotPublish(const ha::AvahiRegistration* service, int errorCode) {
  if (!service || service != publisher_.get()) return;
  daemonRefusal_ = errorCode;
  // `halted_` marks a publication that had been confirmed and was then lost; a refusal before
  // confirmation leaves it as it was.
  if (publishing_) halted_ = true;
  publishing_ = false;
  // Also releases stopPublishing() if it is waiting, since no further confirmation is needed after
  // a failure.
  stopping_ = false;
}

void VLNBonjourServicePublisher::netServiceDidStop(const ha::AvahiRegistration* service) {
  if (!service || service != publisher_.get()) return;
  publishing_ = false;
  stopping_ = false;
}

void VLNBonjourServicePublisher::stopPublishing() {
  if (!publishing_) return;
  stopping_ = true;
  publisher_->stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStopTimeoutSeconds);
  // `stopping_` is cleared by netServiceDidStop or netServiceDidNotPublish, which run inside
  // runFor() on this same thread. Blocking here without turning the loop would keep the
  // confirmation from arriving.
  while (stopping_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ha::logError("Bonjour: the daemon did not confirm the end of \"%s\"; giving up the wait", serviceName_.c_str());
      publishing_ = false;
      stopping_ = false;
      break;
    }
    loop_.runFor(0.04);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Destroying the registration can itself wait up to a second for a worker that has not finished,
  // on top of the timeout above.
  dropService();
}

void VLNBonjourServicePublisher::dropService() {
  publisher_.reset();
  connection_.reset();
}
