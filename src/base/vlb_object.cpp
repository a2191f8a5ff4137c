/*
 * Keeps a thread-safe property store beside an identifier, and turns both into a dictionary value
 * and back. Reads and writes of the store go through one short-held mutex, and whole-store users
 * such as copying and archiving work on a snapshot taken under it. The thread lock is separate:
 * callers hold it across their own steps, and the property methods never take it.
 */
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

// The copy gets a fresh identifier but the same delegate; registered archivable objects among the
// properties are shared, not duplicated.
VLBObject::VLBObject(const VLBObject& source)
    : identifier_(ha::generateGUID()), delegate_(source.delegate()), store_(source.storeSnapshot()) {}

VLBObject::~VLBObject() { setDelegate(nullptr); }

std::shared_ptr<VLBObject> VLBObject::copy() const { return std::shared_ptr<VLBObject>(new VLBObject(*this)); }

Value VLBObject::archivedState() const {
  Value properties = Value::dictionary();
  for (const auto& [key, value] : storeSnapshot()) properties.set(key, value);
  Value state = Value::dictionary();
  state.set(kPropertiesKey, std::move(properties));
  state.set(kIdentifierKey, Value::string(identifier_));
  return state;
}

// Merges into the current store: keys absent from the archive stay, and a null value removes its
// key. A missing or empty identifier keeps the present one.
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
  // Written negated so that NaN, like zero and negatives, tries once without waiting.
  if (!(seconds > 0)) return threadLock_.try_lock();
  const double clamped = std::min(seconds, kLongestWaitSeconds);
  return threadLock_.try_lock_for(std::chrono::duration<double>(clamped));
}

void VLBObject::unlockThread() { threadLock_.unlock(); }

void VLBObject::setProperty(Value value, std::string_view key) {
  Value old;  // released after the monitor: an archived object's destructor may call back in
  std::lock_guard<std::mutex> g(storeMonitor_);
  auto it = store_.find(key);
  if (it == store_.end()) {
    if (!value.isNull()) store_.emplace(std::string(key), std::move(value));
    return;
  }
  // Moved out first, since erasing or overwriting in place would destroy the old value with the
  // non-recursive mutex still held.
  old = std::move(it->second);
  if (value.isNull())
    store_.erase(it);
  else
    it->second = std::move(value);
}

Value VLBObject::propertyForKey(std::string_view key) const {
  std::lock_guard<std::mutex> g(storeMonitor_);
  auto it = store_.find(key);
  return it == store_.end() ? Value() : it->second;
}

VLBObject::Store VLBObject::storeSnapshot() const {
  std::lock_guard<std::mutex> g(storeMonitor_);
  return store_;
}
