#include "net/service_publisher.h"

#include <cstdio>

bool VLNServicePublisher::startPublishingForConnection(std::shared_ptr<ha::PublishableConnection>) {
  setLastErrorCode(ha::kSubclassNotImplementedErr, "Subclass not implemented");
  return false;
}

int VLNServicePublisher::setLastErrorCode(int code, std::optional<std::string> description) {
  std::optional<ha::Error> error;
  if (code < 0) error = ha::Error::errorWithOSStatusCode(code, std::move(description));
  else if (code > 0) error = ha::Error::errorWithPOSIXErrCode(code, std::move(description));
  setLastError(std::move(error));
  return code;
}

int VLNServicePublisher::lastErrorCode() const {
  std::lock_guard<std::mutex> g(mutex_);
  return lastError_ ? int(lastError_->code()) : 0;
}

std::optional<std::string> VLNServicePublisher::lastErrorDescription() const {
  std::lock_guard<std::mutex> g(mutex_);
  if (!lastError_) return std::nullopt;
  return lastError_->localizedDescription();
}

std::optional<ha::Error> VLNServicePublisher::lastError() const {
  std::lock_guard<std::mutex> g(mutex_);
  return lastError_;
}

void VLNServicePublisher::setLastError(std::optional<ha::Error> error) {
  std::lock_guard<std::mutex> g(mutex_);
  lastError_ = std::move(error);
}

std::optional<std::string> VLNServicePublisher::label() const {
  std::lock_guard<std::mutex> g(mutex_);
  return label_;
}

void VLNServicePublisher::setLabel(std::optional<std::string> label) {
  std::lock_guard<std::mutex> g(mutex_);
  label_ = std::move(label);
}

std::string VLNServicePublisher::description() const {
  char head[128];
  std::snprintf(head, sizeof head, "<%s: %p>", className(), static_cast<const void*>(this));
  return std::string(head) + " " + label().value_or("(null)");
}
