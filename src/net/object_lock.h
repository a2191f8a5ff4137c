#pragma once
// Scoped hold of a VLBObject's recursive thread lock.
#include "base/vlb_object.h"

namespace ha {

class ObjectLock {
 public:
  explicit ObjectLock(VLBObject& object) : object_(object) { object_.lockThread(); }
  ~ObjectLock() { object_.unlockThread(); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  VLBObject& object_;
};

// Both objects' locks, taken without deadlock whatever order other threads use: hold one,
// try the other, and on failure let go and start from the other one. The caller must hold
// neither lock already.
class ObjectPairLock {
 public:
  ObjectPairLock(VLBObject& a, VLBObject& b);
  ~ObjectPairLock();
  ObjectPairLock(const ObjectPairLock&) = delete;
  ObjectPairLock& operator=(const ObjectPairLock&) = delete;

 private:
  VLBObject& a_;
  VLBObject& b_;
};

}  // namespace ha
