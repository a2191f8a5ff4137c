#pragma once
// Notifications between the programs of the system (agent, settings application, monitor,
// tools), carried as D-Bus signals on the system bus. An observer learns the sender's uid
// from the bus itself, so it can accept, say, an agent notification only from root.
// Without a bus every call is a logged no-op.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ha {

class RunLoop;

using NotificationInfo = std::map<std::string, std::string>;

class DistributedNotificationCenter {
 public:
  using ObserverId = uint64_t;
  // name, user info, effective uid of the sending process: 0 only when the bus vouches
  // for it; uid_t(-1) when the bus could not tell (a sender that already exited).
  using Observer = std::function<void(const std::string& name, const NotificationInfo& info, uid_t sender)>;

  DistributedNotificationCenter();
  ~DistributedNotificationCenter();
  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

  // The process's center (system bus; DBUS_SYSTEM_BUS_ADDRESS moves it for tests).
  static DistributedNotificationCenter& shared();

  // Sends the notification to every observer on the bus. False (and a log line, once per
  // failure kind) when there is no bus.
  bool post(std::string_view name, const NotificationInfo& info = {});

  // Calls `observer` on `loop` for every notification of that name. Returns 0 when there is
  // no bus to listen on.
  ObserverId addObserver(std::string name, Observer observer, RunLoop& loop);
  void removeObserver(ObserverId id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Names shared by the programs of the system.
inline constexpr const char* kNotificationAbnormalExit = "com.velltechnologies.halvoagent.abnormal_exit";
inline constexpr const char* kNotificationFlushStatus = "com.velltechnologies.halvoagent.flush_cinfo";
inline constexpr const char* kNotificationStateChanged = "com.velltechnologies.halvoagent.state_changed";
inline constexpr const char* kNotificationMonitorShouldQuit = "VLHAMonitorBackgrounderShouldQuit";
inline constexpr const char* kNotificationPreferencesChanged = "Preferences Changed";

}  // namespace ha
