#include "net/service_publisher.h"

#include <cstdio>

VLNServicePublisher::VLNServicePublisher(const VLNServicePublisher& source)
    : VLBObject(source), label_(source.VLNServicePublisher::label()) {}

std::shared_ptr<VLBObject> VLNServicePublisher::copy() const {
  return std::shared_ptr<VLBObject>(new VLNServicePublisher(*this));
}

bool VLNServicePublisher::startPublishingForConnection(std::shared_ptr<ha::PublishableConnection>) {
  setLastErrorCode(ha::kSubclassNotImplementedErr, "Subclass not implemented");
  return false;
}

int VLNServicePublisher::setLastErrorCode(int code, std::optional<std::string> description) {
  std::optional<ha::Error> error;
  if (code < 0)
    error = ha::Error::errorWithOSStatusCode(code, std::move(description));
  else if (code > 0)
    error = ha::Error::errorWithPOSIXErrCode(code, std::move(description));
  setLastError(std::move(error));
  return code;
}

int VLNServicePublisher::lastErrorCode() const {
  std::lock_guard<std::mutex> g(errorMutex_);
  return lastError_ ? int(lastError_->code()) : 0;
}

std::optional<std::string> VLNServicePublisher::lastErrorDescription() const {
  std::lock_guard<std::mutex> g(errorMutex_);
  if (!lastError_) return std::nullopt;
  return lastError_->localizedDescription();
}

std::optional<ha::Error> VLNServicePublisher::lastError() const {
  std::lock_guard<std::mutex> g(errorMutex_);
  return lastError_;
}

void VLNServicePublisher::setLastError(std::optional<ha::Error> error) {
  std::lock_guard<std::mutex> g(errorMutex_);
  lastError_ = std::move(error);
}

std::optional<std::string> VLNServicePublisher::label() const {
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
