#include "base/vlb_object.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/guid.h"

using ha::Value;

namespace {
constexpr const char* kPropertiesKey = "VLBObject.pdict";
constexpr const char* kIdentifierKey = "VLBObject.ident";
// Longer waits are clamped so that the deadline cannot overflow the clock (a year).
constexpr double kLongestWaitSeconds = 365.0 * 24 * 3600;
}  // namespace

VLBObject::VLBObject() : identifier_(ha::generateGUID()) {}

VLBObject::VLBObject(std::string identifier)
    : identifier_(identifier.empty() ? ha::generateGUID() : std::move(identifier)) {}

VLBObject::VLBObject(const VLBObject& source)
    : identifier_(ha::generateGUID()), delegate_(source.delegate()), store_(source.storeSnapshot()) {}

VLBObject::~VLBObject() { setDelegate(nullptr); }

std::shared_ptr<VLBObject> VLBObject::copy() const { return std::shared_ptr<VLBObject>(new VLBObject(*this)); }

Value VLBObject::archivedState() const {
  Value properties = Value::dictionary();
  for (const auto& [key, entry] : storeSnapshot())
    if (!entry.objectType) properties.set(key, entry.value);
  Value state = Value::dictionary();
  state.set(kPropertiesKey, std::move(properties));
  state.set(kIdentifierKey, Value::string(identifier_));
  return state;
}

void VLBObject::initFromArchivedState(const Value& state) {
  if (!state.isDictionary()) return;
  if (const Value* properties = state.find(kPropertiesKey); properties && properties->isDictionary())
    for (const auto& [key, value] : properties->dictionaryValue()) setProperty(value, key);
  if (const Value* ident = state.find(kIdentifierKey); ident && ident->isString() && !ident->stringValue().empty())
    identifier_ = ident->stringValue();
}

void VLBObject::lockThread() { threadLock_.lock(); }

bool VLBObject::tryLockThread() { return threadLock_.try_lock(); }

bool VLBObject::tryLockThreadForDuration(double seconds) {
  if (!(seconds > 0)) return threadLock_.try_lock();
  const double clamped = std::min(seconds, kLongestWaitSeconds);
  return threadLock_.try_lock_for(std::chrono::duration<double>(clamped));
}

void VLBObject::unlockThread() { threadLock_.unlock(); }

void VLBObject::replaceEntry(std::string_view key, std::optional<Entry> entry) {
  Entry old;  // destroyed after the monitor is released: a destructor may call back in
  std::lock_guard<std::mutex> g(storeMonitor_);
  auto it = store_.find(key);
  if (it == store_.end()) {
    if (entry) store_.emplace(std::string(key), std::move(*entry));
    return;
  }
  old = std::move(it->second);
  if (entry)
    it->second = std::move(*entry);
  else
    store_.erase(it);
}

void VLBObject::setProperty(Value value, std::string_view key) {
  if (value.isNull())
    replaceEntry(key, std::nullopt);
  else
    replaceEntry(key, Entry{std::move(value), nullptr, nullptr});
}

Value VLBObject::propertyForKey(std::string_view key) const {
  std::lock_guard<std::mutex> g(storeMonitor_);
  auto it = store_.find(key);
  if (it == store_.end() || it->second.objectType) return Value();
  return it->second.value;
}

void VLBObject::setObjectPropertyErased(std::shared_ptr<void> object, const std::type_info& type,
                                        std::string_view key) {
  if (!object)
    replaceEntry(key, std::nullopt);
  else
    replaceEntry(key, Entry{Value(), std::move(object), &type});
}

std::shared_ptr<void> VLBObject::objectPropertyErased(std::string_view key, const std::type_info& type) const {
  std::lock_guard<std::mutex> g(storeMonitor_);
  auto it = store_.find(key);
  if (it == store_.end() || !it->second.objectType || *it->second.objectType != type) return nullptr;
  return it->second.object;
}

VLBObject::Store VLBObject::storeSnapshot() const {
  std::lock_guard<std::mutex> g(storeMonitor_);
  return store_;
}
