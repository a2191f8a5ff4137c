#pragma once
// VLBObject: the root of the long-lived service objects (connections, the command server,
// publishers, buffers, observers, tasks). Each has
//   - an identifier, never empty, fixed after construction and decoding;
//   - a borrowed delegate (not owned): whoever sets it keeps it alive or clears it first;
//   - a recursive thread lock that the subclass takes around its own state;
//   - a property store that any thread may use, also while another thread holds the thread
//     lock: it has its own monitor, held only for one read or write.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/recursive_timed_mutex.h"
#include "base/value.h"

namespace ha {

// Base of every delegate protocol of a VLBObject subclass. Protocols derive from it
// virtually, so that one class may implement several; the object finds its own protocol
// with dynamic_cast on the delegate it was given.
class VLBObjectDelegate {
 public:
  virtual ~VLBObjectDelegate() = default;
};

}  // namespace ha

class VLBObject {
 public:
  // A new GUID as identifier.
  VLBObject();
  // The given identifier; an empty one gives a new GUID, so the identifier is never empty.
  explicit VLBObject(std::string identifier);
  virtual ~VLBObject();
  VLBObject& operator=(const VLBObject&) = delete;

  // A new object with a new identifier, its own thread lock, its own store holding the same
  // entries (values copied, shared objects shared) and the same delegate. Subclasses
  // override this with their copy constructor, which starts from VLBObject(const VLBObject&).
  virtual std::shared_ptr<VLBObject> copy() const;

  // Coding: the dictionary {"VLBObject.pdict": properties, "VLBObject.ident": identifier}.
  // The lock and the delegate are never encoded.
  ha::Value archivedState() const;
  // Decoding into a newly built object, before it is shared: a property dictionary present
  // in `state` is merged into the store and a non-empty identifier replaces the new one;
  // absent or mistyped entries keep the defaults and a state that is not a dictionary is
  // ignored.
  void initFromArchivedState(const ha::Value& state);

  void lockThread();
  bool tryLockThread();
  // Waits up to `seconds` for the lock; 0 or less (or NaN) is one immediate attempt.
  bool tryLockThreadForDuration(double seconds);
  void unlockThread();

  const std::string& identifier() const { return identifier_; }

  ha::VLBObjectDelegate* delegate() const { return delegate_.load(std::memory_order_acquire); }
  void setDelegate(ha::VLBObjectDelegate* delegate) {
    delegate_.store(delegate, std::memory_order_release);
    delegateChanged();
  }

  // Stores a value under the key; a null value removes the key.
  void setProperty(ha::Value value, std::string_view key);
  // A copy of the stored value, so it stays valid whatever other threads do to the entry;
  // null when the key is absent.
  ha::Value propertyForKey(std::string_view key) const;

 protected:
  // The copy rule of copy(): new identifier, new lock, own store, same delegate.
  VLBObject(const VLBObject& source);
  // After every setDelegate: subclasses that look their protocol up on the delegate do it
  // here once, not on every use (copies look it up in their constructors).
  virtual void delegateChanged() {}

 private:
  using Store = std::map<std::string, ha::Value, std::less<>>;

  Store storeSnapshot() const;

  std::string identifier_;
  std::atomic<ha::VLBObjectDelegate*> delegate_{nullptr};
  ha::RecursiveTimedMutex threadLock_;  // recursive: a connection's I/O takes it again at each layer of one request
  mutable std::mutex storeMonitor_;  // guards store_ only; never held across calls out
  Store store_;
};
