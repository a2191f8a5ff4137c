/*
 * Holds two objects' locks without deadlock: it blocks on one, only tries the other, and on
 * failure releases and swaps them.
 */
#include "net/object_lock.h"

#include <thread>

namespace ha {

ObjectPairLock::ObjectPairLock(VLBObject& a, VLBObject& b) : a_(a), b_(b) {
  VLBObject* first = &a;
  VLBObject* second = &b;
  for (;;) {
    first->lockThread();
    if (second->tryLockThread()) return;
    first->unlockThread();
    std::this_thread::yield();
    std::swap(first, second);
  }
}

ObjectPairLock::~ObjectPairLock() {
  b_.unlockThread();
  a_.unlockThread();
}

}  // namespace ha
