/*
 * Answers either kept list under one lock, calling the builder only when needed.
 */
#include "filemanager/core/account_lists.h"

namespace ha {

Value AccountLists::kept(bool users, int mode, bool rebuild) {
  MutexLock lock(mutex_);
  Value& list = users ? users_ : groups_;
  if (rebuild || list.isNull()) list = Value(build_(users, mode));
  return list;
}

}  // namespace ha
