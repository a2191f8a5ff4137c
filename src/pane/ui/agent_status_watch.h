#pragma once
// Tells the settings window at once when the agent's status file is created, replaced or
// removed (the agent writes it on every change of its state, and "not running" just before
// it ends), so that the switch and the summary need not wait for the next tick or for a
// notification, which never comes without a system bus. The folder is watched, not the
// file, which the agent replaces whole; a folder that does not exist yet is watched once
// rearm() finds it.
//
// Qt's thread only.
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>

#include "platform/folder_entry_watch.h"

namespace ha {

class AgentStatusWatch {
 public:
  AgentStatusWatch(const std::string& statusFilePath, std::function<void()> changed);
  AgentStatusWatch(const AgentStatusWatch&) = delete;
  AgentStatusWatch& operator=(const AgentStatusWatch&) = delete;

  // Watches the folder again when it was missing or went away; true when the file may
  // have changed meanwhile.
  bool rearm();

 private:
  FolderEntryWatch watch_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> changed_;
};

}  // namespace ha
