/*
 * Keeps one host delegate for the whole process behind a mutex and answers property and percentage
 * questions through it. Readers copy the shared pointer under the lock and call the delegate after
 * releasing it, so a replaced delegate lives until a running call returns.
 */
#include "pane/model/host_delegate.h"

#include <cstdio>
#include <mutex>

namespace ha::pane {
namespace {

std::mutex& delegateMutex() {
  static std::mutex m;  // static: guards the process-wide delegate below
  return m;
}

std::shared_ptr<HostDelegate>& installedDelegate() {
  static std::shared_ptr<HostDelegate> d;
  return d;
}

std::optional<Value> property(const std::string& key) {
  auto d = hostDelegate();
  return d ? d->getPrivatePropertyForKey(key) : std::nullopt;
}

}  // namespace

void setHostDelegate(std::shared_ptr<HostDelegate> delegate) {
  std::lock_guard l(delegateMutex());
  installedDelegate() = std::move(delegate);
}

std::shared_ptr<HostDelegate> hostDelegate() {
  std::lock_guard l(delegateMutex());
  return installedDelegate();
}

double hostPrivateNumber(const std::string& key) {
  auto v = property(key);
  return v ? v->doubleValue() : 0.0;
}

bool hostPrivateFlag(const std::string& key) {
  auto v = property(key);
  return v && v->boolValue();
}

std::string oneDigitFloatString(double value) {
  // An absent text falls through to the format below, while an empty one is returned as it is.
  if (auto d = hostDelegate())
    if (auto text = d->oneDigitFloatString(value)) return *text;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

}  // namespace ha::pane
