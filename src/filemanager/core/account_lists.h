#pragma once
// The local user and group lists every session maps its client's accounts against: built on
// first request, kept until refreshed, and handed out whole.
//
// Lock rule: mutex_ is held for a whole build (the builder runs under it), so a reader that
// comes during a build waits for the finished list instead of finding none or building a
// second one. The builder may take the file manager's settings lock and the global lock
// (VLFileManager's order), never this one.
#include <functional>
#include <mutex>

#include "base/mutex.h"
#include "base/value.h"
#include "filemanager/core/settings_slot.h"

namespace ha {

class AccountLists {
 public:
  // Makes a fresh list of user records (`mode` as collectAccounts takes it) or group records.
  using Builder = std::function<Value::Array(bool users, int mode)>;

  explicit AccountLists(Builder build) : build_(std::move(build)) {}
  AccountLists(const AccountLists&) = delete;
  AccountLists& operator=(const AccountLists&) = delete;

  // The kept list, built on first request; a kept list is answered whatever the mode.
  Value users(int mode) { return kept(true, mode, false); }
  Value groups() { return kept(false, 0, false); }
  // Builds the list again, keeps it and answers it.
  Value refreshUsers(int mode) { return kept(true, mode, true); }
  Value refreshGroups() { return kept(false, 0, true); }

 private:
  Value kept(bool users, int mode, bool rebuild);

  const Builder build_;
  Mutex mutex_ ACQUIRED_BEFORE(SettingsSlot::mutex_);
  Value users_ GUARDED_BY(mutex_);  // null until first built
  Value groups_ GUARDED_BY(mutex_);
};

}  // namespace ha
