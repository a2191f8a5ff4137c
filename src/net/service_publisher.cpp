/*
 * Supplies the base publisher's label handling, copying and refusal to publish. The label is read
 * and written under the object's thread lock, and copies and descriptions go through label() to
 * get it.
 */
#include "net/service_publisher.h"

#include <cstdio>

// The qualified call takes the source's lock and bypasses overrides of label(); the state flags
// start from their defaults.
VLNServicePublisher::VLNServicePublisher(const VLNServicePublisher& source)
    : VLBObject(source), label_(source.VLNServicePublisher::label()) {}

std::shared_ptr<VLBObject> VLNServicePublisher::copy() const {
  return std::shared_ptr<VLBObject>(new VLNServicePublisher(*this));
}

ha::SocketStatus VLNServicePublisher::startPublishingForConnection(std::shared_ptr<ha::PublishableConnection>) {
  return ha::SocketStatus::failed(ha::kSubclassNotImplementedErr, "Subclass not implemented");
}

std::optional<std::string> VLNServicePublisher::label() const {
  // Locking is not const, hence the cast.
  auto* self = const_cast<VLNServicePublisher*>(this);
  self->lockThread();
  auto l = label_;
  self->unlockThread();
  return l;
}

void VLNServicePublisher::setLabel(std::optional<std::string> label) {
  lockThread();
  label_ = std::move(label);
  unlockThread();
}

std::string VLNServicePublisher::description() const {
  char head[128];
  std::snprintf(head, sizeof head, "<%s: %p>", className(), static_cast<const void*>(this));
  return std::string(head) + " " + label().value_or("(null)");
}
